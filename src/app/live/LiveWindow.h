#pragma once

#include "app/live/LiveStatus.h"
#include "core/model/CameraEndpoint.h"
#include "core/model/TollyClock.h"
#include "core/model/UUID.h"

#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

class QLabel;
class QPushButton;
class QSlider;

namespace tolly {

class AudioOutput;
class CameraSession;
class VideoSurfaceView;

// One camera's live picture and sound in a window of its own: the picture,
// a state line (and, when something is wrong, a picture line and a sound
// line), a mute button and a volume slider.
//
// On construction it asks where to read the camera (the tray asks the
// server: through the relay while it is usable, else the camera), then runs a camera
// session with video of its own, independent of the server's watcher, until
// the window closes. Each time the connection goes down it asks again, and
// moves to the new place when there is one (the relay died, or is back), as
// the watchers do. The sound output plays the camera of the window last
// shown or activated; closing that window silences it.
//
// Qt thread only. Nothing here blocks that thread: the server answers
// later, and the session's stop runs wherever `retire` sends it.
class LiveWindow : public QWidget {
  Q_OBJECT
public:
  // Where to read the camera, or why it cannot be read now.
  using Where = std::variant<CameraEndpoint, std::string>;

  struct Setup {
    UUID camera;
    std::string name;
    // Asks where to read the camera; the answer runs on the Qt thread,
    // later. Required.
    std::function<void(std::function<void(Where)>)> locate;
    std::shared_ptr<TollyClock> clock;  // The session's. Required.
    AudioOutput* sound = nullptr;  // Absent: no sound at all.
    // Stops a session that is no longer wanted, off the Qt thread; the
    // window lets go of it at once. Empty: stopped in place.
    std::function<void(std::shared_ptr<CameraSession>)> retire;
    int refreshMilliseconds = 250;  // How often the lines follow the session.
  };

  explicit LiveWindow(Setup setup);
  ~LiveWindow() override;  // Ends the session as closing does.

  const UUID& camera() const { return camera_; }
  VideoSurfaceView& view() const { return *view_; }
  // The lines shown now: state, then picture and sound when present.
  const LiveStatus& status() const { return status_; }
  // The session while one runs (for tests and diagnostics).
  const std::shared_ptr<CameraSession>& session() const { return session_; }
  // Closed: the session is gone and the window is only waiting to be deleted.
  bool ended() const { return ended_; }
  // Takes the sound output, as showing or activating the window does.
  void speak();
  // Whether the sound output plays this window's camera.
  bool hasSound() const;
  bool muted() const { return muted_; }
  void setMuted(bool muted);
  void setVolume(int percent);  // 0...100

  // Reads the session, the view and the speaker again and updates the lines.
  void refresh();

protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  bool event(QEvent* event) override;

private:
  void begin(Where where);
  void relocateIfDown(const ConnectionState& state);
  void relocated(Where where);
  void end();
  void releaseSound();
  void applySound();
  void updateControls();

  const UUID camera_;
  const std::shared_ptr<TollyClock> clock_;
  AudioOutput* const sound_;
  const std::function<void(std::shared_ptr<CameraSession>)> retire_;
  const std::function<void(std::function<void(Where)>)> locate_;
  // Tells a late answer to locate whether the window is still there.
  const std::shared_ptr<int> alive_ = std::make_shared<int>(0);

  VideoSurfaceView* view_;
  QLabel* state_;
  QLabel* picture_;
  QLabel* soundLine_;
  QPushButton* mute_;
  QSlider* volume_;
  QTimer timer_;

  bool resolving_ = true;
  std::optional<std::string> unavailable_;
  std::shared_ptr<CameraSession> session_;
  std::optional<CameraEndpoint> endpoint_;  // Where session_ reads.
  bool relocating_ = false;  // Asked where to read, no answer yet.
  bool wasDown_ = false;     // The session was down at the last refresh.
  bool ended_ = false;
  bool muted_ = false;
  bool speakerFailed_ = false;  // The controls are off while it is.
  // Painted frames when the view was last cleared: more means a picture of
  // the current connection is showing.
  int paintedAtClear_ = 0;
  LiveStatus status_;
};

}  // namespace tolly
