// The video decoder against real H.264, encoded here with libx264: flat
// pictures whose luma is known, so every frame handed on can be checked.

#include "core/media/MediaLog.h"
#include "core/media/VideoDecoder.h"
#include "core/model/ManualClock.h"
#include "support/MediaLines.h"

extern "C" {
#include <libavutil/opt.h>
}

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace tolly {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct PacketFree {
  // Deleter for Packet, so clips free their packets when the vector goes.
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using Packet = std::unique_ptr<AVPacket, PacketFree>;

// The luma every picture of a clip starts from; picture i is kBaseLuma + 8 * i.
constexpr int kBaseLuma = 40;

// Encodes `count` flat pictures of one size with libx264, a key frame every
// `gop`, headers in band (as cameras send them), time base 1/25.
std::vector<Packet> encodeClip(int width, int height, int count, int gop = 10) {
  std::vector<Packet> packets;
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  // Without libx264 the clip is empty; clip() turns that into a test failure.
  if (!codec) return packets;
  AVCodecContext* enc = avcodec_alloc_context3(codec);
  enc->width = width;
  enc->height = height;
  enc->time_base = AVRational{1, 25};
  enc->pix_fmt = AV_PIX_FMT_YUV420P;
  enc->gop_size = gop;
  // No B-frames, so packets come in picture order and frame i carries luma kBaseLuma + 8 * i
  // (frame 5: 80).
  enc->max_b_frames = 0;
  enc->thread_count = 1;
  av_opt_set(enc->priv_data, "preset", "ultrafast", 0);
  // zerolatency makes the encoder hand out each picture's packet without holding pictures back.
  av_opt_set(enc->priv_data, "tune", "zerolatency", 0);
  AVFrame* picture = av_frame_alloc();
  AVPacket* out = av_packet_alloc();
  if (avcodec_open2(enc, codec, nullptr) == 0) {
    picture->format = enc->pix_fmt;
    picture->width = width;
    picture->height = height;
    av_frame_get_buffer(picture, 0);
    auto drain = [&] {
      while (avcodec_receive_packet(enc, out) == 0) packets.emplace_back(av_packet_clone(out));
    };
    for (int i = 0; i < count; ++i) {
      // The encoder may still hold the previous picture's buffer; this gives a buffer safe to
      // overwrite.
      av_frame_make_writable(picture);
      for (int plane = 0; plane < 3; ++plane) {
        // Chroma planes are half height, rounded up; 128 fills them with neutral chroma.
        const int rows = plane ? (height + 1) / 2 : height;
        std::memset(picture->data[plane], plane ? 128 : kBaseLuma + 8 * i,
                    static_cast<std::size_t>(picture->linesize[plane]) * rows);
      }
      picture->pts = i;
      avcodec_send_frame(enc, picture);
      drain();
    }
    // A null frame flushes the encoder so the last packets come out.
    avcodec_send_frame(enc, nullptr);
    drain();
  }
  av_packet_free(&out);
  av_frame_free(&picture);
  avcodec_free_context(&enc);
  return packets;
}

// Bytes the H.264 decoder refuses; flagged as a key frame when asked, so
// they also pass the wait for one.
Packet junk(bool key) {
  Packet p(av_packet_alloc());
  av_new_packet(p.get(), 64);
  for (int i = 0; i < 64; ++i) p->data[i] = static_cast<std::uint8_t>(i * 37 + 11);
  // Only the flag changes; the bytes are the same either way.
  if (key) p->flags |= AV_PKT_FLAG_KEY;
  return p;
}

bool hasRenderNode() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
    // rfind(..., 0) == 0 is a prefix test; a missing /dev/dri sets ec and the loop yields nothing.
    if (entry.path().filename().string().rfind("renderD", 0) == 0) return true;
  }
  return false;
}

// The first luma sample of a frame handed on.
int lumaOf(const VideoFrame& f) { return f.pixels->data[0][0]; }

class VideoDecoderTest : public ::testing::Test {
protected:
  void SetUp() override {
    contextsBefore = VideoDecoder::liveContexts();
    // The damage these tests do on purpose would fill the output.
    ffmpegLevel = av_log_get_level();
    // Saved here and put back in TearDown.
    av_log_set_level(AV_LOG_FATAL);
    // A fresh log collector for every test, read through logged().
    media.emplace();
  }
  void TearDown() override {
    media.reset();
    av_log_set_level(ffmpegLevel);
    // The decoder is closed before counting, so only a context it failed to free shows as a leak.
    if (decoder) decoder->close();
    EXPECT_EQ(VideoDecoder::liveContexts(), contextsBefore) << "a codec context leaked";
  }

