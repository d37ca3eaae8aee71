/*
 * Tracks each stream's last packet time and a slowly decaying worst gap between packets. It turns
 * that gap into a clamped silence limit per stream and reports when exactly one stream outlasts
 * its limit.
 */
#include "core/media/PacketStallDetector.h"

#include <algorithm>
#include <cmath>

namespace tolly {

// The first packet of a stream only records its time; a timestamp earlier than the last one counts
// as a zero gap.
void PacketStallDetector::packet(Stream stream, double at) {
  Track& t = stream == Stream::audio ? audio_ : video_;
  if (t.last) {
    const double gap = std::max(at - *t.last, 0.0);
    // Jumps to a larger gap at once, forgets it slowly.
    t.gapEstimate = std::max(gap, t.gapEstimate * 0.995);
  }
  t.last = at;
}

// Ten times the gap estimate, clamped: with the audio defaults a 2 s estimate gives 20 s, 0.5 s
// gives the 10 s floor, and 5 s gives the 30 s ceiling.
double PacketStallDetector::threshold(Stream stream) const {
  const Limits& l = stream == Stream::audio ? audioLimits_ : videoLimits_;
  return std::min(std::max(l.floor, l.multiplier * track(stream).gapEstimate), l.ceiling);
}

// Both streams silent, both flowing, or either exactly at its limit yields nothing; reported
// seconds are truncated.
std::optional<std::string> PacketStallDetector::stalled(double now) const {
  if (!audio_.last || !video_.last) return std::nullopt;
  const double audioSilence = now - *audio_.last;
  const double videoSilence = now - *video_.last;
  const double audioLimit = threshold(Stream::audio);
  const double videoLimit = threshold(Stream::video);
  auto seconds = [](double s) { return std::to_string(static_cast<long long>(std::trunc(s))); };
  if (audioSilence > audioLimit && videoSilence < videoLimit) {
    return "audio stopped for " + seconds(audioSilence) + " s while video flows";
  }
  if (audioSilence < audioLimit && videoSilence > videoLimit) {
    return "video stopped for " + seconds(videoSilence) + " s while audio flows";
  }
  return std::nullopt;
}

void PacketStallDetector::reset() {
  audio_ = {};
  video_ = {};
}

}  // namespace tolly
