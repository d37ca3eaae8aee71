#pragma once

extern "C" {
#include <libavutil/frame.h>
}

#include <cstdint>
#include <memory>

namespace tolly {

// A rational media time: value / timescale seconds; invalid when the stream
// gave no timestamp.
struct MediaTime {
  std::int64_t value = 0;
  std::int32_t timescale = 1;
  bool valid = false;

  double seconds() const { return valid && timescale > 0 ? double(value) / timescale : 0; }
};

// One decoded picture, always NV12 in CPU memory whichever decoder made it: a
// full-size luma plane (data[0], linesize[0]) and a half-size interleaved CbCr
// plane (data[1], linesize[1]). The frame's crop_* fields give its clean
// aperture. Copies share the pixels, which stay valid while any copy lives, so
// a view may hold a picture after the decoder has moved on.
struct VideoFrame {
  std::shared_ptr<const AVFrame> pixels;
  MediaTime pts;
  int width = 0;
  int height = 0;
};

// Wraps an NV12 frame; the shared pointer frees it (and so releases its
// buffers back to their pool) when the last copy goes.
inline std::shared_ptr<const AVFrame> sharePixels(AVFrame* frame) {
  return std::shared_ptr<const AVFrame>(frame, [](const AVFrame* f) {
    auto* owned = const_cast<AVFrame*>(f);
    av_frame_free(&owned);
  });
}

}  // namespace tolly
