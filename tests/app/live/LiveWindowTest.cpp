/*
 * Tests the tray's live windows with the fixture's server and model. A camera row's Watch button
 * opens or raises a LiveWindow, which runs its own camera session, shows state, picture and sound
 * lines, and drives the shared AudioOutput. Two AudioEngine classes model a computer without and
 * with a working sound device. A session counts as ended once no thread with a session name is
 * left in /proc and the live decoder and RTSP context counts are back where they started.
 */
#include "app/live/LiveWindow.h"
#include "app/tray/LiveWindows.h"
#include "app/live/VideoSurfaceView.h"
#include "app/tray/TrayFixture.h"
#include "app/tray/TrayPanel.h"
#include "server/storage/Store.h"
#include "core/audio/AudioEngine.h"
#include "core/audio/AudioEngineError.h"
#include "core/audio/AudioOutput.h"
#include "core/media/AudioDecoder.h"
#include "core/media/CameraSession.h"
#include "core/media/RTSPSession.h"
#include "core/media/VideoDecoder.h"
#include "support/FakeCamera.h"
#include "support/FreePort.h"
#include "support/HostileCamera.h"

#include <QPushButton>
#include <QSlider>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

namespace tolly {
namespace {

// A computer without a sound device: every start fails.
class NoSoundDevice final : public AudioEngine {
public:
  // Each start throws AudioEngineError, so AudioOutput sees a device that never runs.
  void attach(PullCallback) override {}
  void setConfigurationChangeHandler(std::function<void()>) override {}
  void start() override { throw AudioEngineError("no sound server"); }
  bool isRunning() const override { return false; }
  void stop() override {}
};

// A sound device that plays whatever it is given.
class WorkingSoundDevice final : public AudioEngine {
public:
  void attach(PullCallback) override {}
  void setConfigurationChangeHandler(std::function<void()>) override {}
  void start() override { running_ = true; }
  bool isRunning() const override { return running_; }
  void stop() override { running_ = false; }

private:
  // Atomic, so a read on another thread than start() or stop() is no data race.
  std::atomic<bool> running_ = false;
};

// Threads of this process whose name starts with `prefix`.
int threadsNamed(const std::string& prefix) {
  // Reads each thread's name from /proc/self/task/<tid>/comm, which only Linux provides, and
  // counts the names that begin with `prefix`.
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (name.rfind(prefix, 0) == 0) ++count;
  }
  return count;
}

// The three thread names a camera session uses; zero means every session has ended.
int sessionThreads() { return threadsNamed("tolly-demux") + threadsNamed("tolly-audio") + threadsNamed("tolly-video"); }

// The tray with a camera whose live window is opened from its row; the
// server's own watcher runs on a fake source, so the window's session is the
// only one reading the camera.
class LiveWindowTest : public test::TrayFixture {
protected:
  const UUID id = *UUID::parse("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");

  // Makes the sound output first, since the panel's lambda hands it out, and stores the camera. It
  // then builds the model and panel, boots, and waits until the model holds the one camera's
  // snapshot.
  void startWith(const std::string& url, bool soundWorks = false) {
    sound = std::make_unique<AudioOutput>(soundWorks ? std::unique_ptr<AudioEngine>(new WorkingSoundDevice)
                                                     : std::unique_ptr<AudioEngine>(new NoSoundDevice),
                                          t.clock, t.context.get_executor());
    makeServer();
    ASSERT_TRUE(server->store().upsertCamera({id, "Nursery", url, std::nullopt}).saved());
    makeModel();
    panel = std::make_unique<TrayPanel>(*model, [this] { return sound.get(); });
    boot();
    ASSERT_TRUE(refreshUntil([&] { return model->snapshots().size() == 1; }));
  }

  LiveWindow& watch() {
    // Keeps the last button labelled Watch; throwing when no window appears spares callers a
    // reference to nothing.
    QPushButton* button = nullptr;
    for (auto* b : panel->findChildren<QPushButton*>()) {
      if (b->text() == "Watch") button = b;
    }
    EXPECT_NE(button, nullptr) << "the camera row has no Watch button";
    if (button) button->click();
    LiveWindow* window = panel->liveWindows().find(id);
    if (!window) throw std::runtime_error("Watch opened no window");
    return *window;
  }

  // Until the window's lines say `state`; false after 10 s.
  bool showsState(LiveWindow& window, const std::string& state) {
    // Each poll refreshes the window before reading its state line.
    return pump([&] {
      window.refresh();
      return window.status().state == state;
    });
  }

