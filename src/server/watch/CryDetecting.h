#pragma once

#include "core/detection/CryState.h"
#include "core/detection/DetectorHealth.h"
#include "core/detection/EpisodeCause.h"
#include "core/model/AudioChunk.h"
#include "core/model/Broadcast.h"
#include "core/model/CameraConfig.h"

#include <functional>
#include <memory>
#include <optional>

namespace tolly {

// A cry detector as a CameraWatcher sees it. feed() runs on the source's
// audio thread; everything else is called from the watcher's strand.
class CryDetecting {
public:
  virtual ~CryDetecting() = default;

  // Queues one chunk for analysis; returns at once.
  virtual void feed(const AudioChunk& chunk) = 0;

  // Latest value first, then every change: an episode's start, refreshes and
  // end, with its cause, each once.
  virtual Subscription<CryState> cry() = 0;
  virtual Subscription<DetectorHealth> health() = 0;

  // Clock time of the newest classifier result.
  virtual std::optional<double> lastClassificationAt() const = 0;
  // An episode is open now.
  virtual bool isCrying() const = 0;
  // Forgets the current episode state.
  virtual void reset() = 0;
};

// Makes a detector for a camera; every camera gets its own.
using CryDetectorFactory = std::function<std::shared_ptr<CryDetecting>(const CameraConfig& camera)>;

}  // namespace tolly
