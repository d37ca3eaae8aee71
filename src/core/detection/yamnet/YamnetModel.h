#pragma once

#include <array>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/detection/yamnet/YamnetKernels.h"
#include "core/detection/yamnet/YamnetNetwork.h"

namespace tolly {

class YamnetFrontEnd;

// The YAMNet model file could not be used. what() is a user-facing reason
// that names the file, e.g. "Cannot open the sound model /x/yamnet.tflite: No
// such file or directory".
class YamnetLoadError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// YAMNet, the AudioSet sound-event classifier, run by our own code from its
// TensorFlow Lite file: load() checks that the file holds the expected graph
// (15,600 float samples in, 521 scores out) with weights the 8-bit kernels
// support, keeps them in 8 bits (or, for the float reference, dequantises
// them once), and classify() computes the log-mel front end and the network.
//
// Owns scratch buffers: classify() must not be called from two threads at
// once (one model per analysis thread). Movable, not copyable.
class YamnetModel {
public:
  static constexpr int sampleCount = 15600;  // 0.975 s at 16 kHz.
  static constexpr int sampleRate = 16000;
  static constexpr int classCount = 521;
  static constexpr int embeddingSize = YamnetNetwork::embeddingSize;
  using Embedding = std::array<float, embeddingSize>;

  // Throws YamnetLoadError. `kernels` selects the instruction set; the
  // default is the best one the processor has; kernels the processor cannot
  // run are refused.
  static YamnetModel load(const std::string& path, const YamnetKernels& kernels = YamnetKernels::best(),
                          YamnetPrecision precision = YamnetPrecision::int8);

  YamnetModel(YamnetModel&&) noexcept;
  YamnetModel& operator=(YamnetModel&&) noexcept;
  ~YamnetModel();

  // samples: sampleCount mono samples at 16 kHz, full scale +-1. Returns the
  // sigmoid score (0...1) of every class, in class-map order; `embedding`,
  // when given, receives the network's pooled features of the window.
  std::array<float, classCount> classify(const float* samples, Embedding* embedding = nullptr);
  // `count` windows at once (see YamnetNetwork::runBatch): scores[i] and,
  // when embeddings is given and embeddings[i] is not null, embeddings[i],
  // exactly as classify(samples[i]) gives them, for less than `count` times
  // its cost.
  void classifyBatch(const float* const* samples, int count, std::array<float, classCount>* scores,
                     Embedding* const* embeddings = nullptr);

  const YamnetKernels& kernels() const;
  YamnetPrecision precision() const;
  std::size_t weightBytes() const;  // Weights held by the network.

private:
  YamnetModel(std::unique_ptr<YamnetFrontEnd> frontEnd, std::unique_ptr<YamnetNetwork> network);

  std::unique_ptr<YamnetFrontEnd> frontEnd_;
  std::unique_ptr<YamnetNetwork> network_;
  std::vector<float> patch_;  // One log-mel patch a window of the largest batch so far.
};

}  // namespace tolly
