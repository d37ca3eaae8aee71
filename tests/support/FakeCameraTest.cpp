/*
 * Checks the fake camera from the client side with libavformat. A Reader opens the RTSP URL over
 * TCP and reads packets, with each blocking call bounded by a deadline that the interrupt callback
 * enforces. The tests cover each codec with and without video, a recording played once or looped,
 * login, stop and start, muted audio beside video, a startup failure message, and ports that hang
 * or refuse connections. SetUp skips every test on machines where the tool cannot run.
 */
#include "support/FakeCamera.h"
#include "support/HangingPort.h"
#include "support/TestData.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace tolly::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string avError(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return std::to_string(code) + " (" + text + ")";
}

// An RTSP client as the media engine opens one: libavformat over interleaved
// TCP. Every blocking call has a deadline enforced by the interrupt callback,
// so a camera that stops answering fails the test instead of hanging it.
class Reader {
public:
  // Both calls accept null, and a failed avformat_open_input has already freed ctx_ and set it to
  // null.
  ~Reader() {
    av_packet_free(&packet_);
    avformat_close_input(&ctx_);
  }

  // Returns libavformat's result: 0 once the streams are known.
  int open(const std::string& url, std::chrono::milliseconds limit = 10s) {
    ctx_ = avformat_alloc_context();
    // Installed before opening so that even the connection attempt can be cut off by the deadline.
    ctx_->interrupt_callback = {&Reader::interrupted, this};
    AVDictionary* options = nullptr;
    av_dict_set(&options, "rtsp_transport", "tcp", 0);
    // libavformat's RTSP socket timeout, in microseconds: 5 s.
    av_dict_set(&options, "timeout", "5000000", 0);
    deadline_ = Clock::now() + limit;
    int rc = avformat_open_input(&ctx_, url.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (rc < 0) return rc;
    // Each phase gets a fresh deadline: open uses limit, while stream probing and every read each
    // get 10 s from their own start.
    deadline_ = Clock::now() + 10s;
    return avformat_find_stream_info(ctx_, nullptr);
  }

  const AVStream* stream(AVMediaType type) const {
    int index = av_find_best_stream(ctx_, type, -1, -1, nullptr, 0);
    return index < 0 ? nullptr : ctx_->streams[index];
  }

  // Reads the next packet; 0 or libavformat's error.
  int next() {
    av_packet_unref(packet_);
    deadline_ = Clock::now() + 10s;
    return av_read_frame(ctx_, packet_);
  }

  AVMediaType type() const { return ctx_->streams[packet_->stream_index]->codecpar->codec_type; }
  double seconds() const {
    // The timestamp times the stream's time base: pts 16000 with a 1/8000 base is 2.0 s.
    return static_cast<double>(packet_->pts) * av_q2d(ctx_->streams[packet_->stream_index]->time_base);
  }
  int size() const { return packet_->size; }
  // Whether a deadline, rather than the peer, ended a call.
  bool timedOut() const { return timedOut_; }

private:
  static int interrupted(void* opaque) {
    auto* self = static_cast<Reader*>(opaque);
    // A nonzero return tells libavformat to abort the blocking call, which then fails; timedOut_
    // records that the deadline, not the peer, ended it.
    if (Clock::now() < self->deadline_) return 0;
    self->timedOut_ = true;
    return 1;
  }

  AVFormatContext* ctx_ = nullptr;
  AVPacket* packet_ = av_packet_alloc();
  Clock::time_point deadline_ = Clock::time_point::max();
  bool timedOut_ = false;
};

class FakeCameraTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (auto why = FakeCamera::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  }

  // Reads until `count` audio packets (and one video packet when `video`).
  static void expectPackets(Reader& reader, int count, bool video) {
    int audio = 0, frames = 0;
    // Every non-audio packet counts as a frame; with video, the loop also needs one before it
    // ends.
    while (audio < count || (video && frames == 0)) {
      int rc = reader.next();
      ASSERT_EQ(rc, 0) << "read failed: " << avError(rc);
      (reader.type() == AVMEDIA_TYPE_AUDIO ? audio : frames)++;
    }
  }
};

