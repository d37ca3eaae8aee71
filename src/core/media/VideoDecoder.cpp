#include "core/media/VideoDecoder.h"

#include "core/media/MediaLog.h"

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/hwcontext.h>
#include <libavutil/pixdesc.h>
}

#include <atomic>

namespace tolly {
namespace {

std::atomic<int> openContexts{0};

constexpr int kRowAlign = 64;  // NV12 rows start on a cache line and suit SIMD stores.

AVPixelFormat preferVAAPI(AVCodecContext*, const AVPixelFormat* offered) {
  for (const AVPixelFormat* f = offered; *f != AV_PIX_FMT_NONE; ++f) {
    if (*f == AV_PIX_FMT_VAAPI) return *f;
  }
  return offered[0];
}

// The deprecated full-range formats become their plain twin with the range
// given to the scaler, which otherwise warns on every rebuild.
AVPixelFormat plainFormat(AVPixelFormat format, bool& fullRange) {
  switch (format) {
    case AV_PIX_FMT_YUVJ420P: fullRange = true; return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P: fullRange = true; return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P: fullRange = true; return AV_PIX_FMT_YUV444P;
    case AV_PIX_FMT_YUVJ440P: fullRange = true; return AV_PIX_FMT_YUV440P;
    default: return format;
  }
}

}  // namespace

int VideoDecoder::liveContexts() { return openContexts.load(); }

const char* VideoDecoder::pathName(Path path) {
  switch (path) {
    case Path::hardware: return "hardware";
    case Path::software: return "software";
    case Path::none: return "none";
  }
  return "none";
}

VideoDecoder::VideoDecoder(VideoDecoderPolicy policy, const TollyClock& clock,
                           std::function<void(const VideoFrame&)> onFrame)
    : policy_(policy), clock_(clock), onFrame_(std::move(onFrame)) {}

VideoDecoder::~VideoDecoder() {
  close();
  avcodec_parameters_free(&params_);
}

void VideoDecoder::close() {
  av_frame_free(&frame_);
  if (ctx_) {
    avcodec_free_context(&ctx_);
    --openContexts;
  }
  av_buffer_unref(&hwDevice_);
  sws_freeContext(sws_);
  sws_ = nullptr;
  // Buffers still held by frames handed on keep the pool's memory until they
  // come back; the pool then frees itself.
  av_buffer_pool_uninit(&pool_);
  poolWidth_ = poolHeight_ = 0;
  swKey_ = SoftwareKey{};
}

void VideoDecoder::configure(const AVCodecParameters* parameters, AVRational timeBase) {
  close();
  if (!params_) params_ = avcodec_parameters_alloc();
  if (!params_ || avcodec_parameters_copy(params_, parameters) < 0) {
    throw DecoderError::openFailed("video params");
  }
  timeBase_ = timeBase.den > 0 ? timeBase : AVRational{1, 90000};
  // A new stream gets a fresh chance on the hardware.
  hardwareRebuilt_ = false;
  avoidHardware_ = false;
  open();
}

AVCodecContext* VideoDecoder::makeContext(const AVCodec* codec, bool hardware) {
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  if (!ctx) return nullptr;
  AVBufferRef* device = nullptr;
  bool ok = avcodec_parameters_to_context(ctx, params_) >= 0;
  ctx->pkt_timebase = timeBase_;
  if (ok && hardware) {
    // The render node only: a desktop's X display would be tried first and,
    // on a machine whose X server has no VA driver, fail before the node is.
    AVDictionary* options = nullptr;
    av_dict_set(&options, "connection_type", "drm", 0);
    ok = av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, nullptr, options, 0) >= 0;
    av_dict_free(&options);
    if (ok) {
      ctx->hw_device_ctx = av_buffer_ref(device);
      ctx->get_format = preferVAAPI;
      ok = ctx->hw_device_ctx != nullptr;
    }
  } else if (ok) {
    ctx->thread_count = policy_.softwareThreads;
    ctx->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
  }
  if (!ok || avcodec_open2(ctx, codec, nullptr) < 0) {
    avcodec_free_context(&ctx);
    av_buffer_unref(&device);
    return nullptr;
  }
  hwDevice_ = device;
  return ctx;
}

