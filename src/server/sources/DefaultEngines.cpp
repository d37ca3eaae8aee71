/*
 * Builds the watcher's factories as closures that copy the shared clock, executors and settings,
 * so each call makes a fresh engine object for one camera.
 */
#include "server/sources/DefaultEngines.h"

#include "server/sources/TollyCoreCameraSource.h"
#include "server/sources/TollyCoreCryDetector.h"

namespace tolly {

CameraSourceFactory DefaultEngines::sourceFactory(std::shared_ptr<TollyClock> clock,
                                                  asio::any_io_executor events,
                                                  asio::any_io_executor blocking) {
  // Everything is captured by value: every source made by this factory shares the one clock and
  // the same two executors.
  return [clock, events, blocking](
             const CameraConfig& camera,
             const std::optional<std::string>& password) -> std::shared_ptr<CameraSource> {
    return std::make_shared<TollyCoreCameraSource>(camera, password, clock, events, blocking);
  };
}

CryDetectorFactory DefaultEngines::detectorFactory(SoundClassifierFactory classifiers,
                                                   std::shared_ptr<TollyClock> clock,
                                                   asio::any_io_executor analysis,
                                                   std::shared_ptr<DetectorSettings> settings,
                                                   FlightRecorder& flight) {
  // `flight` is captured by reference, so the FlightRecorder must outlive this factory and every
  // detector it makes.
  return [classifiers, clock, analysis, settings,
          &flight](const CameraConfig& camera) -> std::shared_ptr<CryDetecting> {
    return std::make_shared<TollyCoreCryDetector>(camera.id, classifiers, clock, analysis, settings,
                                                  flight);
  };
}

}  // namespace tolly
