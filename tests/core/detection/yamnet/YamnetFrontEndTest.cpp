/*
 * Verifies that YamnetFrontEnd produces, byte for byte, the log-mel patch recomputed here straight
 * from the window, mel matrix and bias that YamnetGraphReader reads out of the model file.
 * definedPatch frames the samples at the front end's hop, windows each frame, zero-pads it and
 * runs an unscaled real FFT through libavutil. It then adds magnitude times weight onto each
 * band's bias in rising bin order before taking the log. The test slides both over three
 * recordings and compares them with memcmp, so any change in the order of the float additions
 * fails.
 */
#include "core/detection/yamnet/YamnetFrontEnd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

extern "C" {
#include <libavutil/tx.h>
}

#include "core/detection/yamnet/TfliteFlatbuffer.h"
#include "core/detection/yamnet/YamnetGraphReader.h"
#include "support/TestData.h"
#include "support/WavFile.h"

namespace tolly {
namespace {

using FE = YamnetFrontEnd;

// The patch as the model defines it, with the whole mel matrix: each band
// sums every bin, in rising order, onto its bias. The front end keeps only a
// band's non-zero weights; the sums must not change by a single bit.
std::vector<float> definedPatch(const YamnetGraph& graph, const float* samples) {
  AVTXContext* tx = nullptr;
  av_tx_fn fft = nullptr;
  const float scale = 1.0f;
  // An unscaled real-to-complex transform of fftLength points. If setup fails, the empty result
  // trips the size assertion in the test.
  if (av_tx_init(&tx, &fft, AV_TX_FLOAT_RDFT, 0, FE::fftLength, &scale, 0) < 0) return {};
  std::vector<float> patch(FE::patchSize);
  alignas(64) float frame[FE::fftLength];
  // The real transform writes fftLength/2 + 1 complex values as interleaved re, im pairs, which is
  // two floats more than fftLength.
  alignas(64) float spectrum[FE::fftLength + 2];
  for (int f = 0; f < FE::frameCount; ++f) {
    // Zeroing first pads the frameLength windowed samples out to the FFT length.
    std::fill(std::begin(frame), std::end(frame), 0.0f);
    for (int i = 0; i < FE::frameLength; ++i) frame[i] = samples[f * FE::hop + i] * graph.window[i];
    fft(tx, spectrum, frame, sizeof(float));
    for (int m = 0; m < FE::bandCount; ++m) {
      float mel = graph.melBias[m];
      for (int k = 0; k < FE::binCount; ++k) {
        const float weight = graph.mel[m * FE::binCount + k];
        if (weight == 0.0f) continue;
        const float re = spectrum[2 * k], im = spectrum[2 * k + 1];
        mel += std::sqrt(re * re + im * im) * weight;
      }
      patch[f * FE::bandCount + m] = std::log(mel);
    }
  }
  av_tx_uninit(&tx);
  return patch;
}

TEST(YamnetFrontEndTest, PatchIsBitForBitTheDefinedLogMel) {
  std::ifstream in(test::yamnetModelPath(), std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(bytes.empty()) << "cannot read " << test::yamnetModelPath();
  const TfliteFlatbuffer model = TfliteFlatbuffer::parse(std::move(bytes));
  const YamnetGraph graph = YamnetGraphReader(model).read();
  YamnetFrontEnd frontEnd(graph.window, graph.mel, graph.melBias);

  const char* const recordings[] = {
      "cry/hungry-02c3b725-26e4-4a2c-9336-04ddc58836d9-1430726196216-1.7-m-04-hu.wav",
      "speech/arctic_a0010.wav",
      "noise/doing_the_dishes-9s-to-12s.wav",
  };
  for (const char* name : recordings) {
    SCOPED_TRACE(name);
    const std::vector<float> all = test::WavFile::read(test::testDataPath(name)).at16kHz();
    ASSERT_GE(all.size(), static_cast<std::size_t>(FE::sampleCount));
    // Every window start a camera's 0.25 s grid gives within the recording.
    for (std::size_t start = 0; start + FE::sampleCount <= all.size(); start += 4000) {
      // The loop bound keeps every start with a full sampleCount samples inside the recording.
      const float* samples = all.data() + start;
      const std::vector<float> want = definedPatch(graph, samples);
      ASSERT_EQ(want.size(), static_cast<std::size_t>(FE::patchSize));
      std::vector<float> got(FE::patchSize);
      frontEnd.compute(samples, got.data());
      ASSERT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0) << "window at " << start;
    }
  }
}

}  // namespace
}  // namespace tolly
