/*
 * Decodes audio packets with FFmpeg, resamples each frame to mono float at outputRate, and cuts
 * the stream into chunks of chunkSize samples. Each chunk goes to onChunk with its position, host
 * time and RMS and peak levels. configure() must run before decode() and closes any previous
 * context first. decode() drains every frame a packet yields through convert(). convert() rebuilds
 * the SwrContext whenever format, rate or layout changes, then append() fills pending_. A
 * process-wide counter tracks open codec contexts.
 */
#include "core/media/AudioDecoder.h"

#include "core/media/MediaLog.h"

#include <algorithm>
#include <cmath>

namespace tolly {
namespace {

// Raised by each successful configure() and lowered when close() frees a context.
std::atomic<int> openContexts{0};

// Silence floors at -160 dB. An amplitude of 1.0 gives 0 dB, and 0.1 gives -20 dB.
float decibels(float value) { return value > 1e-8f ? 20.0f * std::log10(value) : -160.0f; }

}  // namespace

int AudioDecoder::liveContexts() { return openContexts.load(); }

AudioDecoder::AudioDecoder(int chunkSize, const TollyClock& clock,
                           std::function<void(AudioChunk)> onChunk)
    : chunkSize_(chunkSize),
      clock_(clock),
      onChunk_(std::move(onChunk)),
      scratch_(16384),
      pending_(static_cast<std::size_t>(chunkSize)) {}

AudioDecoder::~AudioDecoder() { close(); }

void AudioDecoder::close() {
  swr_free(&swr_);
  av_channel_layout_uninit(&swrInLayout_);
  swrInFormat_ = -1;
  av_frame_free(&frame_);
  if (codec_) {
    avcodec_free_context(&codec_);
    --openContexts;
  }
  // A partial chunk is discarded, but framePosition_ keeps counting across reconfigures.
  pendingCount_ = 0;
}

void AudioDecoder::configure(const AVCodecParameters* parameters) {
  close();
  const AVCodec* decoder = avcodec_find_decoder(parameters->codec_id);
  const std::string name = avcodec_get_name(parameters->codec_id);
  if (!decoder) throw DecoderError::unsupported(name);
  AVCodecContext* context = avcodec_alloc_context3(decoder);
  if (!context) throw DecoderError::openFailed("alloc");
  AVFrame* frame = nullptr;
  // The frame is allocated only after the codec opens. On any failure the context is freed and the
  // decoder stays unconfigured, since close() already ran.
  if (avcodec_parameters_to_context(context, parameters) < 0 ||
      avcodec_open2(context, decoder, nullptr) < 0 || !(frame = av_frame_alloc())) {
    avcodec_free_context(&context);
    throw DecoderError::openFailed(name);
  }
  codec_ = context;
  frame_ = frame;
  codecName_ = name;
  ++openContexts;
}

AudioDecoder::Result AudioDecoder::decode(const AVPacket* packet) {
  if (!codec_ || !frame_) return Error{"decoder not configured"};
  int rc = avcodec_send_packet(codec_, packet);
  // EAGAIN from send is not an error here; the loop below drains the frames that are ready.
  if (rc < 0 && rc != AVERROR(EAGAIN)) return Error{"decode error " + std::to_string(rc)};
  int total = 0;
  for (;;) {
    rc = avcodec_receive_frame(codec_, frame_);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
    if (rc < 0) return Error{"decode error " + std::to_string(rc)};
    const int produced = convert(frame_);
    // The frame is released before the result is checked, so it can be reused even after a
    // resample error.
    av_frame_unref(frame_);
    if (produced < 0) return Error{"resample error " + std::to_string(produced)};
    total += produced;
  }
  // The total is in output samples at outputRate, not in chunks.
  return Ok{total};
}

bool AudioDecoder::rebuildResampler(const AVFrame* frame) {
  if (swr_) {
    mediaLog::log("audio: input format changed (fmt " + std::to_string(swrInFormat_) + "->" +
                  std::to_string(frame->format) + ", rate " + std::to_string(swrInRate_) + "->" +
                  std::to_string(frame->sample_rate) + "); rebuilding resampler");
  }
  swr_free(&swr_);
  av_channel_layout_uninit(&swrInLayout_);
  swrInFormat_ = -1;

  AVChannelLayout in{};
  // A valid layout is copied. A channel count without a usable order gets the default layout for
  // that count, and no channels at all is treated as mono.
  if (frame->ch_layout.nb_channels > 0) {
    if (av_channel_layout_check(&frame->ch_layout)) {
      if (av_channel_layout_copy(&in, &frame->ch_layout) < 0) return false;
    } else {
      av_channel_layout_default(&in, frame->ch_layout.nb_channels);
    }
  } else {
    in = AV_CHANNEL_LAYOUT_MONO;
  }
  const int rate = frame->sample_rate > 0 ? frame->sample_rate : codec_ ? codec_->sample_rate : 0;
  if (rate <= 0) {
    av_channel_layout_uninit(&in);
    return false;
  }
  AVChannelLayout out = AV_CHANNEL_LAYOUT_MONO;
  SwrContext* swr = nullptr;
  if (swr_alloc_set_opts2(&swr, &out, AV_SAMPLE_FMT_FLT, outputRate, &in,
                          static_cast<AVSampleFormat>(frame->format), rate, 0, nullptr) < 0 ||
      swr_init(swr) < 0) {
    swr_free(&swr);
    av_channel_layout_uninit(&in);
    mediaLog::log("audio: resampler init failed");
    return false;
  }
  swr_ = swr;
  swrInFormat_ = frame->format;
  swrInRate_ = rate;
  // The copied layout now belongs to swrInLayout_; the next rebuild or close() frees it.
  swrInLayout_ = in;
  ++swrBuildCount_;
  return true;
}

int AudioDecoder::convert(const AVFrame* frame) {
  if (frame->nb_samples <= 0) return 0;
  const int rate = frame->sample_rate > 0 ? frame->sample_rate : codec_->sample_rate;
  const bool same = swr_ && frame->format == swrInFormat_ && rate == swrInRate_ &&
                    av_channel_layout_compare(&frame->ch_layout, &swrInLayout_) == 0;
  if (!same && !rebuildResampler(frame)) return -1;
  // needed = ceil((delay + nb_samples) × outputRate / inRate). For an output rate of 48000, 1024
  // samples at 44100 with no delay need ceil(1114.56) = 1115 slots.
  const std::int64_t needed =
      av_rescale_rnd(swr_get_delay(swr_, swrInRate_) + frame->nb_samples, outputRate, swrInRate_,
                     AV_ROUND_UP);
  if (static_cast<std::int64_t>(scratch_.size()) < needed + 16) {
    // Doubling plus slack avoids a resize on each slightly larger frame.
    scratch_.resize(static_cast<std::size_t>(2 * (needed + 16)));
  }
  auto* out = reinterpret_cast<std::uint8_t*>(scratch_.data());
  const int produced = swr_convert(swr_, &out, static_cast<int>(scratch_.size()),
                                   const_cast<const std::uint8_t**>(frame->extended_data),
                                   frame->nb_samples);
  if (produced < 0) return produced;
  append(scratch_.data(), produced);
  return produced;
}

void AudioDecoder::append(const float* samples, int count) {
  while (count > 0) {
    // Fills the current chunk up to chunkSize_. With chunkSize 1024, pendingCount 1000 and 100 new
    // samples, 24 complete a chunk and 76 start the next.
    const int take = std::min(count, chunkSize_ - pendingCount_);
    std::copy_n(samples, take, pending_.begin() + pendingCount_);
    pendingCount_ += take;
    samples += take;
    count -= take;
    if (pendingCount_ == chunkSize_) {
      AudioChunk chunk;
      chunk.samples.assign(pending_.begin(), pending_.end());
      chunk.framePosition = framePosition_;
      chunk.hostTime = clock_.now();
      std::tie(chunk.rmsDB, chunk.peakDB) = levels(chunk.samples.data(), chunkSize_);
      pendingCount_ = 0;
      framePosition_ += chunkSize_;
      // State is updated before the callback runs synchronously, so a callback that decodes again
      // sees a consistent decoder.
      onChunk_(std::move(chunk));
    }
  }
}

std::pair<float, float> AudioDecoder::levels(const float* samples, int count) {
  if (count <= 0) return {-160.0f, -160.0f};
  // Eight independent lanes let the compiler vectorise without reordering
  // a single float sum (which strict IEEE rules forbid).
  float sum[8] = {}, peak[8] = {};
  int i = 0;
  for (; i + 8 <= count; i += 8) {
    for (int lane = 0; lane < 8; ++lane) {
      const float v = samples[i + lane];
      sum[lane] += v * v;
      peak[lane] = std::max(peak[lane], std::fabs(v));
    }
  }
  // Leftover samples past the last full group of eight go into lane 0.
  for (; i < count; ++i) {
    sum[0] += samples[i] * samples[i];
    peak[0] = std::max(peak[0], std::fabs(samples[i]));
  }
  float sumSquares = 0, loudest = 0;
  for (int lane = 0; lane < 8; ++lane) {
    sumSquares += sum[lane];
    loudest = std::max(loudest, peak[lane]);
  }
  // RMS is the square root of the mean square over all count samples.
  return {decibels(std::sqrt(sumSquares / static_cast<float>(count))), decibels(loudest)};
}

}  // namespace tolly
