#include "server/relay/RelayLogScrubber.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tolly {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const UUID kCam = *UUID::parse("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");

TEST(RelayLogScrubberTest, NoSecretSurvivesInAnyForm) {
  const RelayLogScrubber scrubber({{kCam, "rtsp://10.0.0.5/live", "admin", "p\"w", std::nullopt}},
                                  "inner-secret");
  // base64: "YWRtaW46cCJ3" is "admin:p\"w", "dG9sbHltYWM6aW5uZXItc2VjcmV0" is
  // "tollymac:inner-secret", "REVWSUNFOnRvaw==" is a phone's "DEVICE:tok".
  const struct { const char* name; std::string line; std::string want; } kCases[] = {
      {"source URL", "[path 0a1b] [RTSP source] dial rtsp://admin:p%22w@10.0.0.5/live: refused",
       "[path 0a1b] [RTSP source] dial rtsp://***@10.0.0.5/live: refused"},
      {"plain password", "password p\"w rejected", "password *** rejected"},
      {"camera login as base64 alone", "sent YWRtaW46cCJ3", "sent ***"},
      {"internal secret", "inner-secret and dG9sbHltYWM6aW5uZXItc2VjcmV0", "*** and ***"},
      {"reader credential", "Authorization: Basic REVWSUNFOnRvaw==", "Authorization: Basic ***"},
      {"harmless line", "[RTSP] listener opened on :8096 (TCP)", "[RTSP] listener opened on :8096 (TCP)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scrubber.scrub(c.line), c.want);
  }
}

}  // namespace
}  // namespace tolly
