#include "server/relay/StaleRelay.h"

#include <gtest/gtest.h>

namespace tolly {
namespace {

TEST(StaleRelayTest, ReadsOnlyAPlausiblePid) {
  const struct { const char* text; std::optional<pid_t> want; } kCases[] = {
      {"4242", 4242},        {" 4242\n", 4242},  {"+17", 17},          {"2", 2},
      {"1", std::nullopt},   {"0", std::nullopt}, {"-5", std::nullopt}, {"", std::nullopt},
      {"\n", std::nullopt},  {"12a", std::nullopt}, {"1 2", std::nullopt}, {"2147483648", std::nullopt},
      {"+", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(StaleRelay::parsePidFile(c.text), c.want);
  }
}

TEST(StaleRelayTest, KnowsARelayByItsExecutableName) {
  const struct { const char* executable; bool relay; } kCases[] = {
      {"/usr/local/bin/mediamtx", true},
      {"/usr/bin/tolly-relay", true},
      {"/usr/bin/tolly-relay (deleted)", true},  // Upgraded while it ran.
      {"/home/u/.local/share/tolly/mediamtx (deleted)", true},
      {"tolly-relay", true},
      {"/usr/bin/sleep", false},
      {"/usr/bin/mediamtx-old", false},
      {"/opt/mediamtx/other", false},
      {" (deleted)", false},
      {"", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.executable);
    EXPECT_EQ(StaleRelay::isRelayExecutable(c.executable), c.relay);
  }
}

}  // namespace
}  // namespace tolly
