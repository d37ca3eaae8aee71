/*
 * Adapts the engine's CryDetector to the watcher's CryDetecting interface. It creates the detector
 * with normal sensitivity and a log sink that tags each line with the camera id. It keeps the
 * detector's voice switch in step with the shared settings on every fed chunk.
 */
#include "server/sources/TollyCoreCryDetector.h"

#include "core/diagnostics/FlightRecorder.h"

namespace tolly {
namespace {

// Default options except for sensitivity.
CryDetectorOptions normalSensitivity() {
  CryDetectorOptions options;
  options.sensitivity = Sensitivity::normal;
  return options;
}

}  // namespace

TollyCoreCryDetector::TollyCoreCryDetector(UUID cameraID, SoundClassifierFactory classifiers,
                                           std::shared_ptr<TollyClock> clock,
                                           asio::any_io_executor analysis,
                                           std::shared_ptr<DetectorSettings> settings,
                                           FlightRecorder& flight)
    : settings_(std::move(settings)),
      detector_(CryDetector::create(
          std::move(classifiers), std::move(clock), std::move(analysis),
          [cameraID, &flight](std::string line) { flight.log(line, cameraID); },
          normalSensitivity())) {
  // Applied once here, so the detector matches the setting before its first chunk.
  detector_->setVoiceEnabled(settings_->voiceOpensEpisode());
}

void TollyCoreCryDetector::feed(const AudioChunk& chunk) {
  // Read at every chunk, so a change of the preference reaches every camera
  // with its next audio.
  const bool voice = settings_->voiceOpensEpisode();
  // Set only on a change, not on every chunk.
  if (voice != detector_->voiceEnabled()) detector_->setVoiceEnabled(voice);
  detector_->feed(chunk);
}

}  // namespace tolly
