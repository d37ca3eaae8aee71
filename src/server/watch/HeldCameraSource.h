#pragma once

#include "core/model/Broadcast.h"
#include "server/watch/CameraSource.h"

#include <mutex>
#include <string>

namespace tolly {

// Stands in for a camera that must not be opened: its password could not be
// read (opening it with the user name alone would earn a "wrong password"
// and, on some cameras, a locked account), or there is no camera engine.
// Once started it reports retrying with its reason and never delivers audio;
// the supervisor replaces it when what held it changes. Any thread.
class HeldCameraSource final : public CameraSource {
public:
  HeldCameraSource(std::string reason, double retryIn)
      : reason_(std::move(reason)), retryIn_(retryIn) {}

  void start() override;
  void stop() override;
  void networkBecameAvailable() override {}
  Subscription<ConnectionState> state() override { return state_.subscribe(); }
  Subscription<AudioHealth> audioHealth() override { return audio_.subscribe(); }
  void setOnAudio(OnAudio onAudio) override;
  std::optional<double> lastFrameAt() const override { return std::nullopt; }

private:
  const std::string reason_;
  const double retryIn_;
  Broadcast<ConnectionState> state_{ConnectionState{}};
  Broadcast<AudioHealth> audio_{AudioHealth{}};
  std::mutex mutex_;  // Guards onAudio_, kept only to honour the interface.
  OnAudio onAudio_;
};

}  // namespace tolly
