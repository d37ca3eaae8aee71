// The camera session against real streams: the fake camera, a port that
// refuses and a port that never answers, on loopback.

#include "core/media/AudioDecoder.h"
#include "core/media/CameraSession.h"
#include "core/media/MediaLog.h"
#include "support/MediaLines.h"
#include "core/media/VideoDecoder.h"
#include "core/model/ManualClock.h"
#include "core/model/SystemClock.h"
#include "support/FakeCamera.h"
#include "support/HangingPort.h"
#include "support/HostileCamera.h"
#include "support/Recorded.h"
#include "support/StreamRecorder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <condition_variable>
#include <future>

namespace tolly {
namespace {

using Kind = ConnectionState::Kind;
using test::FakeCamera;
using test::MediaLines;
using test::StreamRecorder;
using ::testing::HasSubstr;

const UUID kCamera = *UUID::parse("6F1C2A54-0B7E-4C1D-9A3B-2E5D7F8A9B0C");

auto is(Kind kind) {
  return [kind](const ConnectionState& s) { return s.kind == kind; };
}

class CameraSessionTest : public ::testing::Test {
protected:
  void SetUp() override {
    rtspBefore = RTSPSession::liveContexts();
    decoderBefore = AudioDecoder::liveContexts();
  }
  void TearDown() override {
    if (session) session->stop();
    EXPECT_EQ(RTSPSession::liveContexts(), rtspBefore) << "a format context leaked";
    EXPECT_EQ(AudioDecoder::liveContexts(), decoderBefore) << "a codec context leaked";
  }
  void make(const std::string& url, std::optional<std::string> user = {},
            std::optional<std::string> password = {}) {
    session = std::make_shared<CameraSession>(kCamera, CameraEndpoint{url, user, password}, clock);
  }
  void requireCamera() {
    if (auto why = FakeCamera::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  }

  asio::io_context io;  // Runs nothing: only a SystemClock here needs an executor.
  std::shared_ptr<TollyClock> clock = std::make_shared<ManualClock>();
  ManualClock& manual() { return static_cast<ManualClock&>(*clock); }
  std::shared_ptr<CameraSession> session;
  int rtspBefore = 0, decoderBefore = 0;
};

TEST_F(CameraSessionTest, RefusedPortBacksOffDoublingToSixtySeconds) {
  make("rtsp://127.0.0.1:" + std::to_string(test::closedPort()) + "/cam");
  StreamRecorder states(session->state());
  session->start();
  const double expected[] = {2, 4, 8, 16, 32, 60, 60};
  for (double base : expected) {
    SCOPED_TRACE(base);
    auto retry = states.waitFor(is(Kind::retrying));
    ASSERT_TRUE(retry);
    EXPECT_EQ(retry->reason, "Camera refused the connection");
    EXPECT_GE(retry->nextAttemptIn, base);
    EXPECT_LE(retry->nextAttemptIn, base * 1.2 + 1e-9);
    manual().advance(retry->nextAttemptIn * 0.99);
    EXPECT_EQ(session->snapshot().state.kind, Kind::retrying) << "waited less than the delay";
    manual().advance(retry->nextAttemptIn * 0.01 + 1e-6);
    ASSERT_TRUE(states.waitFor(is(Kind::connecting)));
  }
}

TEST_F(CameraSessionTest, NetworkComingBackCutsTheWaitShort) {
  make("rtsp://127.0.0.1:" + std::to_string(test::closedPort()) + "/cam");
  StreamRecorder states(session->state());
  session->start();
  ASSERT_TRUE(states.waitFor(is(Kind::retrying)));
  session->networkBecameAvailable();
  ASSERT_TRUE(states.waitFor(is(Kind::connecting))) << "no new attempt without the clock moving";
}

TEST_F(CameraSessionTest, WrongPasswordNeedsLoginAndWaitsSixtySeconds) {
  requireCamera();
  FakeCamera camera({.codec = FakeCamera::Codec::pcmu, .user = "nanny", .password = "s3cret:pw"});
  MediaLines log;
  make(camera.url(), "nanny", "wrong@pw");
  StreamRecorder states(session->state());
  session->start();
  ASSERT_TRUE(states.waitFor(is(Kind::needsLogin)));
  bool logged = false;
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find("wrong@pw"), std::string::npos) << line;
    EXPECT_EQ(line.find("wrong%40pw"), std::string::npos) << line;
    if (line == "camera " + kCamera.string() + ": Wrong username or password; next try in 60.0 s") {
      logged = true;
    }
  }
  EXPECT_TRUE(logged);
  manual().advance(59.9);
  EXPECT_EQ(session->snapshot().state.kind, Kind::needsLogin);
  manual().advance(0.2);
  ASSERT_TRUE(states.waitFor(is(Kind::connecting)));
}

TEST_F(CameraSessionTest, CameraFormatsDeliverChunksWhosePositionsContinueAcrossAReconnect) {
  requireCamera();
  for (auto codec : {FakeCamera::Codec::aac, FakeCamera::Codec::pcmu}) {
    SCOPED_TRACE(codec == FakeCamera::Codec::aac ? "aac" : "pcmu");
    FakeCamera camera({.codec = codec, .user = "nanny", .password = "p@ss"});
    make(camera.url(), "nanny", "p@ss");
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<AudioChunk> chunks;
    session->onAudio = [&](const AudioChunk& c) {
      std::lock_guard lock(mutex);
      chunks.push_back(c);
      arrived.notify_all();
    };
    auto waitForChunks = [&](std::size_t n) {
      std::unique_lock lock(mutex);
      return arrived.wait_for(lock, std::chrono::seconds(20), [&] { return chunks.size() >= n; });
    };
    StreamRecorder states(session->state());
    session->start();
    ASSERT_TRUE(states.waitFor(is(Kind::live)));
    ASSERT_TRUE(waitForChunks(10));

    camera.stop();  // The camera goes away mid-stream...
    auto retry = states.waitFor(is(Kind::retrying));
    ASSERT_TRUE(retry);
    EXPECT_LE(retry->nextAttemptIn, 2.4) << "a live connection that drops retries after ~2 s";
    camera.start();  // ...and comes back.
    std::size_t before;
    {
      std::lock_guard lock(mutex);
      before = chunks.size();
    }
    manual().advance(retry->nextAttemptIn);
    ASSERT_TRUE(states.waitFor(is(Kind::live)));
    ASSERT_TRUE(waitForChunks(before + 10));
    session->stop();
    std::lock_guard lock(mutex);
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      ASSERT_EQ(chunks[i].samples.size(), 800u);
      ASSERT_EQ(chunks[i].framePosition, static_cast<std::int64_t>(i) * 800);
    }
    EXPECT_EQ(session->connectionCount(), 2);
  }
}