  std::unique_ptr<AudioOutput> sound;
  std::unique_ptr<TrayPanel> panel;
};

TEST_F(LiveWindowTest, ShowsTheCamerasPictureAndClosingEndsItsSession) {
  if (auto why = test::FakeCamera::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  test::FakeCamera camera({.video = true});
  // Context counts taken before the window opens; after the close they must match, showing the
  // session released every decoder and connection.
  const int decoders = VideoDecoder::liveContexts();
  const int audioDecoders = AudioDecoder::liveContexts();
  const int connections = RTSPSession::liveContexts();
  startWith(camera.url());

  LiveWindow& window = watch();
  EXPECT_EQ(window.windowTitle(), "Nursery");
  ASSERT_TRUE(pump([&] { return window.view().paintedFrames() > 0; })) << "no picture painted";
  // The painted frame keeps the fake camera's 320x240 size.
  EXPECT_EQ(window.view().frameSize(), QSize(320, 240));
  ASSERT_TRUE(showsState(window, "Live")) << window.status().state;
  EXPECT_EQ(window.status().picture, "");
  EXPECT_EQ(window.status().sound, "Sound: Audio could not start: no sound server")
      << "a computer without sound says so and still shows the picture";
  // With no sound device the mute button and volume slider are disabled.
  EXPECT_FALSE(window.findChild<QPushButton*>("mute")->isEnabled()) << "no sound to mute";
  EXPECT_FALSE(window.findChild<QSlider*>("volume")->isEnabled());

  EXPECT_EQ(&watch(), &window) << "a second Watch raises the same window";

  window.close();
  // Closed only when the window has left the list, nothing is still stopping and no session thread
  // is left.
  ASSERT_TRUE(pump([&] {
    return !panel->liveWindows().find(id) && panel->liveWindows().stopping() == 0 && sessionThreads() == 0;
  })) << "the session did not end: " << sessionThreads() << " threads left";
  EXPECT_EQ(VideoDecoder::liveContexts(), decoders);
  EXPECT_EQ(AudioDecoder::liveContexts(), audioDecoders);
  EXPECT_EQ(RTSPSession::liveContexts(), connections);
}

// Cameras that give no picture say why, on the state line and in the black
// picture area, and their windows close as cleanly as any.
TEST_F(LiveWindowTest, ACameraThatGivesNoPictureSaysWhy) {
  // A free loopback port with nothing listening, so the connection is refused.
  const std::string refused = "rtsp://127.0.0.1:" + std::to_string(test::freeLoopbackPort()) + "/cam";
  test::HostileCamera login(test::HostileCamera::Answer::unauthorized);
  test::HostileCamera garbage(test::HostileCamera::Answer::garbage);
  const struct {
    const char* name;
    std::string url;
    std::string state;
  } kCases[] = {
      {"down", refused, "Retrying: Camera refused the connection"},
      {"wants a login", login.url(), "Needs password"},
      {"not RTSP", garbage.url(), "Retrying: Camera's answer is not valid RTSP"},
  };
  // One server serves all cases; each case replaces the camera's URL under the same id and opens a
  // fresh window.
  startWith(kCases[0].url);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(server->store().upsertCamera({id, "Nursery", c.url, std::nullopt}).saved());
    LiveWindow& window = watch();
    EXPECT_TRUE(showsState(window, c.state)) << window.status().state;
    EXPECT_EQ(window.view().paintedFrames(), 0);
    EXPECT_EQ(window.view().placeholder(), QString::fromStdString(c.state)) << "the black area says why";
    window.close();
    ASSERT_TRUE(pump([&] {
      return !panel->liveWindows().find(id) && panel->liveWindows().stopping() == 0 && sessionThreads() == 0;
    }));
  }
}

TEST_F(LiveWindowTest, TheSpeakerFollowsMuteAndVolumeAndClosesWithTheWindow) {
  // The camera is down, but with a working device the speaker opens with the window.
  startWith("rtsp://127.0.0.1:" + std::to_string(test::freeLoopbackPort()) + "/cam", /*soundWorks=*/true);
  LiveWindow& window = watch();
  EXPECT_TRUE(sound->isSpeakerOpen());
  window.findChild<QSlider*>("volume")->setValue(40);
  // Slider value 40 gives volume 0.4.
  EXPECT_FLOAT_EQ(sound->volume(), 0.4f);
  auto* mute = window.findChild<QPushButton*>("mute");
  mute->click();
  EXPECT_FALSE(sound->isSpeakerOpen());
  EXPECT_EQ(mute->text(), "Unmute");
  mute->click();
  EXPECT_TRUE(sound->isSpeakerOpen());
  window.close();
  EXPECT_FALSE(sound->isSpeakerOpen()) << "closing the window silences it";

  // Watch again before the closed window is deleted: a new window.
  LiveWindow& again = watch();
  EXPECT_NE(&again, &window);
  EXPECT_TRUE(again.isVisible());
  EXPECT_TRUE(sound->isSpeakerOpen());
  ASSERT_TRUE(pump([&] { return panel->liveWindows().stopping() == 0; }));
  EXPECT_EQ(panel->liveWindows().find(id), &again) << "the old window's deletion took the new one's place";
  again.close();
  ASSERT_TRUE(pump([&] { return panel->liveWindows().stopping() == 0 && sessionThreads() == 0; }));
}

TEST_F(LiveWindowTest, ClosingTheWindowWithTheSoundHandsItToTheNewestOpenOne) {
  const std::string down = "rtsp://127.0.0.1:" + std::to_string(test::freeLoopbackPort()) + "/cam";
  startWith(down, /*soundWorks=*/true);
  const UUID hall = *UUID::parse("1A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
  const UUID porch = *UUID::parse("2A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
  ASSERT_TRUE(server->store().upsertCamera({hall, "Hall", down, std::nullopt}).saved());
  ASSERT_TRUE(server->store().upsertCamera({porch, "Porch", down, std::nullopt}).saved());
  // Opened directly through LiveWindows in the order Nursery, Hall, Porch; the window opened last
  // holds the sound.
  LiveWindows& windows = panel->liveWindows();
  windows.open(id, "Nursery");
  LiveWindow& hallWindow = windows.open(hall, "Hall");
  LiveWindow& porchWindow = windows.open(porch, "Porch");
  ASSERT_EQ(sound->source(), porch) << "the window shown last plays";

  // Closing a silent window changes nothing.
  hallWindow.close();
  ASSERT_TRUE(pump([&] { return !windows.find(hall) && windows.stopping() == 0; }));
  EXPECT_EQ(sound->source(), porch);

  // Closing the window with the sound hands it to the newest one still open, which is Nursery,
  // since Hall is already gone.
  porchWindow.close();
  ASSERT_TRUE(pump([&] { return sound->source() == id; })) << "the sound went nowhere";
  EXPECT_TRUE(windows.find(id)->hasSound());
  EXPECT_TRUE(sound->isSpeakerOpen());

  windows.find(id)->close();
  ASSERT_TRUE(pump([&] { return !windows.find(id) && windows.stopping() == 0 && sessionThreads() == 0; }));
  // With no window left, there is no source and the speaker is closed.
  EXPECT_EQ(sound->source(), std::nullopt);
  EXPECT_FALSE(sound->isSpeakerOpen());
}

TEST_F(LiveWindowTest, ACameraGoneFromTheHubSaysSo) {
  startWith("rtsp://127.0.0.1:9/cam");
  // The camera is deleted through the server before any window opens; pump checks the future
  // without blocking the context the deletion runs on.
  auto removed = asio::co_spawn(t.context, server->deleteCamera(id), asio::use_future);
  ASSERT_TRUE(pump([&] { return removed.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  LiveWindow& window = panel->liveWindows().open(id, "Nursery");
  ASSERT_TRUE(showsState(window, "No such camera"));
  EXPECT_EQ(window.session(), nullptr) << "nothing to connect to";
}

// The window reads where the watchers read. When that place goes dead (the
// relay died) it asks again and moves to the camera, as the watchers do.
TEST_F(LiveWindowTest, FallsBackFromADeadRelayToTheCamera) {
  if (auto why = test::FakeCamera::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  test::FakeCamera camera({.video = true});
  // A URL on a free port, shaped like a relay path with the lowercase id, that nothing serves.
  const std::string deadRelay =
      "rtsp://127.0.0.1:" + std::to_string(test::freeLoopbackPort()) + "/" + id.lowerString();
  int asked = 0;
  // Built directly, not through the panel. locate answers the dead relay on the first ask and the
  // camera after that, so reaching "Live" takes exactly a second ask.
  LiveWindow window(LiveWindow::Setup{
      .camera = id,
      .name = "Nursery",
      .locate =
          [&](std::function<void(LiveWindow::Where)> answer) {
            ++asked;
            answer(CameraEndpoint{asked == 1 ? deadRelay : camera.url(), std::nullopt, std::nullopt});
          },
      .clock = std::shared_ptr<TollyClock>(&t.clock, [](TollyClock*) {}),
      .sound = nullptr,
      .retire = {},
  });
  window.show();
  ASSERT_TRUE(showsState(window, "Live")) << window.status().state << " after asking " << asked << " time(s)";
  EXPECT_EQ(asked, 2);
  EXPECT_TRUE(pump([&] { return window.view().paintedFrames() > 0; })) << "no picture from the camera";
}

}  // namespace
}  // namespace tolly
