#pragma once

#include "core/model/UUID.h"

#include <QObject>

#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tolly {

class AppModel;
class AudioOutput;
class CameraSession;
class LiveWindow;

// The tray's live windows: at most one per camera; opening a camera again
// raises the window it has. When the window playing the sound closes, the
// most recently opened window still open takes it over. Sessions of closed windows stop on a worker
// thread of this object, never on the Qt thread, and the sound output runs
// while any window is open (its start and stop run on that worker too,
// in order).
//
// Qt thread only. The destructor closes every window and waits for their
// sessions to end.
class LiveWindows : public QObject {
  Q_OBJECT
public:
  // `sound` gives the sound output when a window first needs it; empty: the
  // windows have no sound.
  LiveWindows(AppModel& model, std::function<AudioOutput*()> sound);
  ~LiveWindows() override;
  LiveWindows(const LiveWindows&) = delete;
  LiveWindows& operator=(const LiveWindows&) = delete;

  // Shows the camera's window, making it if there is none, and raises it.
  LiveWindow& open(const UUID& camera, const std::string& name);
  LiveWindow* find(const UUID& camera) const;
  // Closes every window (the tray is quitting).
  void closeAll();
  // Sessions of closed windows whose stop has not ended yet. Any thread.
  int stopping() const { return stopping_->load(); }

private:
  void retire(std::shared_ptr<CameraSession> session);
  void gone(const UUID& camera, const QObject* window);
  void handOverSound();
  int openCount() const;

  AppModel& model_;
  const std::function<AudioOutput*()> soundSource_;
  AudioOutput* sound_ = nullptr;  // Asked for at the first window.
  // Entries leave when their window is destroyed (QWidget's destroyed
  // signal, by when the LiveWindow part is gone: compared, never used).
  std::map<UUID, LiveWindow*> windows_;
  std::vector<UUID> opened_;  // Cameras of windows_, oldest opened first.
  asio::thread_pool workers_{2};
  // Orders the sound output's start and stop on the workers.
  asio::strand<asio::thread_pool::executor_type> soundStrand_{workers_.get_executor()};
  const std::shared_ptr<std::atomic<int>> stopping_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace tolly
