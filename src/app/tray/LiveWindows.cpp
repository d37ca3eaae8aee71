#include "app/tray/LiveWindows.h"

#include "app/live/LiveWindow.h"
#include "app/tray/AppModel.h"
#include "core/audio/AudioOutput.h"
#include "core/media/CameraSession.h"
#include "server/TollyMacServer.h"

#include <asio/post.hpp>

#include <utility>

namespace tolly {

LiveWindows::LiveWindows(AppModel& model, std::function<AudioOutput*()> sound)
    : model_(model), soundSource_(std::move(sound)) {}

LiveWindows::~LiveWindows() {
  const auto windows = std::exchange(windows_, {});
  for (const auto& [camera, window] : windows) {
    window->disconnect(this);
    delete window;  // Hands its session to retire().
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
  if (it == windows_.end() || it->second->ended()) return nullptr;
  return it->second;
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
    std::erase(opened_, camera);
    opened_.push_back(camera);
    connect(window, &QObject::destroyed, this, [this, camera](QObject* gone) { this->gone(camera, gone); });
  }
  window->show();
  window->raise();
  window->activateWindow();
  return *window;
}

int LiveWindows::openCount() const {
  int count = 0;
  for (const auto& [camera, window] : windows_) count += window->ended() ? 0 : 1;
  return count;
}

void LiveWindows::closeAll() {
  // close() only defers the deletion, so the map stays as it is meanwhile.
  for (const auto& [camera, window] : windows_) window->close();
}

void LiveWindows::retire(std::shared_ptr<CameraSession> session) {
  ++*stopping_;
  asio::post(workers_, [session = std::move(session), stopping = stopping_]() mutable {
    session->stop();
    session.reset();  // Its decoders go here too, off the Qt thread.
    --*stopping;
  });
}

void LiveWindows::handOverSound() {
  for (const auto& [camera, window] : windows_)
    if (window->hasSound()) return;
  for (auto it = opened_.rbegin(); it != opened_.rend(); ++it) {
    if (LiveWindow* window = find(*it)) {
      window->speak();
      return;
    }
  }
}

void LiveWindows::gone(const UUID& camera, const QObject* window) {
  // The entry may hold the camera's next window already.
  if (auto it = windows_.find(camera); it != windows_.end() && it->second == window) {
    windows_.erase(it);
    std::erase(opened_, camera);
  }
  if (!sound_) return;
  if (openCount() > 0) {
    handOverSound();
    return;
  }
  AudioOutput* sound = sound_;
  asio::post(soundStrand_, [sound] { sound->stop(); });
}

}  // namespace tolly
