// A phone's first minutes with a real `tollymac --headless`, over real HTTP
// on loopback: it asks to pair, the code is read off the hub's output as a
// parent would read it off the screen, and with its token the phone lists
// cameras, adds one whose URL carries a login, renames it and moves it with
// a new password to where the camera is, reads the state while the camera
// cries and the events, registers for push and finally removes itself.

#include "server/storage/FileSecretStore.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/FakeCamera.h"
#include "support/FileText.h"
#include "support/PhoneClient.h"
#include "support/RawClient.h"
#include "support/TempFolder.h"
#include "support/TestData.h"
#include "support/TestPaths.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <thread>

namespace tolly {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;

TEST(PhonePairingTest, APhonePairsAddsACameraRegistersForPushAndLeaves) {
  if (auto why = test::FakeCamera::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  test::TempFolder tmp;
  const auto data = tmp.path() / "data";
  const std::string newPassword = "s3cr-n3w";
  // Where the camera really is, crying; the phone first adds it at a wrong address.
  test::FakeCamera crying({.codec = test::FakeCamera::Codec::aac,
                           .audioFile = test::testDataPath(
                               "cry/hungry-02c3b725-26e4-4a2c-9336-04ddc58836d9-1430726196216-1.7-m-04-hu.wav"),
                           .user = "nanny", .password = newPassword});
  test::ChildProcess hub(
      {tolly::test::tollymacProgram(), "--headless", "--port", "0", "--bind", "127.0.0.1", "--no-bonjour", "--no-relay",
       "--data-dir", data.string()},
      // No session bus: camera passwords go to the data folder's secrets file.
      {"HOME=" + tmp.path().string(), "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (tmp.path() / "none").string(),
       "DBUS_SYSTEM_BUS_ADDRESS=", "TOLLY_YAMNET_MODEL="});
  const auto lines = hub.readUntil("Relay: ", true);
  ASSERT_FALSE(lines.empty()) << hub.errorOutput();
  const std::string listening = "listening on port ";
  const std::string& first = lines.front();
  ASSERT_NE(first.find(listening), std::string::npos) << first;
  const std::string port = first.substr(first.find(listening) + listening.size());
  const test::PhoneClient phone("http://127.0.0.1:" + port);

  // A stranger is turned away on the head alone: the body it announced is
  // never waited for.
  test::RawClient stranger("127.0.0.1", static_cast<std::uint16_t>(std::stoi(port)));
  stranger.send("POST /v1/cameras HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nContent-Length: 65536\r\n\r\n");
  const auto refused = stranger.readToEnd();
  EXPECT_EQ(test::RawClient::status(refused.bytes), 401) << refused.bytes;
  EXPECT_THAT(refused.bytes, HasSubstr("WWW-Authenticate: Bearer\r\n"));
  EXPECT_EQ(json::parse(test::RawClient::body(refused.bytes))["error"], "Pair this phone with Tolly Mac first");
  const auto start = phone.send("POST", "/v1/pair/start");
  ASSERT_EQ(start.status, 200) << start.body;
  EXPECT_EQ(json::parse(start.body)["expiresInSeconds"], 120);
  const auto shown = hub.readUntil("Pairing code: ", true);
  ASSERT_FALSE(shown.empty()) << "the hub did not show a pairing code";
  const std::string code = shown.back().substr(std::string("Pairing code: ").size());
  ASSERT_THAT(code, ::testing::MatchesRegex("[0-9]{6}"));

  const auto paired = phone.send("POST", "/v1/pair/confirm",
                                 json{{"code", code}, {"deviceName", "Ann's phone"}}.dump());
  ASSERT_EQ(paired.status, 200) << paired.body;
  const std::string token = json::parse(paired.body)["token"];
  const std::string deviceID = json::parse(paired.body)["deviceId"];
  EXPECT_EQ(json::parse(paired.body)["serverName"], "Tolly Mac");

  const auto none = phone.send("GET", "/v1/cameras", "", token);
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "[]");

  const auto added = phone.send(
      "POST", "/v1/cameras",
      json{{"name", "Nursery"}, {"url", "rtsp://nanny:s3cr%40t%3Apw@127.0.0.1:9/live"}}.dump(), token);
  ASSERT_EQ(added.status, 201) << added.body;
  const json camera = json::parse(added.body);
  EXPECT_EQ(camera["url"], "rtsp://127.0.0.1:9/live");
  EXPECT_EQ(camera["username"], "nanny");
  EXPECT_EQ(camera["hasPassword"], true);
  const UUID cameraID = *UUID::parse(camera["id"].get<std::string>());

  // The parent renames the camera, then moves it with a new password, as
  // the web app's form sends it (address, user name and password).
  const std::string cameraPath = "/v1/cameras/" + cameraID.string();
  const auto renamed = phone.send("PATCH", cameraPath, json{{"name", " Nursery \U0001F476 "}}.dump(), token);
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(json::parse(renamed.body)["name"], "Nursery \U0001F476");
  const auto moved = phone.send(
      "PATCH", cameraPath,
      json{{"url", crying.url()}, {"username", "nanny"}, {"password", newPassword}}.dump(), token);
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(json::parse(moved.body)["hasPassword"], true);

  const auto listed = phone.send("GET", "/v1/cameras", "", token);
  ASSERT_EQ(json::parse(listed.body).size(), 1u);
  EXPECT_THAT(listed.body, HasSubstr(R"("url":"rtsp:\/\/)")) << "slashes written \\/";
  // The phone reads the state while the camera cries.
  std::string state;
  EXPECT_TRUE(test::eventually(
      [&] {
        const auto reply = phone.send("GET", "/v1/state", "", token);
        state = std::to_string(reply.status) + " " + reply.body;
        if (reply.status != 200) return false;
        const json parsed = json::parse(reply.body);
        return parsed["cameras"].size() == 1 && parsed["cameras"][0].value("episode", "") == "cry";
      },
      std::chrono::seconds(60), "the phone to read the cry", std::chrono::milliseconds(250)))
      << state;
  const auto events = phone.send("GET", "/v1/events?since=0", "", token);
  EXPECT_EQ(events.status, 200) << events.body;
  EXPECT_TRUE(json::parse(events.body).contains("events"));
  const std::string pushToken(64, 'a');
  const auto push = phone.send("PUT", "/v1/devices/me/apns", json{{"apnsToken", pushToken}}.dump(), token);
  EXPECT_EQ(push.status, 200) << push.body;
  EXPECT_EQ(json::parse(push.body)["pushEnabled"], true);

  EXPECT_EQ(phone.send("DELETE", "/v1/devices/" + deviceID, "", token).status, 204);
  EXPECT_EQ(phone.send("GET", "/v1/cameras", "", token).status, 401) << "a removed phone is a stranger";

  hub.signal(SIGTERM);
  const auto rest = hub.readRest();
  EXPECT_THAT(rest, ::testing::Contains("Tolly Mac stopping"));
  EXPECT_EQ(hub.wait(), 0);

  EXPECT_EQ(FileSecretStore(data).password(cameraID), newPassword) << "the password is in the secret store";
  for (const char* file : {"cameras.json", "devices.json", "events.json", "flight.log"}) {
    const std::string text = test::fileText(data / file);
    EXPECT_THAT(text, Not(HasSubstr("s3cr"))) << file;
    EXPECT_THAT(text, Not(HasSubstr(token))) << file;
  }
  EXPECT_THAT(test::fileText(data / "cameras.json"), HasSubstr("nanny"));
  for (const auto& line : rest) {
    EXPECT_THAT(line, Not(HasSubstr("s3cr")));
    EXPECT_THAT(line, Not(HasSubstr(token)));
  }
  EXPECT_THAT(hub.errorOutput(100000), Not(HasSubstr(token)));
  EXPECT_THAT(hub.errorOutput(100000), Not(HasSubstr("s3cr")));
}

}  // namespace
}  // namespace tolly