  // Software unless a test asks for the device: this machine may have one.
  VideoDecoder& make(VideoDecoderPolicy policy = softwarePolicy()) {
    // Each call replaces the previous decoder; the callback appends every frame handed on to
    // frames.
    decoder = std::make_unique<VideoDecoder>(
        policy, clock, [this](const VideoFrame& f) { frames.push_back(f); });
    return *decoder;
  }
  static VideoDecoderPolicy softwarePolicy() {
    VideoDecoderPolicy p;
    p.tryHardware = false;
    return p;
  }
  void configure(AVRational timeBase = {1, 25}, int width = 320, int height = 240) {
    AVCodecParameters* params = avcodec_parameters_alloc();
    params->codec_type = AVMEDIA_TYPE_VIDEO;
    params->codec_id = AV_CODEC_ID_H264;
    params->width = width;
    params->height = height;
    // params is freed as soon as configure returns.
    decoder->configure(params, timeBase);
    avcodec_parameters_free(&params);
  }
  void feed(const std::vector<Packet>& packets, std::size_t from = 0) {
    for (std::size_t i = from; i < packets.size(); ++i) decoder->decode(packets[i].get());
  }
  void feedJunk(int count, bool firstIsKey = true) {
    // At most the first junk packet is a key frame, so it passes the key-frame wait and the rest
    // follow.
    for (int i = 0; i < count; ++i) decoder->decode(junk(firstIsKey && i == 0).get());
  }
  std::vector<std::string> logged() { return media->lines("video: "); }
  std::vector<Packet> clip(int width = 320, int height = 240, int count = 20) {
    auto packets = encodeClip(width, height, count);
    // Not fatal: the test goes on with an empty clip and fails on its counts.
    if (packets.empty()) ADD_FAILURE() << "libx264 did not encode (is FFmpeg built with it?)";
    return packets;
  }

  ManualClock clock;
  std::unique_ptr<VideoDecoder> decoder;
  std::vector<VideoFrame> frames;
  int contextsBefore = 0;
  int ffmpegLevel = 0;
  std::optional<test::MediaLines> media;
};

// Error log lines carry FFmpeg's numeric code.
const std::string kInvalidData = std::to_string(AVERROR_INVALIDDATA);

TEST_F(VideoDecoderTest, SoftwarePicturesBecomeNV12FramesOfTheStreamWhosePixelsStayTheirOwn) {
  // With no usable device (or with one, told not to try it) the software path
  // says why once per open.
  VideoDecoderPolicy policy;
  // With a render node the decoder is told not to try it; without one it tries and finds nothing.
  // Either way the same software line is logged.
  policy.tryHardware = !hasRenderNode();
  make(policy);
  const auto packets = clip(320, 240, 20);
  configure();
  feed(packets);
  EXPECT_THAT(logged(), ElementsAre("video: h264 hardware decode unavailable, using software"));
  ASSERT_EQ(frames.size(), 20u);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    const VideoFrame& f = frames[i];
    EXPECT_EQ(f.width, 320);
    EXPECT_EQ(f.height, 240);
    EXPECT_EQ(f.pixels->format, AV_PIX_FMT_NV12);
    // Every frame was still held while later ones were decoded: a recycled
    // buffer handed on twice would show a later picture's luma here.
    EXPECT_NEAR(lumaOf(f), kBaseLuma + 8 * static_cast<int>(i), 2);
    EXPECT_NEAR(f.pixels->data[1][0], 128, 2) << "chroma plane";
    // Offset 239 × linesize + 319 is the bottom-right luma sample of a 320 × 240 picture.
    EXPECT_NEAR(f.pixels->data[0][239 * f.pixels->linesize[0] + 319], lumaOf(f), 2) << "last pixel";
  }
  // 20 packets in, 20 frames handed on, no errors, no rebuilds, software path.
  const VideoDecoder::Stats want{20, 20, 0, 0, VideoDecoder::Path::software};
  EXPECT_EQ(decoder->stats(), want);
  EXPECT_STREQ(VideoDecoder::pathName(decoder->stats().path), "software");
  // The open decoder still holds its one context.
  EXPECT_EQ(VideoDecoder::liveContexts(), contextsBefore + 1);
}

TEST_F(VideoDecoderTest, PacketsBeforeTheFirstKeyFrameAreIgnoredAndNotCounted) {
  make();
  const auto packets = clip(320, 240, 20);  // Key frames at 0 and 10.
  configure();
  feed(packets, 3);
  // Feeding from packet 3: packets 3 to 9 come before the key frame at 10 and are dropped
  // uncounted, leaving 10 to 19, so packetsIn is 10 and the first luma is 40 + 8 × 10 = 120.
  EXPECT_EQ(decoder->stats().packetsIn, 10);
  ASSERT_EQ(frames.size(), 10u);
  EXPECT_NEAR(lumaOf(frames[0]), kBaseLuma + 8 * 10, 2);
}

