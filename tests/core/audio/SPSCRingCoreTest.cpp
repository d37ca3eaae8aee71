#include "core/audio/SPSCRingCore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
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

// A configuration whose every read ends a span, so one read sets the
// correction the next one plays with.
JitterConfig everyReadASpan() {
  auto config = JitterConfig::standard(16000);
  config.spanFrames = 1;
  return config;
}

TEST(SPSCRingCoreTest, JitterReadPlaysFromTheCushion) {
  // 16 kHz defaults: a cushion of 1280 to start, +480 at an underrun.
  const struct {
    const char* name;
    std::int64_t buffered;
    bool playing;
    std::int64_t frames;
    std::int64_t consumed;
    bool playingAfter;
    std::int64_t underruns;
    std::int64_t cushionAfter;
  } cases[] = {
      {"1279 while buffering stays silent", 1279, false, 512, 0, false, 0, 1280},
      {"1280 while buffering starts playing", 1280, false, 512, 512, true, 0, 1280},
      {"a backlog plays unchanged at first", 9000, true, 512, 512, true, 0, 1280},
      {"underrun plays what is there, then re-buffers", 300, true, 512, 300, false, 1, 1760},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JitterRing ring;
    ring.fill(c.buffered);
    ring.core.playing.store(c.playing ? 1 : 0);

    const auto out = ring.read(c.frames);

    EXPECT_EQ(ring.core.readIndex.load(), c.consumed);
    EXPECT_EQ(ring.core.playing.load(), c.playingAfter ? 1 : 0);
    EXPECT_EQ(ring.core.underruns.load(), c.underruns);
    EXPECT_EQ(ring.core.cushion.load(), c.cushionAfter);
    if (c.consumed == 0) {
      EXPECT_TRUE(allZero(out));
      continue;
    }
    // The read runs from the first sample on, in order; an underrun pads
    // with silence.
    EXPECT_EQ(out.front(), 0.0f);
    EXPECT_EQ(out[static_cast<std::size_t>(c.consumed - 1)], static_cast<float>(c.consumed - 1));
    EXPECT_TRUE(allZero(std::vector<float>(out.begin() + c.consumed, out.end())));
  }
}

TEST(SPSCRingCoreTest, TheSpansLowestLevelStretchesOrSqueezesTheNextRead) {
  const struct {
    const char* name;
    std::int64_t buffered;
    std::int64_t frames;
    std::int64_t consumed;  // By the second read.
    std::int64_t driftDropped, driftInserted;
  } cases[] = {
      {"high plays faster", 2500, 512, 519, 7, 0},
      {"near the cushion plays as is", 1800, 512, 512, 0, 0},
      {"low plays slower", 1400, 512, 505, 0, 7},
      {"short requests are never stretched", 2500, 15, 15, 0, 0},
      {"one frame at least per correction", 2500, 40, 41, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JitterRing ring(16384, everyReadASpan());
    ring.fill(c.buffered);
    ring.core.playing.store(1);
    ring.read(c.frames);
    const std::int64_t before = ring.core.readIndex.load();

    ring.read(c.frames);

    EXPECT_EQ(ring.core.readIndex.load() - before, c.consumed);
    EXPECT_EQ(ring.core.driftDropped.load(), c.driftDropped);
    EXPECT_EQ(ring.core.driftInserted.load(), c.driftInserted);
  }
}

TEST(SPSCRingCoreTest, ABacklogThatOutlastsASpanIsCutBackToTheCushion) {
  JitterRing ring(16384, everyReadASpan());
  ring.fill(9000);
  ring.core.playing.store(1);
  ring.read(512);  // Leaves 8488: more than 2400 above the cushion.
  EXPECT_EQ(ring.core.latencyDrops.load(), 8488 - 1280);
  EXPECT_EQ(ring.core.buffered(), 1280);
  EXPECT_EQ(ring.read(512).front(), 9000.0f - 1280.0f) << "the newest sound is kept";
}

TEST(SPSCRingCoreTest, StretchInterpolatesBetweenNeighbours) {
  JitterRing ring(16384, everyReadASpan());
  ring.fill(3000);
  ring.core.playing.store(1);
  ring.read(512);
  const auto out = ring.read(512);  // 519 source frames onto 512.
  for (std::size_t i = 0; i < out.size(); ++i) {
    EXPECT_NEAR(out[i], 512.0 + static_cast<double>(i) * 518.0 / 511.0, 1e-3) << "frame " << i;
  }
}

TEST(SPSCRingCoreTest, FlushSkipsEverythingQueuedAndBuffersAgain) {
  JitterRing ring;
  ring.fill(4000);
  ring.read(512);
  ring.core.flush();
  ring.fill(1279);
  EXPECT_TRUE(allZero(ring.read(512)));
  EXPECT_EQ(ring.core.readIndex.load(), 4000);

  ring.fill(1);
  const auto out = ring.read(512);
  EXPECT_EQ(out.front(), 4000.0f);  // The first sample written after the flush.
}

TEST(SPSCRingCoreTest, WritesWrapAroundTheEndInOrder) {
  auto config = JitterConfig::standard(16000);
  config.prebufferFrames = config.minPrebufferFrames = 0;
  JitterRing ring(4096, config);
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
    EXPECT_EQ(ring.core.readIndex.load(), flushOnFull ? 16000 : 512);
  }
}

// A camera's stream against a speaker, in frames as time: an 800-frame chunk
// due every 800 frames, each late by a random 0...`jitter` frames (order
// kept), and a sound server pulling 320 frames every 320. Returns the level
// each chunk found on arrival (what it waits behind) over the last half.
std::vector<std::int64_t> playStream(JitterRing& ring, std::int64_t jitter, std::int64_t seconds) {
  std::mt19937 random(7);
  std::uniform_int_distribution<std::int64_t> lateness(0, jitter);
  const std::int64_t end = seconds * 16000;
  std::vector<std::int64_t> waits;
  std::int64_t nextPull = 0, arrival = 0, chunk = 0;
  std::vector<float> out(320);
  while (nextPull < end) {
    const std::int64_t due = std::max(arrival, chunk * 800 + lateness(random));
    for (; nextPull < due && nextPull < end; nextPull += 320) ring.core.readJitter(out.data(), 320);
    if (due >= end) break;
    arrival = due;
    if (due >= end / 2) waits.push_back(ring.core.buffered());
    ring.fill(800);
    ++chunk;
  }
  std::sort(waits.begin(), waits.end());
  return waits;
}

TEST(SPSCRingCoreTest, AStreamWaitsOnlyAsLongAsItsJitterNeeds) {
  const struct {
    const char* name;
    std::int64_t jitter;
    std::int64_t maxUnderruns;
    std::int64_t medianWait;  // At most, in frames.
  } cases[] = {
      {"steady", 0, 0, 800},
      {"50 ms of jitter", 800, 0, 1600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JitterRing ring;
    const auto waits = playStream(ring, c.jitter, 120);
    EXPECT_LE(ring.core.underruns.load(), c.maxUnderruns);
    EXPECT_LE(waits[waits.size() / 2], c.medianWait);
    EXPECT_EQ(ring.core.latencyDrops.load(), 0);
    RecordProperty(std::string(c.name) + " cushion", std::to_string(ring.core.cushion.load()));
  }
}

TEST(SPSCRingCoreTest, CapacityMustBeAPowerOfTwo) {
  for (const std::int64_t capacity : {0, -16, 3, 1000}) {
    EXPECT_THROW(SPSCRingCore::make(capacity, {}), std::invalid_argument) << capacity;
  }
}

}  // namespace
}  // namespace tolly
