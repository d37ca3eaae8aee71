#pragma once

#include "core/audio/AudioHealth.h"
#include "core/media/ConnectionState.h"
#include "core/model/AudioChunk.h"
#include "core/model/Broadcast.h"
#include "core/model/CameraConfig.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tolly {

// One camera's stream as a CameraWatcher sees it. The watcher calls every
// member from its strand; only the audio callback runs elsewhere.
class CameraSource {
public:
  using OnAudio = std::function<void(const AudioChunk&)>;

  virtual ~CameraSource() = default;

  // Begins connecting; returns at once.
  virtual void start() = 0;
  // Ends all activity and returns at once, without blocking on the camera:
  // no audio callback starts afterwards and both streams end.
  virtual void stop() = 0;
  // The network is back: retry now instead of waiting out a back-off.
  virtual void networkBecameAvailable() = 0;

  // Each call is a new listener: the latest value first, then every change;
  // it ends when the source stops.
  virtual Subscription<ConnectionState> state() = 0;
  virtual Subscription<AudioHealth> audioHealth() = 0;

  // Called for every decoded chunk on the source's audio thread; must not
  // block. Empty clears it.
  virtual void setOnAudio(OnAudio onAudio) = 0;

  // Clock time of the newest media received, if the source can tell.
  virtual std::optional<double> lastFrameAt() const = 0;
};

// Makes the source for a camera and its password (absent when unknown).
using CameraSourceFactory = std::function<std::shared_ptr<CameraSource>(
    const CameraConfig& camera, const std::optional<std::string>& password)>;

}  // namespace tolly
