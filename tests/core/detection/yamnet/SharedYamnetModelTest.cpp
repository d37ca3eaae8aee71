#include "core/detection/yamnet/SharedYamnetModel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "support/TestData.h"
#include "support/WavFile.h"

namespace tolly {
namespace {

using ::testing::HasSubstr;
using Scores = std::array<float, YamnetModel::classCount>;

bool same(const Scores& a, const Scores& b) { return std::memcmp(a.data(), b.data(), sizeof a) == 0; }

std::vector<float> cryWindow() {
  const std::vector<float> all =
      test::WavFile::read(
          test::testDataPath("cry/hungry-02c3b725-26e4-4a2c-9336-04ddc58836d9-1430726196216-1.7-m-04-hu.wav"))
          .at16kHz();
  return std::vector<float>(all.begin() + 16000, all.begin() + 16000 + YamnetModel::sampleCount);
}

// Silence is answered from the first silent window's scores, which are the
// ones the network gives it every time; anything else still runs the network.
TEST(SharedYamnetModelTest, SilentWindowsReuseTheFirstSilentResult) {
  YamnetModel direct = YamnetModel::load(test::yamnetModelPath());
  SharedYamnetModel shared(YamnetModel::load(test::yamnetModelPath()));
  const std::vector<float> silence(YamnetModel::sampleCount, 0.0f), cry = cryWindow();
  std::vector<float> almost = silence;
  almost[7000] = 1.0f / 32768;  // One least significant bit: not silence.

  YamnetModel::Embedding silentEmbedding, reusedEmbedding;
  const Scores silent = direct.classify(silence.data(), &silentEmbedding);
  EXPECT_TRUE(same(shared.classify(silence.data()), silent));
  EXPECT_TRUE(same(shared.classify(cry.data()), direct.classify(cry.data())));
  EXPECT_TRUE(same(shared.classify(silence.data()), silent));
  EXPECT_TRUE(same(shared.classify(almost.data()), direct.classify(almost.data())));
  // The reused answer carries the embedding too, although the first silent
  // window was asked without one.
  EXPECT_TRUE(same(shared.classify(silence.data(), &reusedEmbedding), silent));
  EXPECT_EQ(reusedEmbedding, silentEmbedding);
  const SharedYamnetModel::Stats stats = shared.stats();
  EXPECT_EQ(stats.computed, 3);
  EXPECT_EQ(stats.silentReused, 2);
  EXPECT_GT(stats.seconds, 0.0);
  EXPECT_GE(stats.maxSeconds * 3, stats.seconds);
  // The computing thread's own time, taken inside the wall-clock span.
  EXPECT_GT(stats.cpuSeconds, 0.0);
  EXPECT_LE(stats.cpuSeconds, stats.seconds + 1e-4);
}

TEST(SharedYamnetModelTest, ReportsTheCostEveryFewComputedWindows) {
  std::vector<std::string> lines;
  SharedYamnetModel shared(YamnetModel::load(test::yamnetModelPath()),
                           [&](const std::string& line) { lines.push_back(line); }, 2);
  const std::vector<float> silence(YamnetModel::sampleCount, 0.0f), cry = cryWindow();
  shared.classify(silence.data());
  shared.classify(silence.data());
  ASSERT_TRUE(lines.empty());  // One window computed, one reused.
  shared.classify(cry.data());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("Sound model: 2 windows at "));
  EXPECT_THAT(lines[0], HasSubstr("1 silent windows reused"));
  EXPECT_THAT(lines[0], HasSubstr(std::string(YamnetKernels::best().name) + " 8-bit kernels"));
  shared.classify(cry.data());
  EXPECT_EQ(lines.size(), 1u);  // The next report counts from zero.

  // Averages over the computed windows only; processor time beside wall time.
  SharedYamnetModel::Stats s;
  s.computed = 4;
  s.silentReused = 9;
  s.seconds = 0.008;
  s.cpuSeconds = 0.006;
  s.maxSeconds = 0.003;
  s.batches = 3;
  EXPECT_EQ(SharedYamnetModel::describe(s, shared.model()),
            "Sound model: 4 windows at 2.00 ms each on average (1.50 ms of processor time; slowest "
            "3.00 ms), 9 silent windows reused; " + std::string(YamnetKernels::best().name) +
                " 8-bit kernels, 1.3 windows a pass");
  EXPECT_THAT(SharedYamnetModel::describe({}, shared.model()), HasSubstr("0 windows at 0.00 ms each"));
}

}  // namespace
}  // namespace tolly
