#pragma once

#include "server/watch/CameraSource.h"

#include <mutex>

namespace tolly {

// Stands in for a camera when the camera engine is not part of the build:
// once started it reports retrying in 60 s with a reason saying so, and never
// delivers audio. Any thread.
class UnavailableCameraSource final : public CameraSource {
public:
  static constexpr const char* reason = "Camera engine not in this build";
  static constexpr double retryIn = 60;

  void start() override;
  void stop() override;
  void networkBecameAvailable() override {}
  Subscription<ConnectionState> state() override { return state_.subscribe(); }
  Subscription<AudioHealth> audioHealth() override { return audio_.subscribe(); }
  void setOnAudio(OnAudio onAudio) override;
  std::optional<double> lastFrameAt() const override { return std::nullopt; }

private:
  Broadcast<ConnectionState> state_{ConnectionState{}};
  Broadcast<AudioHealth> audio_{AudioHealth{}};
  std::mutex mutex_;  // Guards onAudio_, kept only to honour the interface.
  OnAudio onAudio_;
};

}  // namespace tolly