TEST_F(FakeCameraTest, ServesEachCodecWithAndWithoutVideo) {
  const struct {
    FakeCamera::Codec codec;
    bool video;
    AVCodecID id;
    int rate, channels;
  } kCases[] = {
      {FakeCamera::Codec::aac, false, AV_CODEC_ID_AAC, 48000, 2},
      {FakeCamera::Codec::aac, true, AV_CODEC_ID_AAC, 48000, 2},
      {FakeCamera::Codec::pcmu, false, AV_CODEC_ID_PCM_MULAW, 8000, 1},
      {FakeCamera::Codec::pcmu, true, AV_CODEC_ID_PCM_MULAW, 8000, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(avcodec_get_name(c.id)) + (c.video ? " with video" : " alone"));
    // A fresh camera for each case, so each one starts from the tool's own defaults.
    FakeCamera camera({.codec = c.codec, .video = c.video});
    Reader reader;
    int rc = reader.open(camera.url());
    ASSERT_GE(rc, 0) << avError(rc);

    const AVStream* audio = reader.stream(AVMEDIA_TYPE_AUDIO);
    ASSERT_NE(audio, nullptr);
    EXPECT_EQ(audio->codecpar->codec_id, c.id);
    EXPECT_EQ(audio->codecpar->sample_rate, c.rate);
    EXPECT_EQ(audio->codecpar->ch_layout.nb_channels, c.channels);
    const AVStream* video = reader.stream(AVMEDIA_TYPE_VIDEO);
    // Video must be present exactly when it was requested.
    ASSERT_EQ(video != nullptr, c.video);
    if (video) {
      EXPECT_EQ(video->codecpar->codec_id, AV_CODEC_ID_H264);
    }

    ASSERT_NO_FATAL_FAILURE(expectPackets(reader, 10, c.video));
  }
}

TEST_F(FakeCameraTest, PlaysARecordingOnceOrInALoop) {
  // 0.64 s of speech, 8 kHz: short enough to reach its end quickly.
  const std::string file = test::testDataPath("speech/fsdd-0_jackson_0.wav");
  // 5148 samples at 8 kHz, about 0.64 s.
  constexpr double kFileSeconds = 5148 / 8000.0;

  {
    SCOPED_TRACE("once");
    FakeCamera camera({.codec = FakeCamera::Codec::pcmu, .audioFile = file, .loop = false});
    Reader reader;
    int rc = reader.open(camera.url());
    ASSERT_GE(rc, 0) << avError(rc);
    // G.711 carries one byte per sample: the bytes received are the samples.
    int samples = 0;
    while ((rc = reader.next()) == 0) samples += reader.size();
    // The loop above ends at the first error. With loop false, that error must be end of stream,
    // after exactly the file's 5148 one-byte samples.
    EXPECT_EQ(rc, AVERROR_EOF) << avError(rc);
    EXPECT_EQ(samples, 5148);
  }
  {
    SCOPED_TRACE("loop");
    FakeCamera camera({.codec = FakeCamera::Codec::aac, .audioFile = file, .loop = true});
    Reader reader;
    int rc = reader.open(camera.url());
    ASSERT_GE(rc, 0) << avError(rc);
    ASSERT_EQ(reader.next(), 0);
    // Timestamps must span two file lengths, about 1.29 s, which only a restarted file can supply.
    const double first = reader.seconds();
    while (reader.seconds() - first < 2 * kFileSeconds) ASSERT_EQ(reader.next(), 0);
  }
}