void VideoDecoder::open() {
  if (!params_) throw DecoderError::openFailed("video");
  const std::string name = avcodec_get_name(params_->codec_id);
  const AVCodec* codec = avcodec_find_decoder(params_->codec_id);
  if (!codec) throw DecoderError::unsupported(name);
  AVCodecContext* ctx = nullptr;
  if (policy_.tryHardware && !avoidHardware_) ctx = makeContext(codec, true);
  if (ctx) {
    stats_.path = Path::hardware;
  } else {
    ctx = makeContext(codec, false);
    if (!ctx) throw DecoderError::openFailed(name);
    stats_.path = Path::software;
    mediaLog::log("video: " + name + " hardware decode unavailable, using software");
  }
  frame_ = av_frame_alloc();
  if (!frame_) {
    avcodec_free_context(&ctx);
    av_buffer_unref(&hwDevice_);
    throw DecoderError::openFailed(name);
  }
  ctx_ = ctx;
  ++openContexts;
  consecutiveErrors_ = 0;
  packetsSinceFrame_ = 0;
  lastProgressAt_ = clock_.now();
  waitingForKeyframe_ = true;
}

void VideoDecoder::decode(const AVPacket* packet) {
  if (!ctx_ || !frame_) return;
  if (waitingForKeyframe_) {
    // A decoder started mid-picture-group shows smeared references until the
    // next key frame; better no picture than a wrong one.
    if (!(packet->flags & AV_PKT_FLAG_KEY)) return;
    waitingForKeyframe_ = false;
  }
  ++stats_.packetsIn;
  ++packetsSinceFrame_;
  int rc = avcodec_send_packet(ctx_, packet);
  if (rc < 0 && rc != AVERROR(EAGAIN)) {
    noteError("send " + std::to_string(rc));
  } else {
    for (;;) {
      rc = avcodec_receive_frame(ctx_, frame_);
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
      if (rc < 0) {
        noteError("receive " + std::to_string(rc));
        break;
      }
      std::optional<VideoFrame> made = makeFrame(frame_);
      av_frame_unref(frame_);
      if (!made) continue;
      // Reset only once a picture is out: a hardware surface that cannot be
      // copied down is an error too, and must be able to reach the limit.
      consecutiveErrors_ = 0;
      ++stats_.framesOut;
      packetsSinceFrame_ = 0;
      lastProgressAt_ = clock_.now();
      onFrame_(*made);
    }
  }
  const double now = clock_.now();
  if (consecutiveErrors_ >= policy_.maxConsecutiveErrors) {
    rebuild(std::to_string(consecutiveErrors_) + " decode errors in a row");
  } else if (packetsSinceFrame_ >= policy_.stuckMinPackets &&
             now - lastProgressAt_ >= policy_.stuckAfter) {
    rebuild("no frames for " + std::to_string(static_cast<long long>(now - lastProgressAt_)) +
            " s while " + std::to_string(packetsSinceFrame_) + " packets flowed");
  }
}

void VideoDecoder::noteError(const std::string& message) {
  ++consecutiveErrors_;
  ++stats_.errors;
  if (stats_.errors == 1 || stats_.errors % 100 == 0) {
    mediaLog::log("video: decode error " + message + " (total " + std::to_string(stats_.errors) +
                  ")");
  }
}

void VideoDecoder::rebuild(const std::string& reason) {
  if (!params_) return;
  mediaLog::log("video: rebuilding decoder: " + reason);
  // A hardware decoder that fails again after one rebuild will keep failing
  // (a profile the driver cannot do, a wedged device): stop trying it.
  if (hwDevice_) {
    if (hardwareRebuilt_) avoidHardware_ = true;
    hardwareRebuilt_ = true;
  }
  close();
  ++stats_.rebuilds;
  try {
    open();
  } catch (const DecoderError& error) {
    mediaLog::log(std::string("video: rebuild failed: ") + error.what());
  }
}

std::optional<VideoFrame> VideoDecoder::makeFrame(const AVFrame* picture) {
  AVFrame* nv12 = nullptr;
  if (picture->format == AV_PIX_FMT_VAAPI) {
    nv12 = download(picture);
    if (!nv12) return std::nullopt;
    stats_.path = Path::hardware;
  } else {
    nv12 = toNV12(picture);
    if (!nv12) return std::nullopt;
    stats_.path = Path::software;
  }
  VideoFrame out;
  out.width = picture->width;
  out.height = picture->height;
  const std::int64_t ts =
      picture->best_effort_timestamp != AV_NOPTS_VALUE ? picture->best_effort_timestamp : picture->pts;
  if (ts != AV_NOPTS_VALUE) {
    out.pts = MediaTime{ts * timeBase_.num, timeBase_.den, true};
  }
  out.pixels = sharePixels(nv12);
  return out;
}

