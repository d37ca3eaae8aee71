#pragma once

// A scripted camera source for watcher tests: the test publishes connection
// states and audio health, delivers audio and checks what the watcher asked.
// Unlike a real source it repeats equal values, so the watcher's own rules
// for repeats are what the tests see. Single-threaded use.

#include "server/watch/CameraSource.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolly::test {

class FakeCameraSource final : public CameraSource {
public:
  FakeCameraSource(CameraConfig camera, std::optional<std::string> password)
      : camera(std::move(camera)), password(std::move(password)) {}

  void start() override { starts += 1; }
  void stop() override {
    stopped = true;
    states.finish();
    audio.finish();
  }
  void networkBecameAvailable() override { networkHints += 1; }
  Subscription<ConnectionState> state() override { return states.subscribe(); }
  Subscription<AudioHealth> audioHealth() override { return audio.subscribe(); }
  void setOnAudio(OnAudio fn) override { onAudio = std::move(fn); }
  std::optional<double> lastFrameAt() const override { return frameAt; }

  // A chunk completed at `hostTime`, as the audio thread would hand it over.
  void deliverAudio(double hostTime) {
    AudioChunk chunk;
    chunk.samples.assign(800, 0.01f);
    chunk.hostTime = hostTime;
    if (onAudio) onAudio(chunk);
  }

  static constexpr auto neverSame = [](const auto&, const auto&) { return false; };

  const CameraConfig camera;
  const std::optional<std::string> password;
  Broadcast<ConnectionState> states{ConnectionState{}, 64, neverSame};
  Broadcast<AudioHealth> audio{AudioHealth{}, 64, neverSame};
  OnAudio onAudio;
  std::optional<double> frameAt;
  int starts = 0;
  int networkHints = 0;
  bool stopped = false;
};

// The factory handed to watchers; keeps every source it made.
class FakeCameraSources {
public:
  CameraSourceFactory factory() {
    return [this](const CameraConfig& camera, const std::optional<std::string>& password) {
      made.push_back(std::make_shared<FakeCameraSource>(camera, password));
      return made.back();
    };
  }

  FakeCameraSource& latest() { return *made.back(); }
  int count() const { return static_cast<int>(made.size()); }

  std::vector<std::shared_ptr<FakeCameraSource>> made;
};

}  // namespace tolly::test
