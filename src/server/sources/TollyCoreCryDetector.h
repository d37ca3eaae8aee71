#pragma once

#include "core/detection/CryDetector.h"
#include "core/diagnostics/FlightRecorder.h"
#include "core/model/UUID.h"
#include "server/watch/CryDetecting.h"
#include "server/watch/DetectorSettings.h"

#include <asio/any_io_executor.hpp>

#include <memory>

namespace tolly {

// A cry detector for one camera over the engine's CryDetector, with normal
// sensitivity. It follows the server's "voice opens an episode" switch at
// every chunk it is fed, and its log lines go to `flight` (which must outlive
// it) under the camera's id. feed(): the audio thread; the rest: any thread.
class TollyCoreCryDetector final : public CryDetecting {
public:
  // `analysis` runs the detector's analysis and watchdog queues: give it
  // threads that may be kept busy by inference.
  TollyCoreCryDetector(UUID cameraID, SoundClassifierFactory classifiers,
                       std::shared_ptr<TollyClock> clock, asio::any_io_executor analysis,
                       std::shared_ptr<DetectorSettings> settings, FlightRecorder& flight);

  void feed(const AudioChunk& chunk) override;
  Subscription<CryState> cry() override { return detector_->cry(); }
  Subscription<DetectorHealth> health() override { return detector_->health(); }
  std::optional<double> lastClassificationAt() const override { return detector_->lastClassificationAt(); }
  bool isCrying() const override { return detector_->isCrying(); }
  void reset() override { detector_->reset(); }

  const CryDetector& engine() const { return *detector_; }

private:
  // Constant after construction.
  const std::shared_ptr<DetectorSettings> settings_;
  const std::shared_ptr<CryDetector> detector_;
};

}  // namespace tolly