TEST_F(CameraSessionTest, VideoSessionDeliversPicturesOfTheStreamAndStopReleasesThem) {
  requireCamera();
  const int videoBefore = VideoDecoder::liveContexts();
  FakeCamera camera({.codec = FakeCamera::Codec::pcmu, .video = true});
  session = std::make_shared<CameraSession>(kCamera, CameraEndpoint{camera.url(), {}, {}}, clock,
                                            /*wantsVideo=*/true);
  session->videoPolicy.tryHardware = false;
  test::Recorded<VideoFrame> received;
  session->onVideo = [&](const VideoFrame& f) { received.add(f); };
  session->start();
  ASSERT_TRUE(received.waitForCount(10, std::chrono::seconds(20))) << "no pictures from the camera's video";
  session->stop();
  EXPECT_EQ(VideoDecoder::liveContexts(), videoBefore) << "stop() left a video decoder open";
  const std::vector<VideoFrame> frames = received.all();
  for (const auto& f : frames) {
    ASSERT_EQ(std::make_pair(f.width, f.height), std::make_pair(320, 240));
    ASSERT_EQ(f.pixels->format, AV_PIX_FMT_NV12);
  }
  const auto snapshot = session->snapshot();
  EXPECT_EQ(snapshot.videoSize, std::make_optional(std::make_pair(320, 240)));
  EXPECT_EQ(snapshot.lastFrameAt, std::make_optional(manual().now()));
  const auto stats = session->videoStats();
  EXPECT_EQ(stats.framesOut, static_cast<int>(frames.size()));
  EXPECT_GE(stats.packetsIn, stats.framesOut);
  EXPECT_EQ(stats.path, VideoDecoder::Path::software);
  EXPECT_EQ(stats.rebuilds, 0);
}

