#pragma once

#include "core/media/CameraSession.h"
#include "core/model/TollyClock.h"
#include "server/watch/CameraSource.h"

#include <asio/any_io_executor.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tolly {

// A camera watched through the engine's CameraSession (audio only, never
// video).
//
// The session's stop joins its threads, so stop() hands the session to
// `blocking` to wind down there and returns at once; the session ends there
// too. The session's state and audio health are relayed through this
// source's own broadcasts (a small forwarding task each on `events`), so that
// stop() ends both streams at once and nothing reported while the session
// winds down reaches a listener. Likewise the session takes its audio
// callback when it starts, so the callback goes through a gate that
// setOnAudio() and stop() close at once.
//
// start(), stop(), networkBecameAvailable(), the streams and lastFrameAt():
// one caller at a time (the watcher's strand). setOnAudio(): any thread.
class TollyCoreCameraSource final : public CameraSource {
public:
  TollyCoreCameraSource(const CameraConfig& camera, const std::optional<std::string>& password,
                        std::shared_ptr<TollyClock> clock, asio::any_io_executor events,
                        asio::any_io_executor blocking);
  ~TollyCoreCameraSource() override;  // stop().

  void start() override;
  void stop() override;
  void networkBecameAvailable() override;
  Subscription<ConnectionState> state() override { return relay_->state.subscribe(); }
  Subscription<AudioHealth> audioHealth() override { return relay_->audio.subscribe(); }
  void setOnAudio(OnAudio onAudio) override;
  // The later of the newest frame and the newest audio; absent once stopped.
  std::optional<double> lastFrameAt() const override;

private:
  struct Relay {
    Broadcast<ConnectionState> state{ConnectionState{}};
    Broadcast<AudioHealth> audio{AudioHealth{}};
  };
  // Shared with the audio thread.
  struct AudioGate {
    std::mutex mutex;  // Guards `deliver`; never held while it runs.
    std::shared_ptr<const OnAudio> deliver;
  };

  const std::shared_ptr<Relay> relay_ = std::make_shared<Relay>();
  const std::shared_ptr<AudioGate> gate_ = std::make_shared<AudioGate>();
  const asio::any_io_executor blocking_;
  std::shared_ptr<CameraSession> session_;  // Null once stopped.
};

}  // namespace tolly
