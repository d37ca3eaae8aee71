#include "core/audio/SPSCRingCore.h"

#include <gtest/gtest.h>

#include <numeric>
#include <stdexcept>
#include <vector>

namespace tolly {
namespace {

// A ring of the listening path (16,384 samples, standard jitter at 16 kHz)
// whose sample k holds the value k, so what a read returns says which samples
// it consumed.
class JitterRing {
public:
  explicit JitterRing(std::int64_t capacity = 16384, JitterConfig config = JitterConfig::standard(16000))
      : core(SPSCRingCore::make(capacity, config)) {}

  void fill(std::int64_t count) {
    std::vector<float> samples(static_cast<std::size_t>(count));
    std::iota(samples.begin(), samples.end(), static_cast<float>(next_));
    ASSERT_TRUE(core.write(samples.data(), count));
    next_ += count;
  }
  std::vector<float> read(std::int64_t frames) {
    std::vector<float> out(static_cast<std::size_t>(frames), -1.0f);
    core.readJitter(out.data(), frames);
    return out;
  }

  SPSCRingCore core;

private:
  std::int64_t next_ = 0;
};

bool allZero(const std::vector<float>& v) {
  return std::all_of(v.begin(), v.end(), [](float s) { return s == 0.0f; });
}

TEST(SPSCRingCoreTest, JitterReadFollowsTheBufferLevel) {
  // 16 kHz defaults: prebuffer 3200, latency cap 8000, faster above 4000,
  // slower below 1600, back to normal at 3400 / 3000, 7 frames per 512.
  const struct {
    const char* name;
    std::int64_t buffered;
    bool playing;
    int correcting;
    std::int64_t frames;
    std::int64_t consumed;
    bool playingAfter;
    int correctingAfter;
    std::int64_t latencyDrops, underruns, driftDropped, driftInserted;
  } cases[] = {
      {"3199 while buffering stays silent", 3199, false, 0, 512, 0, false, 0, 0, 0, 0, 0},
      {"3200 while buffering starts playing", 3200, false, 0, 512, 512, true, 0, 0, 0, 0, 0},
      {"9000 cut back to the prebuffer", 9000, true, 0, 512, 5800 + 512, true, 0, 5800, 0, 0, 0},
      {"8000 is not yet too much", 8000, true, 0, 512, 519, true, 1, 0, 0, 7, 0},
      {"4100 plays faster", 4100, true, 0, 512, 519, true, 1, 0, 0, 7, 0},
      {"4000 is not yet fast", 4000, true, 0, 512, 512, true, 0, 0, 0, 0, 0},
      {"1500 plays slower", 1500, true, 0, 512, 505, true, -1, 0, 0, 0, 7},
      {"1600 is not yet slow", 1600, true, 0, 512, 512, true, 0, 0, 0, 0, 0},
      {"faster holds above 3400", 3401, true, 1, 512, 519, true, 1, 0, 0, 7, 0},
      {"faster ends at 3400", 3400, true, 1, 512, 512, true, 0, 0, 0, 0, 0},
      {"slower holds below 3000", 2999, true, -1, 512, 505, true, -1, 0, 0, 0, 7},
      {"slower ends at 3000", 3000, true, -1, 512, 512, true, 0, 0, 0, 0, 0},
      {"short requests are never stretched", 4100, true, 0, 15, 15, true, 1, 0, 0, 0, 0},
      {"one frame at least per correction", 4100, true, 0, 40, 41, true, 1, 0, 0, 1, 0},
      {"underrun plays what is there, then re-buffers", 300, true, 0, 512, 300, false, 0, 0, 1, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JitterRing ring;
    ring.fill(c.buffered);
    ring.core.playing.store(c.playing ? 1 : 0);
    ring.core.correcting.store(c.correcting);

    const auto out = ring.read(c.frames);

    EXPECT_EQ(ring.core.readIndex.load(), c.consumed);
    EXPECT_EQ(ring.core.playing.load(), c.playingAfter ? 1 : 0);
    EXPECT_EQ(ring.core.correcting.load(), c.correctingAfter);
    EXPECT_EQ(ring.core.latencyDrops.load(), c.latencyDrops);
    EXPECT_EQ(ring.core.underruns.load(), c.underruns);
    EXPECT_EQ(ring.core.driftDropped.load(), c.driftDropped);
    EXPECT_EQ(ring.core.driftInserted.load(), c.driftInserted);
    if (c.consumed == 0) {
      EXPECT_TRUE(allZero(out));
      continue;
    }
    // The read runs from the first sample kept to the last consumed, in
    // order, stretched evenly between them; an underrun pads with silence.
    const auto first = static_cast<float>(c.latencyDrops);
    const auto played = c.underruns > 0 ? c.consumed : c.frames;
    EXPECT_EQ(out.front(), first);
    EXPECT_EQ(out[static_cast<std::size_t>(played - 1)], static_cast<float>(c.consumed - 1));
    EXPECT_TRUE(std::is_sorted(out.begin(), out.begin() + played));
    EXPECT_TRUE(allZero(std::vector<float>(out.begin() + played, out.end())));
  }
}

TEST(SPSCRingCoreTest, StretchInterpolatesBetweenNeighbours) {
  JitterRing ring;
  ring.fill(4100);
  ring.core.playing.store(1);
  const auto out = ring.read(512);  // 519 source frames onto 512.
  for (std::size_t i = 0; i < out.size(); ++i) {
    EXPECT_NEAR(out[i], static_cast<double>(i) * 518.0 / 511.0, 1e-3) << "frame " << i;
  }
}

TEST(SPSCRingCoreTest, FlushSkipsEverythingQueuedAndBuffersAgain) {
  JitterRing ring;
  ring.fill(4000);
  ring.read(512);
  ring.core.flush();
  ring.fill(3199);
  EXPECT_TRUE(allZero(ring.read(512)));
  EXPECT_EQ(ring.core.readIndex.load(), 4000);

  ring.fill(1);
  const auto out = ring.read(512);
  EXPECT_EQ(out.front(), 4000.0f);  // The first sample written after the flush.
}

TEST(SPSCRingCoreTest, WritesWrapAroundTheEndInOrder) {
  JitterRing ring(4096, JitterConfig{0, 4096, 4096, 4096, 0.015, true});
  ring.fill(3000);
  ring.read(3000);
  ring.fill(3000);  // 1096 at the end, 1904 from the start.
  const auto out = ring.read(3000);
  std::vector<float> want(3000);
  std::iota(want.begin(), want.end(), 3000.0f);
  EXPECT_EQ(out, want);
}

TEST(SPSCRingCoreTest, FullRingDropsTheChunkAndFlushesTheBacklog) {
  for (const bool flushOnFull : {true, false}) {
    SCOPED_TRACE(flushOnFull ? "flush on full" : "keep backlog");
    auto config = JitterConfig::standard(16000);
    config.flushOnFull = flushOnFull;
    JitterRing ring(16384, config);
    ring.fill(16000);
    std::vector<float> chunk(800, 0.5f);

    EXPECT_FALSE(ring.core.write(chunk.data(), 800));
    EXPECT_EQ(ring.core.producerDrops.load(), 800);
    EXPECT_EQ(ring.core.writeIndex.load(), 16000);  // Nothing of the chunk was written.
    EXPECT_EQ(ring.core.flushTo.load(), flushOnFull ? 16000 : 0);
    EXPECT_TRUE(ring.core.write(chunk.data(), 0));  // An empty write always fits.

    ring.read(512);
    EXPECT_EQ(ring.core.readIndex.load(), flushOnFull ? 16000 : 16000 - 3200 + 512);
  }
}

TEST(SPSCRingCoreTest, CapacityMustBeAPowerOfTwo) {
  for (const std::int64_t capacity : {0, -16, 3, 1000}) {
    EXPECT_THROW(SPSCRingCore::make(capacity, {}), std::invalid_argument) << capacity;
  }
}

}  // namespace
}  // namespace tolly