TEST_F(CameraSessionTest, AudioThatStopsWhileVideoFlowsEndsTheConnection) {
  requireCamera();
  // Real time here: the stall is measured between real packet arrivals.
  clock = std::make_shared<SystemClock>(io.get_executor());
  FakeCamera camera({.codec = FakeCamera::Codec::aac, .video = true});
  make(camera.url());
  StreamRecorder states(session->state());
  session->start();
  ASSERT_TRUE(states.waitFor(is(Kind::live)));
  camera.muteAudio();
  auto retry = states.waitFor(is(Kind::retrying), std::chrono::seconds(45));
  ASSERT_TRUE(retry);
  EXPECT_THAT(retry->reason, ::testing::StartsWith("audio stopped for "));
  EXPECT_THAT(retry->reason, HasSubstr(" s while video flows"));
}

TEST_F(CameraSessionTest, ACameraSilentWithItsConnectionOpenStoppedSending) {
  requireCamera();
  clock = std::make_shared<SystemClock>(io.get_executor());
  FakeCamera camera;
  make(camera.url());
  // The default order, scaled down: FFmpeg's socket limit passes before ours.
  session->timeouts.socketIO = 0.3;
  session->timeouts.read = 1;
  StreamRecorder states(session->state());
  session->start();
  ASSERT_TRUE(states.waitFor(is(Kind::live)));
  camera.freeze();
  auto retry = states.waitFor(is(Kind::retrying), std::chrono::seconds(20));
  ASSERT_TRUE(retry);
  EXPECT_EQ(retry->reason, "Camera stopped sending");
}

TEST_F(CameraSessionTest, StopReturnsPromptlyWhileTheCameraNeverAnswers) {
  test::HangingPort hanging;
  make(hanging.url());
  StreamRecorder states(session->state());
  session->start();
  ASSERT_TRUE(states.waitFor(is(Kind::connecting)));
  auto stopped = std::async(std::launch::async, [&] { session->stop(); });
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(5)), std::future_status::ready)
      << "stop() stayed blocked behind FFmpeg";
  const auto seen = states.all().size();
  EXPECT_EQ(session->snapshot().state.kind, Kind::connecting) << "nothing published after stop";
  EXPECT_EQ(states.all().size(), seen);
}

TEST_F(CameraSessionTest, ADemuxThreadStuckOutsideFFmpegIsReportedWhileStopWaits) {
  requireCamera();
  clock = std::make_shared<SystemClock>(io.get_executor());
  FakeCamera camera;
  make(camera.url());
  session->demuxExitWarning = 1;
  // The demux thread's "opened" line blocks in this sink: a call that no
  // interrupt reaches, like a host name lookup.
  std::mutex mutex;
  std::condition_variable changed;
  bool opened = false, release = false;
  std::vector<std::string> lines;
  mediaLog::setSink([&](const std::string& line) {
    std::unique_lock lock(mutex);
    lines.push_back(line);
    changed.notify_all();
    if (line.find(": opened audio=") == std::string::npos) return;
    opened = true;
    changed.wait(lock, [&] { return release; });
  });
  struct Unhook {
    ~Unhook() { mediaLog::setSink({}); }
  } unhook;
  session->start();
  std::unique_lock lock(mutex);
  ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return opened; }));
  lock.unlock();
  auto stopped = std::async(std::launch::async, [&] { session->stop(); });
  const std::string warning = "camera " + kCamera.string() +
                              ": demux thread did not exit in 1 s; still waiting (socket stays owned)";
  lock.lock();
  const bool warned = changed.wait_for(lock, std::chrono::seconds(20), [&] {
    return std::find(lines.begin(), lines.end(), warning) != lines.end();
  });
  release = true;
  changed.notify_all();
  lock.unlock();
  EXPECT_TRUE(warned) << "stop() waited on the stuck thread without a word";
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