TEST_F(FakeCameraTest, RequiresLoginWhenConfigured) {
  FakeCamera camera({.codec = FakeCamera::Codec::pcmu, .user = "nanny", .password = "p@ss:word"});
  const struct {
    const char* name;
    std::string url;
    int want;
  } kCases[] = {
      {"no login", camera.url(), AVERROR_HTTP_UNAUTHORIZED},
      {"wrong password", camera.urlWithCredentials("nanny", "guess"), AVERROR_HTTP_UNAUTHORIZED},
      {"right login", camera.urlWithCredentials("nanny", "p@ss:word"), 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Reader reader;
    int rc = reader.open(c.url);
    // Positive success results are folded to 0 so they compare with the expected 0.
    EXPECT_EQ(rc < 0 ? rc : 0, c.want) << avError(rc);
    if (rc >= 0) {
      ASSERT_NO_FATAL_FAILURE(expectPackets(reader, 1, false));
    }
  }
}

TEST_F(FakeCameraTest, StopEndsTheStreamAndStartServesAgain) {
  FakeCamera camera({.codec = FakeCamera::Codec::pcmu, .video = true});
  Reader before;
  int rc = before.open(camera.url());
  ASSERT_GE(rc, 0) << avError(rc);
  ASSERT_NO_FATAL_FAILURE(expectPackets(before, 1, true));

  camera.stop();
  // Reads until any error, which must come from the server closing the stream rather than from the
  // 10 s read deadline.
  while ((rc = before.next()) == 0) {
  }
  EXPECT_FALSE(before.timedOut()) << "the stream did not end; the read ran out of time instead";
  Reader refused;
  // Refused rather than hung shows the port is closed while the camera is stopped.
  EXPECT_EQ(refused.open(camera.url()), AVERROR(ECONNREFUSED));

  camera.start();
  Reader after;
  rc = after.open(camera.url());
  ASSERT_GE(rc, 0) << avError(rc);
  ASSERT_NO_FATAL_FAILURE(expectPackets(after, 1, true));
}

TEST_F(FakeCameraTest, MutedAudioStopsWhileVideoFlows) {
  FakeCamera camera({.codec = FakeCamera::Codec::pcmu, .video = true});
  Reader reader;
  int rc = reader.open(camera.url());
  ASSERT_GE(rc, 0) << avError(rc);
  ASSERT_NO_FATAL_FAILURE(expectPackets(reader, 1, true));

  // Packets already on their way may still arrive; muted means a whole
  // second of video then passes without any audio.
  camera.muteAudio();
  // quietSince resets at every audio packet, so the loop ends only after a full second of video
  // timestamps with no audio; muteStart caps the wait at 10 s of video.
  double quietSince = -1, muteStart = -1;
  for (;;) {
    ASSERT_EQ(reader.next(), 0);
    if (reader.type() == AVMEDIA_TYPE_AUDIO) {
      quietSince = -1;
      continue;
    }
    if (muteStart < 0) muteStart = reader.seconds();
    if (quietSince < 0) quietSince = reader.seconds();
    if (reader.seconds() - quietSince >= 1.0) break;
    ASSERT_LT(reader.seconds() - muteStart, 10.0) << "audio kept flowing after mute";
  }

  // One audio packet after unmuting shows that audio resumed.
  camera.unmuteAudio();
  ASSERT_NO_FATAL_FAILURE(expectPackets(reader, 1, false));
}

TEST_F(FakeCameraTest, ReportsWhyItCouldNotStart) {
  try {
    FakeCamera camera({.audioFile = "/nonexistent/cry.wav"});
    FAIL() << "started without its recording";
  } catch (const std::runtime_error& e) {
    // The tool's stderr, appended by FakeCamera, carries the reason.
    EXPECT_NE(std::string(e.what()).find("no such file: /nonexistent/cry.wav"), std::string::npos)
        << e.what();
  }
}

TEST_F(FakeCameraTest, WedgedAndClosedPortsFailLikeAbsentCameras) {
  HangingPort hanging;
  // Both a plain port and the tool's hang mode must stall a client in the same way.
  FakeCamera hangingTool({.hang = true});
  for (const std::string& url : {hanging.url(), hangingTool.url()}) {
    SCOPED_TRACE(url);
    Reader reader;
    // Only the deadline ends the attempt: the port neither answers nor closes.
    EXPECT_LT(reader.open(url, 500ms), 0);
    // timedOut shows that the 500 ms deadline, not an error from the peer, ended the open.
    EXPECT_TRUE(reader.timedOut());
  }
  Reader reader;
  // A closed port fails at once with ECONNREFUSED, without reaching the deadline.
  EXPECT_EQ(reader.open("rtsp://127.0.0.1:" + std::to_string(closedPort()) + "/cam"),
            AVERROR(ECONNREFUSED));
  EXPECT_FALSE(reader.timedOut());
}

}  // namespace
}  // namespace tolly::test
