/*
 * Tests MqttConfig::load, which reads a JSON file and returns either a config or a problem string.
 * The tests cover the defaults when only "host" is given, a file that sets every field, a default
 * client id that is stable per hub folder and differs between folders, and a table of bad files.
 * Each problem text is checked to start with "MQTT: " and to leave the password out, and a file
 * holding a password must be readable by its owner only.
 */
#include "server/alerts/MqttConfig.h"

#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace tolly {
namespace {

namespace fs = std::filesystem;

TEST(MqttConfigTest, OnlyTheHostIsRequiredAndTheRestHasDefaults) {
  test::TempFolder folder;
  const auto file = folder.path() / "mqtt.json";
  std::ofstream(file) << R"({"host":"broker.home"})";
  const auto got = MqttConfig::load(file);
  ASSERT_TRUE(std::holds_alternative<MqttConfig>(got)) << std::get<std::string>(got);
  MqttConfig want;
  want.host = "broker.home";
  // The default client id is generated per hub, so it is copied from the result; the equality then
  // checks every other field against the defaults.
  want.clientId = std::get<MqttConfig>(got).clientId;  // Below.
  EXPECT_EQ(std::get<MqttConfig>(got), want);
  EXPECT_EQ(want.port, 1883);
  EXPECT_FALSE(want.tls);
  EXPECT_EQ(want.topicPrefix, "tollymac");
  EXPECT_EQ(want.discoveryPrefix, "homeassistant");
  EXPECT_EQ(want.address(), "broker.home:1883");
  EXPECT_EQ(want.keepalive, 30);
  EXPECT_FALSE(want.caFile);

  // The CA file holds only a header line, and load still accepts it below.
  std::ofstream(folder.path() / "ca.pem") << "-----BEGIN CERTIFICATE-----\n";
  std::ofstream(file) << R"({"host":"10.0.0.2","port":8883,"tls":true,"username":"hub","password":"pw_SECRET",)"
                         R"("clientId":"nursery-hub","topicPrefix":"home/tolly","discoveryPrefix":"ha",)"
                         R"("keepalive":10,"caFile":")" << (folder.path() / "ca.pem").string() << R"("})";
  // The file names a password, so it must be owner-only to load.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  const auto full = MqttConfig::load(file);
  ASSERT_TRUE(std::holds_alternative<MqttConfig>(full)) << std::get<std::string>(full);
  const auto& c = std::get<MqttConfig>(full);
  EXPECT_EQ(c.port, 8883);
  EXPECT_TRUE(c.tls);
  EXPECT_EQ(c.username, "hub");
  EXPECT_EQ(c.password, "pw_SECRET");
  EXPECT_EQ(c.clientId, "nursery-hub");
  EXPECT_EQ(c.topicPrefix, "home/tolly");
  EXPECT_EQ(c.discoveryPrefix, "ha");
  EXPECT_EQ(c.keepalive, 10);
  EXPECT_EQ(c.caFile, folder.path() / "ca.pem");
}

// Two hubs on one broker with the same client id push each other off in
// turn: without "clientId" each hub has its own, and keeps it.
TEST(MqttConfigTest, TheDefaultClientIdIsTheHubsOwn) {
  test::TempFolder one, two;
  // Writes a host-only config into the folder and returns its client id, or an empty string if
  // loading failed.
  auto idIn = [](const test::TempFolder& folder) {
    std::ofstream(folder.path() / "mqtt.json") << R"({"host":"broker.home"})";
    const auto got = MqttConfig::load(folder.path() / "mqtt.json");
    EXPECT_TRUE(std::holds_alternative<MqttConfig>(got));
    return std::holds_alternative<MqttConfig>(got) ? std::get<MqttConfig>(got).clientId : std::string();
  };
  const std::string first = idIn(one);
  // rfind from position 0 tests for the "tollymac-" prefix.
  EXPECT_EQ(first.rfind("tollymac-", 0), 0u) << first;
  EXPECT_LE(first.size(), 23u) << "every broker takes up to 23 characters";
  // A second load in the same folder must give back the id of the first.
  EXPECT_EQ(idIn(one), first) << "the same hub keeps its id";
  EXPECT_NE(idIn(two), first);
}

TEST(MqttConfigTest, BadFilesSayWhyAndNeverQuoteThePassword) {
  using P = fs::perms;
  const P privateMode = P::owner_read | P::owner_write;
  // sharedMode adds group and others read, which a file with a password must not have.
  const P sharedMode = privateMode | P::group_read | P::others_read;
  const struct {
    std::string text;
    P mode;
    // wantProblem is a fragment searched for in the problem text, so one bad file can appear twice
    // to check two fragments.
    std::string wantProblem;  // Empty: loads.
  } kCases[] = {
      {R"({"host":"h","username":"u"})", sharedMode, ""},  // No secret: any mode.
      {R"({"host":"h","password":"pw_SECRET"})", sharedMode, "chmod 600 "},
      {"pw_SECRET", privateMode, "is not a JSON object"},
      {R"({"port":1883,"password":"pw_SECRET"})", privateMode, "needs \"host\""},
      {R"({"host":""})", privateMode, "\"host\" in "},
      {R"({"host":""})", privateMode, "is empty"},
      {R"({"host":"h","topicPrefix":""})", privateMode, "is empty"},
      {R"({"host":"h","clientId":")" + std::string(70000, 'x') + R"("})", privateMode, "\"clientId\" in "},
      {R"({"host":"h","clientId":")" + std::string(70000, 'x') + R"("})", privateMode, "is longer than 65535 bytes"},
      {R"({"host":"h","port":0})", privateMode, "\"port\""},
      {R"({"host":"h","port":70000})", privateMode, "\"port\""},
      {R"({"host":"h","port":"1883"})", privateMode, "\"port\""},
      {R"({"host":"h","tls":"yes"})", privateMode, "\"tls\""},
      {R"({"host":"h","topicPrefix":"home/#"})", privateMode, "not a plain topic"},
      {R"({"host":"h","discoveryPrefix":"a//b"})", privateMode, "not a plain topic"},
      {R"({"host":"h","password":42})", privateMode, "\"password\""},
      {R"({"host":"h","keepalive":4})", privateMode, "\"keepalive\""},
      {R"({"host":"h","keepalive":1.5})", privateMode, "\"keepalive\""},
      {R"({"host":"h","caFile":"/etc/hostname"})", privateMode, "needs \"tls\": true"},
      {R"({"host":"h","tls":true,"caFile":"/nonexistent/ca.pem"})", privateMode,
       "the CA file /nonexistent/ca.pem named in "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    test::TempFolder folder;
    const auto file = folder.path() / "mqtt.json";
    std::ofstream(file) << c.text;
    // The mode is set after writing so that load sees it.
    fs::permissions(file, c.mode);
    const auto got = MqttConfig::load(file);
    if (c.wantProblem.empty()) {
      EXPECT_TRUE(std::holds_alternative<MqttConfig>(got)) << std::get<std::string>(got);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<std::string>(got));
    const auto& problem = std::get<std::string>(got);
    EXPECT_NE(problem.find(c.wantProblem), std::string::npos) << problem;
    // Every secret in the table contains "SECRET", so this catches any echo of the password.
    EXPECT_EQ(problem.find("SECRET"), std::string::npos) << problem;
    EXPECT_EQ(problem.rfind("MQTT: ", 0), 0u) << problem;
  }
}

}  // namespace
}  // namespace tolly
