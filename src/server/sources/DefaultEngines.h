#pragma once

#include "core/detection/SoundClassifierFactory.h"
#include "core/diagnostics/FlightRecorder.h"
#include "core/model/TollyClock.h"
#include "server/watch/CameraSource.h"
#include "server/watch/CryDetecting.h"
#include "server/watch/DetectorSettings.h"

#include <asio/any_io_executor.hpp>

#include <memory>

namespace tolly {

// The factories that put the camera engine and the cry detector behind the
// watcher's interfaces.
struct DefaultEngines {
  // The camera engine is part of this build.
  static constexpr bool available = true;

  // A TollyCoreCameraSource per call. `events` relays the sessions' streams
  // (light work, e.g. the event loop); `blocking` winds stopped sessions down
  // (their stop joins threads), so joining it waits for every camera to end.
  static CameraSourceFactory sourceFactory(std::shared_ptr<TollyClock> clock,
                                           asio::any_io_executor events,
                                           asio::any_io_executor blocking);

  // A TollyCoreCryDetector per call (one per camera), with classifiers from
  // `classifiers` (SoundClassifierFactory::unavailable(reason) when there is
  // no model: every detector then reports itself stalled), its analysis on
  // `analysis`, the talking switch `settings` and its log lines in `flight`.
  static CryDetectorFactory detectorFactory(SoundClassifierFactory classifiers,
                                            std::shared_ptr<TollyClock> clock,
                                            asio::any_io_executor analysis,
                                            std::shared_ptr<DetectorSettings> settings,
                                            FlightRecorder& flight);
};

}  // namespace tolly
