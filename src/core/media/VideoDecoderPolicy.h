#pragma once

namespace tolly {

// How the video decoder decodes, and when it gives up on a decoder and builds
// a new one.
struct VideoDecoderPolicy {
  int maxConsecutiveErrors = 8;  // decode errors in a row
  double stuckAfter = 4;         // seconds without a picture while packets flow...
  int stuckMinPackets = 20;      // ...and at least this many packets since the last one
  // Try the VAAPI device first; false decodes in software only.
  bool tryHardware = true;
  // Software decoder threads. One adds no frame of delay to a live picture and
  // decodes a camera's 1080p stream well within one core.
  int softwareThreads = 1;

  bool operator==(const VideoDecoderPolicy&) const = default;
};

}  // namespace tolly