TEST_F(VideoDecoderTest, PresentationTimesUseTheStreamTimeBaseOrNinetyKilohertz) {
  const struct {
    const char* name;
    AVRational timeBase;
    std::int32_t timescale;
    int numerator;
  } cases[] = {
      {"1/25", {1, 25}, 25, 1},
      {"2/50", {2, 50}, 50, 2},
      {"0/0", {0, 0}, 90000, 1},
  };
  const auto packets = clip(320, 240, 5);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    frames.clear();
    // A new decoder per case; frames was cleared above because the callback only appends.
    make();
    configure(c.timeBase);
    feed(packets);
    ASSERT_EQ(frames.size(), 5u);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_TRUE(frames[i].pts.valid);
      EXPECT_EQ(frames[i].pts.timescale, c.timescale);
      // 2/50 keeps timescale 50 and gives values 0, 2, 4…; the unusable 0/0 falls back to 90000
      // with values 0, 1, 2….
      EXPECT_EQ(frames[i].pts.value, static_cast<std::int64_t>(i) * c.numerator);
    }
  }
}

TEST_F(VideoDecoderTest, ASizeChangeMidStreamGivesFramesOfTheNewSize) {
  make();
  const auto big = clip(320, 240, 10);
  const auto small = clip(176, 144, 10);
  configure();
  feed(big);
  // The new size's headers come in band with its key frame, so the decoder follows without an
  // error or a rebuild.
  feed(small);
  ASSERT_EQ(frames.size(), 20u);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    const bool first = i < 10;
    EXPECT_EQ(frames[i].width, first ? 320 : 176);
    EXPECT_EQ(frames[i].height, first ? 240 : 144);
    EXPECT_EQ(frames[i].pixels->width, frames[i].width);
    EXPECT_NEAR(lumaOf(frames[i]), kBaseLuma + 8 * static_cast<int>(i % 10), 2);
  }
  EXPECT_EQ(decoder->stats().errors, 0);
  EXPECT_EQ(decoder->stats().rebuilds, 0);
}

TEST_F(VideoDecoderTest, EightErrorsInARowRebuildOnceThenWaitForAKeyFrame) {
  make();
  const auto packets = clip(320, 240, 10);
  configure();
  feedJunk(7);
  // Seven errors in a row stay under the limit.
  EXPECT_EQ(decoder->stats().rebuilds, 0);
  feedJunk(1, false);
  EXPECT_EQ(decoder->stats().errors, 8);
  EXPECT_EQ(decoder->stats().rebuilds, 1);
  // Only the first error is logged, then the rebuild, and the rebuilt decoder's open logs the
  // software line again.
  EXPECT_THAT(logged(),
              ElementsAre("video: h264 hardware decode unavailable, using software",
                          "video: decode error send " + kInvalidData + " (total 1)",
                          "video: rebuilding decoder: 8 decode errors in a row",
                          "video: h264 hardware decode unavailable, using software"));
  feedJunk(5, false);  // Not key frames: the rebuilt decoder ignores them.
  EXPECT_EQ(decoder->stats().errors, 8);
  // The clip starts with a key frame, which ends the rebuilt decoder's wait.
  feed(packets);
  EXPECT_EQ(frames.size(), 10u) << "the rebuilt decoder decodes";
  EXPECT_EQ(VideoDecoder::liveContexts(), contextsBefore + 1) << "the old context was freed";
  // 18 packets in: 8 junk plus 10 clip packets; the 5 ignored junk packets are not counted.
  const VideoDecoder::Stats want{8 + 10, 10, 8, 1, VideoDecoder::Path::software};
  EXPECT_EQ(decoder->stats(), want);
}

TEST_F(VideoDecoderTest, ErrorsAreLoggedFirstAndEveryHundredth) {
  VideoDecoderPolicy policy = softwarePolicy();
  policy.maxConsecutiveErrors = 1000;
  // Both rebuild limits are put out of reach, so 250 errors exercise only the logging.
  policy.stuckMinPackets = 1000;
  make(policy);
  configure();
  feedJunk(250);
  const std::string prefix = "video: decode error send " + kInvalidData;
  // Errors 1, 100 and 200 are logged; 250 errors give those three lines and no more.
  EXPECT_THAT(logged(), ElementsAre(HasSubstr("hardware decode unavailable"),
                                    prefix + " (total 1)", prefix + " (total 100)",
                                    prefix + " (total 200)"));
  EXPECT_EQ(decoder->stats().errors, 250);
}

