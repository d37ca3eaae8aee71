#include "app/tray/LiveWindows.h"

#include "app/live/LiveWindow.h"
#include "app/tray/AppModel.h"
#include "core/audio/AudioOutput.h"
#include "core/media/CameraSession.h"
#include "server/TollyMacServer.h"

#include <asio/post.hpp>

#include <vector>

namespace tolly {

LiveWindows::LiveWindows(AppModel& model, std::function<AudioOutput*()> sound)
    : model_(model), soundSource_(std::move(sound)) {}

LiveWindows::~LiveWindows() {
  std::vector<QPointer<LiveWindow>> open;
  for (auto& [camera, window] : windows_) open.push_back(window);
  windows_.clear();
  for (auto& window : open) {
    if (!window) continue;
    window->disconnect(this);
    delete window.data();  // Hands its session to retire().
  }
  if (sound_) {
    AudioOutput* sound = sound_;
    asio::post(soundStrand_, [sound] { sound->stop(); });
  }
  workers_.join();
}

LiveWindow* LiveWindows::find(const UUID& camera) const {
  const auto it = windows_.find(camera);
  // A closed window lingers until its deferred deletion: it is not open.
  if (it == windows_.end() || !it->second || it->second->ended()) return nullptr;
  return it->second.data();
}

LiveWindow& LiveWindows::open(const UUID& camera, const std::string& name) {
  LiveWindow* window = find(camera);
  if (!window) {
    if (openCount() == 0 && soundSource_) {
      if (!sound_) sound_ = soundSource_();
      // Connecting to the sound server can take a while.
      AudioOutput* sound = sound_;
      asio::post(soundStrand_, [sound] {
        try {
          sound->start();
        } catch (const std::exception&) {
          // Published on its health, which the windows show.
        }
      });
    }
    TollyMacServer* server = model_.server();
    AppModel* model = &model_;
    window = new LiveWindow({.camera = camera,
                             .name = name,
                             .locate = [model, camera](auto answer) { model->watchEndpoint(camera, answer); },
                             .clock = server ? server->sharedClock() : nullptr,
                             .sound = sound_,
                             .retire = [this](std::shared_ptr<CameraSession> s) { retire(std::move(s)); }});
    window->setAttribute(Qt::WA_DeleteOnClose);
    windows_[camera] = window;
    connect(window, &QObject::destroyed, this, [this, camera] { gone(camera); });
  }
  window->show();
  window->raise();
  window->activateWindow();
  return *window;
}

int LiveWindows::openCount() const {
  int count = 0;
  for (const auto& [camera, window] : windows_) count += window && !window->ended() ? 1 : 0;
  return count;
}

void LiveWindows::closeAll() {
  std::vector<QPointer<LiveWindow>> open;
  for (auto& [camera, window] : windows_) open.push_back(window);
  for (auto& window : open) {
    if (window) window->close();
  }
}

void LiveWindows::retire(std::shared_ptr<CameraSession> session) {
  ++*stopping_;
  asio::post(workers_, [session = std::move(session), stopping = stopping_]() mutable {
    session->stop();
    session.reset();  // Its decoders go here too, off the Qt thread.
    --*stopping;
  });
}

void LiveWindows::gone(const UUID& camera) {
  // The entry may hold the camera's next window already.
  if (auto it = windows_.find(camera); it != windows_.end() && !it->second) windows_.erase(it);
  if (openCount() > 0 || !sound_) return;
  AudioOutput* sound = sound_;
  asio::post(soundStrand_, [sound] { sound->stop(); });
}

}  // namespace tolly
