/*
 * Tests NtfyConfig: fromURL splits a topic URL into a server and a topic, and load reads a JSON
 * file with "url" and an optional "token", returning either a config or a problem string. Problem
 * texts are checked to start with "ntfy: " and to leave the token out, a file with a token must be
 * owner-only, and a missing file gives a problem.
 */
#include "server/alerts/NtfyConfig.h"

#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace tolly {
namespace {

namespace fs = std::filesystem;

// Writes ntfy.json into the folder and sets its mode before anything reads it.
fs::path writeFile(const test::TempFolder& folder, const std::string& text, fs::perms mode) {
  const auto file = folder.path() / "ntfy.json";
  std::ofstream(file) << text;
  fs::permissions(file, mode);
  return file;
}

TEST(NtfyConfigTest, TopicURLsSplitIntoServerAndTopic) {
  const struct {
    std::string url;
    // An empty want means the URL is refused.
    std::optional<std::pair<std::string, std::string>> want;  // Server, topic.
  } kCases[] = {
      {"https://ntfy.example/nursery-alerts", {{"https://ntfy.example", "nursery-alerts"}}},
      {"http://192.168.1.5:8080/nursery_1/", {{"http://192.168.1.5:8080", "nursery_1"}}},
      {"https://home.example/ntfy/nursery", {{"https://home.example/ntfy", "nursery"}}},
      {"HTTP://192.168.1.5:8080/nursery", {{"http://192.168.1.5:8080", "nursery"}}},  // Schemes ignore case.
      {"Https://ntfy.example/nursery", {{"https://ntfy.example", "nursery"}}},
      {"https://ntfy.example", std::nullopt},
      {"https://ntfy.example/", std::nullopt},
      {"ftp://ntfy.example/nursery", std::nullopt},
      {"ntfy.example/nursery", std::nullopt},
      {"https://user:pw@ntfy.example/nursery", std::nullopt},
      {"https://ntfy.example/nur sery", std::nullopt},
      {"https://ntfy.example/nursery?x=1", std::nullopt},
      {"https:///nursery", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    const auto got = NtfyConfig::fromURL(c.url);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->server, c.want->first);
    EXPECT_EQ(got->topic, c.want->second);
    // url() joins server and topic with a single slash, so "nursery_1/" comes back without its
    // slash.
    EXPECT_EQ(got->url(), got->server + "/" + got->topic);
  }
}

TEST(NtfyConfigTest, BadFilesSayWhyAndNeverQuoteTheToken) {
  using P = fs::perms;
  const P privateMode = P::owner_read | P::owner_write;
  const P sharedMode = privateMode | P::group_read | P::others_read;
  const struct {
    std::string text;
    P mode;
    std::string wantProblem;  // Empty: loads.
  } kCases[] = {
      {R"({"url":"https://ntfy.example/nursery"})", sharedMode, ""},  // No secret: any mode.
      {R"({"url":"https://ntfy.example/nursery","token":"tk_SECRET"})", privateMode, ""},
      {R"({"url":"https://ntfy.example/nursery","token":"tk_SECRET"})", sharedMode, "chmod 600 "},
      {R"({"url":"https://ntfy.example/nursery","token":"tk_SECRET"})", privateMode | P::group_read,
       "chmod 600 "},
      {"not json tk_SECRET", privateMode, "is not a JSON object"},
      {R"({"token":"tk_SECRET"})", privateMode, "needs \"url\""},
      {R"({"url":42})", privateMode, "needs \"url\""},
      {R"({"url":"https://tk_SECRET@x/nursery"})", privateMode, "is not a topic URL"},
      {R"({"url":"https://ntfy.example/nursery","token":7})", privateMode, "\"token\""},
      // A line break would smuggle a header of its own into every request.
      {R"({"url":"https://ntfy.example/nursery","token":"tk_SECRET\r\nX-Injected: 1"})", privateMode,
       "control characters"},
      {R"({"url":"https://ntfy.example/nursery","token":"tk_SECRET\u0000"})", privateMode, "control characters"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    test::TempFolder folder;
    const auto file = writeFile(folder, c.text, c.mode);
    const auto got = NtfyConfig::load(file);
    if (c.wantProblem.empty()) {
      ASSERT_TRUE(std::holds_alternative<NtfyConfig>(got)) << std::get<std::string>(got);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<std::string>(got));
    const auto& problem = std::get<std::string>(got);
    EXPECT_NE(problem.find(c.wantProblem), std::string::npos) << problem;
    // Every token in the table contains "SECRET", so no problem text may contain it.
    EXPECT_EQ(problem.find("SECRET"), std::string::npos) << problem;
    EXPECT_EQ(problem.rfind("ntfy: ", 0), 0u) << problem;
  }
}

TEST(NtfyConfigTest, TheTokenIsKeptAndAMissingFileIsAProblem) {
  test::TempFolder folder;
  const auto file = writeFile(folder, R"({"url":"https://ntfy.example/nursery","token":"tk_1"})",
                              fs::perms::owner_read | fs::perms::owner_write);
  const auto got = NtfyConfig::load(file);
  ASSERT_TRUE(std::holds_alternative<NtfyConfig>(got));
  EXPECT_EQ(std::get<NtfyConfig>(got).token, "tk_1");
  // An absent file gives a problem string, not a config.
  EXPECT_TRUE(std::holds_alternative<std::string>(NtfyConfig::load(folder.path() / "absent.json")));
}

}  // namespace
}  // namespace tolly
