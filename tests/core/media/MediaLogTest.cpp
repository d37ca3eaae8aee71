#include "core/media/MediaLog.h"
#include "support/MediaLines.h"

extern "C" {
#include <libavutil/log.h>
}

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolly {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

class MediaLogTest : public ::testing::Test {
protected:
  void SetUp() override { mediaLog::installFFmpegLogHandler(); }
  std::vector<std::string> lines() const { return media.lines(); }

  test::MediaLines media;
};

TEST_F(MediaLogTest, AWarningRepeatedForEveryPacketIsThinnedAndOthersStillShow) {
  for (int i = 1; i <= 250; ++i) {
    av_log(nullptr, AV_LOG_ERROR, "concealing %d errors\n", i);
    if (i == 50) av_log(nullptr, AV_LOG_WARNING, "a different problem\n");
  }
  std::vector<std::string> repeated;
  for (const auto& line : lines()) {
    if (line.find("concealing") != std::string::npos) repeated.push_back(line);
  }
  ASSERT_EQ(repeated.size(), 12u);
  EXPECT_EQ(repeated.front(), "ffmpeg: concealing 1 errors");
  EXPECT_EQ(repeated[9], "ffmpeg: concealing 10 errors");
  EXPECT_EQ(repeated[10], "ffmpeg: concealing 100 errors (100 times)");
  EXPECT_EQ(repeated[11], "ffmpeg: concealing 200 errors (200 times)");
  EXPECT_THAT(lines(), ::testing::Contains("ffmpeg: a different problem"));
}

TEST_F(MediaLogTest, FFmpegLinesLoseTheLoginOfAnAddress) {
  av_log(nullptr, AV_LOG_ERROR, "cannot open %s\n", "rtsp://admin:hunter2@10.0.0.5/live");
  const auto all = lines();
  ASSERT_FALSE(all.empty());
  EXPECT_THAT(all.back(), Not(HasSubstr("hunter2")));
  EXPECT_THAT(all.back(), HasSubstr("10.0.0.5/live"));
}

}  // namespace
}  // namespace tolly