TEST_F(CameraSessionTest, StartTwiceRunsOnceAndStopWithoutStartReturns) {
  make("rtsp://127.0.0.1:" + std::to_string(test::closedPort()) + "/cam");
  session->stop();
  StreamRecorder states(session->state());
  session->start();
  session->start();
  ASSERT_TRUE(states.waitFor(is(Kind::retrying)));
  manual().advance(0.5);
  EXPECT_EQ(session->connectionCount(), 0);
  EXPECT_EQ(states.all().size(), 2u) << "one attempt: connecting, then retrying";
}

// The process's peak resident memory so far, in bytes.
long peakMemory() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss * 1024L;
}

// Cameras that lie or misbehave: each answer costs one attempt, ends it with
// a reason a parent can read, and leaves the process's memory where it was.
TEST_F(CameraSessionTest, HostileAnswersFailOneAttemptWithAReasonInBoundedMemory) {
  using Answer = test::HostileCamera::Answer;
  const struct {
    const char* name;
    Answer answer;
    std::string reason;  // Empty: the camera wants another login.
  } cases[] = {
      {"silent", Answer::silent, "Camera did not answer"},
      {"garbage", Answer::garbage, "Camera's answer is not valid RTSP"},
      {"endless header line", Answer::endless, "Camera's answer never ended"},
      {"huge Content-Length", Answer::hugeBody, "Camera's answer is not valid RTSP"},
      {"401 forever", Answer::unauthorized, ""},
  };
  // Real time, for the socket limit; the back-off timer never runs (nothing
  // runs `io`), so every attempt after the first would be an extra one.
  clock = std::make_shared<SystemClock>(io.get_executor());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::HostileCamera camera(c.answer);
    make(camera.url(), "ann", "pw");
    session->timeouts.socketIO = 1;
    session->timeouts.open = session->timeouts.streamInfo = session->timeouts.read = 5;
    StreamRecorder states(session->state());
    const long before = peakMemory();
    session->start();
    auto ended = states.waitFor([](const ConnectionState& s) {
      return s.kind == Kind::retrying || s.kind == Kind::needsLogin;
    });
    ASSERT_TRUE(ended) << "the attempt never ended";
    EXPECT_EQ(ended->kind, c.reason.empty() ? Kind::needsLogin : Kind::retrying);
    EXPECT_EQ(ended->reason, c.reason);
    EXPECT_EQ(camera.connections(), 1);
    EXPECT_LT(peakMemory() - before, 32L << 20) << "the camera's answer was taken into memory";
    session->stop();
    session.reset();
  }
}

// The network monitor reports once at start, while the first attempt runs;
// a camera that refuses the login must still not be asked again at once:
// some lock the account after a few failures.
TEST_F(CameraSessionTest, NetworkHintsNeverCutTheWaitAfterARefusedLogin) {
  test::HostileCamera camera(test::HostileCamera::Answer::unauthorized);
  make(camera.url(), "ann", "pw");
  StreamRecorder states(session->state());
  session->start();
  session->networkBecameAvailable();  // During the first attempt.
  ASSERT_TRUE(states.waitFor(is(Kind::needsLogin)));
  session->networkBecameAvailable();  // During the wait.
  EXPECT_EQ(camera.connections(), 1) << "asked again before the login delay";
  manual().advance(60);
  ASSERT_TRUE(states.waitFor(is(Kind::connecting)));
  ASSERT_TRUE(states.waitFor(is(Kind::needsLogin)));
  EXPECT_EQ(camera.connections(), 2);
}

}  // namespace
}  // namespace tolly
