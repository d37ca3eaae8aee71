#pragma once

#include "core/model/AudioChunk.h"
#include "core/model/TollyClock.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswresample/swresample.h>
}

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace tolly {

// configure() failures; what() is the user-facing text.
class DecoderError : public std::runtime_error {
public:
  static DecoderError unsupported(const std::string& name) {
    return DecoderError("Codec " + name + " is not supported");
  }
  static DecoderError openFailed(const std::string& name) {
    return DecoderError("Could not open the " + name + " decoder");
  }

private:
  using std::runtime_error::runtime_error;
};

// Turns a camera's compressed audio (AAC, G.711, whatever FFmpeg decodes)
// into 800-sample chunks of 16 kHz mono float. One thread only: the camera
// session's audio thread (close() also from the stopping thread once that
// thread has ended). onChunk runs synchronously inside decode().
class AudioDecoder {
public:
  static constexpr int outputRate = AudioChunk::sampleRate;

  struct Ok {
    int samples;  // 16 kHz samples produced by this packet.
  };
  struct Error {
    std::string message;
  };
  using Result = std::variant<Ok, Error>;

  AudioDecoder(int chunkSize, const TollyClock& clock, std::function<void(AudioChunk)> onChunk);
  ~AudioDecoder();
  AudioDecoder(const AudioDecoder&) = delete;
  AudioDecoder& operator=(const AudioDecoder&) = delete;

  // Opens a decoder for a new connection. Throws DecoderError.
  void configure(const AVCodecParameters* parameters);
  bool isConfigured() const { return codec_ != nullptr; }
  Result decode(const AVPacket* packet);
  // Frees the decoder and drops a partial chunk; the position keeps counting.
  void close();

  // (rms dB, peak dB) with the -160 floor; (-160, -160) for no samples.
  static std::pair<float, float> levels(const float* samples, int count);

  int chunkSize() const { return chunkSize_; }
  std::int64_t framePosition() const { return framePosition_; }
  int swrBuildCount() const { return swrBuildCount_; }
  const std::string& codecName() const { return codecName_; }

  // Open codec contexts in the process (a leak diagnostic).
  static int liveContexts();

private:
  int convert(const AVFrame* frame);
  bool rebuildResampler(const AVFrame* frame);
  void append(const float* samples, int count);

  const int chunkSize_;
  const TollyClock& clock_;
  const std::function<void(AudioChunk)> onChunk_;
  AVCodecContext* codec_ = nullptr;
  AVFrame* frame_ = nullptr;
  SwrContext* swr_ = nullptr;
  int swrInFormat_ = -1;
  int swrInRate_ = 0;
  AVChannelLayout swrInLayout_{};
  std::vector<float> scratch_;
  std::vector<float> pending_;
  int pendingCount_ = 0;
  std::int64_t framePosition_ = 0;
  int swrBuildCount_ = 0;
  std::string codecName_;
};

}  // namespace tolly
