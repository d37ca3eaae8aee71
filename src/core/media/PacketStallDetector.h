#pragma once

#include <optional>
#include <string>

namespace tolly {

// Notices one stream of a connection stopping while the other keeps flowing
// (a camera whose microphone died while its picture goes on). Only judges
// once both streams have been seen. A plain value used by one thread.
class PacketStallDetector {
public:
  struct Limits {
    double floor;
    double ceiling;
    double multiplier;
  };
  enum class Stream { audio, video };

  PacketStallDetector() = default;
  PacketStallDetector(Limits audio, Limits video) : audioLimits_(audio), videoLimits_(video) {}

  void packet(Stream stream, double at);
  // "audio stopped for N s while video flows" (or the reverse), else absent.
  std::optional<std::string> stalled(double now) const;
  double threshold(Stream stream) const;
  void reset();

private:
  struct Track {
    std::optional<double> last;
    double gapEstimate = 0;
  };
  const Track& track(Stream s) const { return s == Stream::audio ? audio_ : video_; }

  Limits audioLimits_{10, 30, 10};
  Limits videoLimits_{30, 120, 10};
  Track audio_;
  Track video_;
};

}  // namespace tolly