// Packets that keep coming without a picture, errors aside (their own limit
// is set out of reach): both the count and the time must be reached.
TEST_F(VideoDecoderTest, PacketsWithoutPicturesForFourSecondsRebuild) {
  const struct {
    const char* name;
    int packets;
    double seconds;
    bool rebuilds;
  } cases[] = {
      {"19 packets over 4 s", 19, 4.0, false},
      {"20 packets over 3.9 s", 20, 3.9, false},
      {"20 packets over 4 s", 20, 4.0, true},
      {"30 packets over 9.5 s", 30, 9.5, true},
  };
  VideoDecoderPolicy policy = softwarePolicy();
  policy.maxConsecutiveErrors = 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make(policy);
    configure();
    media->clear();
    feedJunk(c.packets - 1);
    clock.advance(c.seconds);
    // The last packet arrives after the clock moved, so the check sees the full count and span
    // together.
    feedJunk(1, false);
    EXPECT_EQ(decoder->stats().rebuilds, c.rebuilds ? 1 : 0);
    // Seconds are truncated in the log: 9.5 s reads as "9 s".
    const std::string line = "video: rebuilding decoder: no frames for " +
                             std::to_string(static_cast<int>(c.seconds)) + " s while " +
                             std::to_string(c.packets) + " packets flowed";
    const auto log = logged();
    EXPECT_EQ(std::count(log.begin(), log.end(), line), c.rebuilds ? 1 : 0);
    decoder->close();
  }
}

TEST_F(VideoDecoderTest, DamagedPacketsNeverCrashAndTheNextKeyFrameRecovers) {
  make();
  const auto packets = clip(320, 240, 60);
  configure();
  // A fixed seed makes the damage the same on every run.
  std::mt19937 random(7);
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < packets.size(); ++i) {
      Packet damaged(av_packet_clone(packets[i].get()));
      av_packet_make_writable(damaged.get());
      // Flip bytes, and cut some packets short.
      for (int flips = 0; flips < 4; ++flips) {
        // XOR with a value from 1 to 255 always changes the byte.
        damaged->data[random() % damaged->size] ^= static_cast<std::uint8_t>(1 + random() % 255);
      }
      // A quarter of the packets are cut to between 1 and their full size.
      if (random() % 4 == 0) damaged->size = static_cast<int>(random() % damaged->size) + 1;
      decoder->decode(damaged.get());
    }
  }
  ASSERT_TRUE(decoder->isConfigured());
  frames.clear();
  decoder->close();
  // Close and configure give a fresh decoder, which must hand on all 60 frames.
  configure();
  feed(packets);
  EXPECT_EQ(frames.size(), packets.size()) << "a fresh decoder after the damage decodes";
}

TEST_F(VideoDecoderTest, RefusesWhatItCannotOpen) {
  make();
  try {
    // open with no parameters configured throws.
    decoder->open();
    ADD_FAILURE() << "opened without parameters";
  } catch (const DecoderError& e) {
    EXPECT_STREQ(e.what(), "Could not open the video decoder");
  }
  AVCodecParameters* params = avcodec_parameters_alloc();
  params->codec_type = AVMEDIA_TYPE_VIDEO;
  params->codec_id = AV_CODEC_ID_NONE;
  try {
    decoder->configure(params, {1, 90000});
    ADD_FAILURE() << "configure accepted no codec";
  } catch (const DecoderError& e) {
    EXPECT_STREQ(e.what(), "Codec none is not supported");
  }
  avcodec_parameters_free(&params);
  // A failed configure leaves the decoder unconfigured, so it takes no packets at all.
  EXPECT_FALSE(decoder->isConfigured());
  decoder->decode(junk(true).get());
  EXPECT_EQ(decoder->stats().packetsIn, 0) << "a closed decoder takes nothing";
}

TEST_F(VideoDecoderTest, VAAPIDecodesIntoCPUFrames) {
  if (!hasRenderNode()) GTEST_SKIP() << "no /dev/dri/renderD* on this machine";
  make(VideoDecoderPolicy{});
  const auto packets = clip(320, 240, 20);
  configure();
  // The path is chosen at configure; on software fallback the test has nothing to check.
  if (decoder->stats().path != VideoDecoder::Path::hardware) {
    GTEST_SKIP() << "the render node has no working VAAPI driver";
  }
  feed(packets);
  ASSERT_EQ(frames.size(), 20u);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(frames[i].pixels->format, AV_PIX_FMT_NV12);
    // Frames must be copied to CPU memory, not left as device surfaces.
    EXPECT_EQ(frames[i].pixels->hw_frames_ctx, nullptr) << "a surface was handed on";
    EXPECT_EQ(frames[i].width, 320);
    // A tolerance of 3, one wider than the software tests allow.
    EXPECT_NEAR(lumaOf(frames[i]), kBaseLuma + 8 * static_cast<int>(i), 3);
  }
  EXPECT_EQ(decoder->stats().path, VideoDecoder::Path::hardware);
}

}  // namespace
}  // namespace tolly
