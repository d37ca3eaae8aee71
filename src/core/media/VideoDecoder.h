#pragma once

#include "core/media/AudioDecoder.h"
#include "core/media/VideoDecoderPolicy.h"
#include "core/media/VideoFrame.h"
#include "core/model/TollyClock.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libswscale/swscale.h>
}

#include <functional>
#include <optional>
#include <string>

namespace tolly {

// Turns a camera's compressed video into NV12 pictures in CPU memory. Prefers
// the VAAPI device (default render node), whose surfaces are copied down into
// frames of our own, and falls back to FFmpeg's software decoder, whose
// pictures are converted into recycled NV12 buffers. It watches itself: a run
// of errors, or packets flowing without pictures, rebuilds the decoder; a
// hardware decoder that has to be rebuilt twice for one stream gives way to
// software until the next configure().
//
// One thread: the camera session's video thread (close() also from the
// stopping thread once that thread has ended). onFrame runs synchronously
// inside decode().
class VideoDecoder {
public:
  enum class Path { hardware, software, none };
  static const char* pathName(Path path);  // "hardware", "software", "none"

  struct Stats {
    int packetsIn = 0;  // counted since creation, across closes and rebuilds
    int framesOut = 0;
    int errors = 0;
    int rebuilds = 0;
    Path path = Path::none;

    bool operator==(const Stats&) const = default;
  };

  VideoDecoder(VideoDecoderPolicy policy, const TollyClock& clock,
               std::function<void(const VideoFrame&)> onFrame);
  ~VideoDecoder();
  VideoDecoder(const VideoDecoder&) = delete;
  VideoDecoder& operator=(const VideoDecoder&) = delete;

  // Keeps a copy of the stream's parameters and time base (a non-positive
  // denominator counts as 1/90000) and opens a decoder for them. Throws
  // DecoderError.
  void configure(const AVCodecParameters* parameters, AVRational timeBase);
  // Opens a decoder for the kept parameters. Throws DecoderError.
  void open();
  // Decodes one packet, handing each picture to onFrame. Packets before the
  // first key frame after an open are ignored. Does nothing while closed.
  void decode(const AVPacket* packet);
  // Frees the decoder, its device and the conversion; keeps the parameters
  // and the statistics. Frames already handed on stay valid.
  void close();

  bool isConfigured() const { return ctx_ != nullptr; }
  const Stats& stats() const { return stats_; }
  const VideoDecoderPolicy& policy() const { return policy_; }

  // Open codec contexts in the process (a leak diagnostic).
  static int liveContexts();

private:
  struct SoftwareKey {
    int format = -1;
    int width = 0;
    int height = 0;
    bool operator==(const SoftwareKey&) const = default;
  };

  AVCodecContext* makeContext(const AVCodec* codec, bool hardware);
  std::optional<VideoFrame> makeFrame(const AVFrame* picture);
  AVFrame* download(const AVFrame* surface);
  AVFrame* toNV12(const AVFrame* picture);
  AVFrame* poolFrame(int width, int height);
  void noteError(const std::string& message);
  void rebuild(const std::string& reason);

  // Constant after construction.
  const VideoDecoderPolicy policy_;
  const TollyClock& clock_;
  const std::function<void(const VideoFrame&)> onFrame_;

  // Video thread only (or the stopping thread after it has ended).
  AVCodecContext* ctx_ = nullptr;
  AVBufferRef* hwDevice_ = nullptr;  // The VAAPI device while the hardware path is open.
  AVFrame* frame_ = nullptr;
  AVCodecParameters* params_ = nullptr;  // Kept across rebuilds.
  AVRational timeBase_{1, 90000};
  SwsContext* sws_ = nullptr;
  AVBufferPool* pool_ = nullptr;  // NV12 buffers of poolWidth_ x poolHeight_.
  int poolWidth_ = 0;
  int poolHeight_ = 0;
  SoftwareKey swKey_;
  int consecutiveErrors_ = 0;
  int packetsSinceFrame_ = 0;
  double lastProgressAt_ = 0;
  bool waitingForKeyframe_ = true;
  bool hardwareRebuilt_ = false;  // The hardware path was rebuilt once for this stream.
  bool avoidHardware_ = false;    // ...and then again: software until configure().
  Stats stats_;
};

}  // namespace tolly
