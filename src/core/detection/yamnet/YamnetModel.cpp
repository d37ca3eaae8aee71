/*
 * Reads the model file into memory, parses it as TensorFlow Lite and reads the YAMNet graph from
 * it. That graph builds a log-mel front end and a network over the chosen kernels. Any parse or
 * graph failure is rethrown as a YamnetLoadError naming the file. classify() and classifyBatch()
 * write front-end patches into the shared patch_ buffer, then pass them to the network.
 */
#include "core/detection/yamnet/YamnetModel.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "core/detection/yamnet/TfliteFlatbuffer.h"
#include "core/detection/yamnet/YamnetGraphReader.h"
#include "core/detection/yamnet/YamnetFrontEnd.h"
#include "core/detection/yamnet/YamnetNetwork.h"

namespace tolly {

namespace {

// The real file is about 4 MB; anything far larger is not it, and reading it
// whole could exhaust memory.
constexpr std::streamoff maxModelBytes = 64 << 20;

std::vector<uint8_t> readFile(const std::string& path) {
  // Opened at the end so that tellg() gives the size before anything is read.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw YamnetLoadError("Cannot open the sound model " + path + ": " + std::strerror(errno));
  // The size is checked before any allocation, so an oversized file is refused without being read.
  if (in.tellg() > maxModelBytes) throw YamnetLoadError("The sound model " + path + " is too large to be YAMNet");
  in.seekg(0);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw YamnetLoadError("Cannot read the sound model " + path);
  return bytes;
}

}  // namespace

YamnetModel YamnetModel::load(const std::string& path, const YamnetKernels& kernels,
                              YamnetPrecision precision) {
  // Kernels this processor cannot run are refused before the file is touched.
  if (!kernels.runsHere())
    throw YamnetLoadError(std::string("Cannot run the sound model: this processor lacks the instructions of the ") +
                          kernels.name + " kernels");
  std::vector<uint8_t> bytes = readFile(path);
  try {
    // The bytes are moved into the parser, so they are not copied.
    const TfliteFlatbuffer model = TfliteFlatbuffer::parse(std::move(bytes));
    const YamnetGraph graph = YamnetGraphReader(model).read();
    return YamnetModel(std::make_unique<YamnetFrontEnd>(graph.window, graph.mel, graph.melBias),
                       std::make_unique<YamnetNetwork>(graph.weights, kernels, precision));
  } catch (const TfliteFormatError& e) {
    // Each failure kind gets its own user-facing reason; other std::runtime_errors fall to the
    // last handler.
    throw YamnetLoadError("The sound model " + path + " is damaged or not a TensorFlow Lite model: " + e.what());
  } catch (const YamnetGraphError& e) {
    throw YamnetLoadError("The sound model " + path + " is not the expected YAMNet model: " + e.what());
  } catch (const std::runtime_error& e) {
    throw YamnetLoadError("Cannot use the sound model " + path + ": " + e.what());
  }
}

YamnetModel::YamnetModel(std::unique_ptr<YamnetFrontEnd> frontEnd, std::unique_ptr<YamnetNetwork> network)
    : frontEnd_(std::move(frontEnd)), network_(std::move(network)), patch_(YamnetFrontEnd::patchSize) {}

YamnetModel::YamnetModel(YamnetModel&&) noexcept = default;
YamnetModel& YamnetModel::operator=(YamnetModel&&) noexcept = default;
YamnetModel::~YamnetModel() = default;

std::array<float, YamnetModel::classCount> YamnetModel::classify(const float* samples, Embedding* embedding) {
  frontEnd_->compute(samples, patch_.data());
  // Without an embedding the network gets nullptr and skips the pooled features.
  return network_->run(patch_.data(), embedding ? embedding->data() : nullptr);
}

void YamnetModel::classifyBatch(const float* const* samples, int count, std::array<float, classCount>* scores,
                                Embedding* const* embeddings) {
  // A zero or negative count returns without touching scores.
  if (count <= 0) return;
  constexpr std::size_t patchSize = YamnetFrontEnd::patchSize;
  // The buffer only grows, so later batches of this size or smaller need no allocation. Window i's
  // patch starts at i * patchSize.
  if (patch_.size() < patchSize * static_cast<std::size_t>(count)) patch_.resize(patchSize * static_cast<std::size_t>(count));
  std::vector<const float*> patches(static_cast<std::size_t>(count));
  // Null entries tell the network not to return features for that window.
  std::vector<float*> features(static_cast<std::size_t>(count), nullptr);
  for (int i = 0; i < count; ++i) {
    float* patch = patch_.data() + patchSize * static_cast<std::size_t>(i);
    frontEnd_->compute(samples[i], patch);
    patches[static_cast<std::size_t>(i)] = patch;
    if (embeddings && embeddings[i]) features[static_cast<std::size_t>(i)] = embeddings[i]->data();
  }
  network_->runBatch(patches.data(), count, scores, features.data());
}

const YamnetKernels& YamnetModel::kernels() const { return network_->kernels(); }
YamnetPrecision YamnetModel::precision() const { return network_->precision(); }
std::size_t YamnetModel::weightBytes() const { return network_->weightBytes(); }

}  // namespace tolly