AVFrame* VideoDecoder::poolFrame(int width, int height) {
  const int stride = FFALIGN(width, kRowAlign);
  const int lumaSize = stride * height;
  if (!pool_ || width != poolWidth_ || height != poolHeight_) {
    av_buffer_pool_uninit(&pool_);
    // Room for the luma plane, the half-height CbCr plane and a row of slack
    // for vector code that reads or writes past the last pixel.
    pool_ = av_buffer_pool_init(
        static_cast<std::size_t>(lumaSize + stride * ((height + 1) / 2) + kRowAlign), nullptr);
    if (!pool_) return nullptr;
    poolWidth_ = width;
    poolHeight_ = height;
  }
  AVFrame* frame = av_frame_alloc();
  if (!frame) return nullptr;
  frame->buf[0] = av_buffer_pool_get(pool_);
  if (!frame->buf[0]) {
    av_frame_free(&frame);
    return nullptr;
  }
  frame->format = AV_PIX_FMT_NV12;
  frame->width = width;
  frame->height = height;
  frame->data[0] = frame->buf[0]->data;
  frame->data[1] = frame->buf[0]->data + lumaSize;
  frame->linesize[0] = frame->linesize[1] = stride;
  return frame;
}

AVFrame* VideoDecoder::download(const AVFrame* surface) {
  // Copied into a buffer of our own: the surface goes back to the decoder's
  // pool as soon as we let go, while a view may hold the picture much longer.
  AVFrame* nv12 = poolFrame(surface->width, surface->height);
  int rc = nv12 ? av_hwframe_transfer_data(nv12, surface, 0) : AVERROR(ENOMEM);
  if (rc >= 0) {
    nv12->crop_top = surface->crop_top;
    nv12->crop_left = surface->crop_left;
    return nv12;
  }
  av_frame_free(&nv12);
  // Surfaces of another layout (10-bit) come down in their own format and
  // are converted like a software picture.
  AVFrame* raw = av_frame_alloc();
  rc = raw ? av_hwframe_transfer_data(raw, surface, 0) : AVERROR(ENOMEM);
  if (rc >= 0) {
    nv12 = toNV12(raw);
    av_frame_free(&raw);
    if (nv12) return nv12;
    rc = AVERROR(EINVAL);
  }
  av_frame_free(&raw);
  noteError("transfer " + std::to_string(rc));
  return nullptr;
}

AVFrame* VideoDecoder::toNV12(const AVFrame* picture) {
  if (picture->width <= 0 || picture->height <= 0) return nullptr;
  if (picture->format == AV_PIX_FMT_NV12) return av_frame_clone(picture);
  const SoftwareKey key{picture->format, picture->width, picture->height};
  if (!sws_ || !(key == swKey_)) {
    sws_freeContext(sws_);
    bool fullRange = picture->color_range == AVCOL_RANGE_JPEG;
    const AVPixelFormat source =
        plainFormat(static_cast<AVPixelFormat>(picture->format), fullRange);
    sws_ = sws_getContext(picture->width, picture->height, source, picture->width,
                          picture->height, AV_PIX_FMT_NV12, SWS_BILINEAR, nullptr, nullptr,
                          nullptr);
    swKey_ = SoftwareKey{};
    if (!sws_) return nullptr;
    if (fullRange) {
      // Camera pictures are often full range; NV12 here is video range.
      int* inverse = nullptr;
      int* table = nullptr;
      int srcRange = 0, dstRange = 0, brightness = 0, contrast = 0, saturation = 0;
      sws_getColorspaceDetails(sws_, &inverse, &srcRange, &table, &dstRange, &brightness,
                               &contrast, &saturation);
      sws_setColorspaceDetails(sws_, inverse, 1, table, 0, brightness, contrast, saturation);
    }
    swKey_ = key;
  }
  AVFrame* nv12 = poolFrame(picture->width, picture->height);
  if (!nv12) return nullptr;
  const int rows = sws_scale(sws_, picture->data, picture->linesize, 0, picture->height,
                             nv12->data, nv12->linesize);
  if (rows <= 0) {
    av_frame_free(&nv12);
    return nullptr;
  }
  return nv12;
}

}  // namespace tolly
