// The relay run by the hub for real: `tollymac --headless` with the bundled
// tolly-relay on loopback ports and a fake camera. The hub's own watcher
// reads through the relay once it is up; a paired phone reads the camera
// through it with its token, and keeps reading while another phone pairs;
// when the relay is killed, the watcher falls back to the camera, the relay
// is restarted and the watcher returns to it, and a cry under way stays one
// cry. A hub bound to one address, loopback or a LAN address in a network
// namespace, reads its relay there. No camera password reaches any log.

#include "core/model/Base64.h"
#include "server/storage/FileSecretStore.h"
#include "server/storage/Store.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/FakeCamera.h"
#include "support/FileText.h"
#include "support/FreePort.h"
#include "support/HeadlessHub.h"
#include "support/HostileCamera.h"
#include "support/PhoneClient.h"
#include "support/PrivateNetwork.h"
#include "support/TempFolder.h"
#include "support/TestData.h"
#include "support/TestPaths.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

namespace tolly {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr const char* kPassword = "b3d:t1me@7";

// A phone's player: `seconds` of the stream copied, no decoding; its
// progress lines ("time=...") go to stderr.
std::unique_ptr<test::ChildProcess> player(const std::string& url, int seconds) {
  return std::make_unique<test::ChildProcess>(std::vector<std::string>{
      "/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-stats", "-rtsp_transport", "tcp", "-i",
      url, "-t", std::to_string(seconds), "-c", "copy", "-f", "null", "-"});
}

// Seconds of stream the player reported last, from its "time=HH:MM:SS.ss".
double secondsPlayed(const std::string& progress) {
  const auto at = progress.rfind("time=");
  if (at == std::string::npos) return 0;
  int h = 0, m = 0;
  double s = 0;
  if (std::sscanf(progress.c_str() + at, "time=%d:%d:%lf", &h, &m, &s) != 3) return 0;
  return h * 3600 + m * 60 + s;
}

// The hub's state changes on its own time; each call site says what it awaited.
::testing::AssertionResult eventually(const std::function<bool()>& check, std::chrono::seconds bound) {
  return test::eventually(check, bound, "the hub's state", 200ms);
}

// A parent corrects a camera's password from the phone: the hub watches it
// (through the relay) within seconds, not after a restart. Then the camera
// moves to another address with its user name, as the web app's form sends
// it: the new host never receives the old password, and the relay's file
// never holds it.
TEST(HubRelayTest, ACorrectedPasswordIsUsedAtOnceAndAMovedCameraDropsIt) {
  if (auto why = test::FakeCamera::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  test::TempFolder tmp;
  const auto data = tmp.path() / "data";
  test::FakeCamera camera({.codec = test::FakeCamera::Codec::aac, .user = "nanny", .password = kPassword});
  const UUID id = *UUID::parse("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
  {
    Store store(data);
    ASSERT_TRUE(store.upsertCamera({id, "Nursery", camera.url(), "nanny"}).saved());
    ASSERT_TRUE(FileSecretStore(data).setPassword("an-old-typo", id));
  }
  std::vector<std::string> lines;
  auto hub = test::startHeadlessHub(tmp, data, test::freeLoopbackPort(), lines);
  ASSERT_FALSE(lines.empty()) << hub->errorOutput();
  const test::PhoneClient phone(test::hubBase(lines));
  const auto ann = test::pairPhone(*hub, phone, "Ann's phone");
  ASSERT_TRUE(ann) << hub->errorOutput();
  const std::string cameraPath = "/v1/cameras/" + id.string();

  ASSERT_EQ(phone.send("PATCH", cameraPath, json{{"password", kPassword}}.dump(), ann->token).status, 200);
  json health;
  auto watched = [&] {
    const auto reply = phone.send("GET", "/v1/health", "", ann->token);
    if (reply.status != 200) return false;
    health = json::parse(reply.body);
    const json& nursery = health["cameras"][0];
    return health["relay"]["usable"] == true && nursery["state"] == "watching" && nursery["relay"] == "ready";
  };
  EXPECT_TRUE(eventually(watched, 30s)) << "the corrected password was not used: " << health.dump();

  test::HostileCamera standIn(test::HostileCamera::Answer::unauthorized);
  ASSERT_EQ(phone.send("PATCH", cameraPath, json{{"url", standIn.url()}, {"username", "nanny"}}.dump(), ann->token).status,
            200);
  // The relay's file follows the move without the old password.
  const std::string& standInURL = standIn.url();  // rtsp://127.0.0.1:PORT/cam
  const std::string standInHost = standInURL.substr(7, standInURL.rfind('/') - 7);
  std::string relayFile;
  EXPECT_TRUE(eventually(
      [&] {
        relayFile = test::fileText(data / "relay" / "mediamtx.yml");
        return relayFile.find(standInHost) != std::string::npos;
      },
      30s))
      << "the move did not reach the relay";
  for (const char* secret : {kPassword, "b3d%3At1me%407"}) {
    EXPECT_EQ(relayFile.find(secret), std::string::npos) << "the old password stayed in the relay's file";
  }
  // Whatever reaches the new host (refused with a Basic challenge, a client
  // answers with the login it holds) is not the old one. The relay's first
  // connection is an anonymous look at the camera; a login would come on a
  // later one, so wait until a second connection has ended.
  std::string seen;
  eventually(
      [&] {
        seen.clear();
        for (const auto& line : standIn.linesSoFar()) seen += line + "\n";
        return seen.find(" login ") != std::string::npos || seen.find("CLOSED 2 ") != std::string::npos;
      },
      30s);
  EXPECT_EQ(seen.find(base64Encode(std::string("nanny:") + kPassword)), std::string::npos) << seen;
  hub->signal(SIGTERM);
  hub->readRest();
  EXPECT_EQ(hub->wait(), 0);
}

TEST(HubRelayTest, TheHubReadsThroughItsRelayAndFallsBackWhenTheRelayDies) {
  if (auto why = test::FakeCamera::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  test::TempFolder tmp;
  const auto data = tmp.path() / "data";
  test::FakeCamera camera({.codec = test::FakeCamera::Codec::aac, .user = "nanny", .password = kPassword});
  const UUID id = *UUID::parse("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
  {
    Store store(data);
    ASSERT_TRUE(store.upsertCamera({id, "Nursery", camera.url(), "nanny"}).saved());
    ASSERT_TRUE(FileSecretStore(data).setPassword(kPassword, id));
  }
  const std::uint16_t rtspPort = test::freeLoopbackPort();
  const std::uint16_t apiPort = test::freeLoopbackPort();
  test::ChildProcess hub({tolly::test::tollymacProgram(), "--headless", "--port", "0", "--bind", "127.0.0.1",
                          "--no-bonjour", "--data-dir", data.string(), "--relay-port", std::to_string(rtspPort),
                          "--relay-api-port", std::to_string(apiPort), "--mediamtx", tolly::test::relayProgram()},
                         {"HOME=" + tmp.path().string(), "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (tmp.path() / "none").string(),
                          "DBUS_SYSTEM_BUS_ADDRESS=", "TOLLY_YAMNET_MODEL=", "GST_DEBUG=*:6"});
  const auto lines = hub.readUntil("Relay: ", true);
  ASSERT_FALSE(lines.empty()) << hub.errorOutput();
  const test::PhoneClient phone(test::hubBase(lines));

  const auto ann = test::pairPhone(hub, phone, "Ann's phone");
  ASSERT_TRUE(ann) << "the phone did not pair; " << hub.errorOutput();
  const std::string token = ann->token;

  json health;
  auto relayCarriesTheHub = [&] {
    const auto reply = phone.send("GET", "/v1/health", "", token);
    if (reply.status != 200) return false;
    health = json::parse(reply.body);
    const json& nursery = health["cameras"][0];
    return health["relay"]["usable"] == true && nursery["state"] == "watching" && nursery["relay"] == "ready" &&
           nursery.value("relayReaders", 0) >= 1;
  };
  ASSERT_TRUE(eventually(relayCarriesTheHub, 60s)) << health.dump();
  EXPECT_EQ(health["relay"]["state"], "running");
  EXPECT_EQ(health["relay"]["camerasReady"], 1);

  // Phones are given the relay's address on the hub's own address.
  const auto listed = phone.send("GET", "/v1/cameras", "", token);
  ASSERT_EQ(listed.status, 200);
  const json entry = json::parse(listed.body)[0];
  EXPECT_EQ(entry.value("relayURL", ""), "rtsp://127.0.0.1:" + std::to_string(rtspPort) + "/" + id.lowerString());

  // The phone plays the camera through the relay with its own login (the
  // relay takes it up when the hub rewrites its file); a wrong token is
  // refused.
  const std::string relayBase = "127.0.0.1:" + std::to_string(rtspPort) + "/" + id.lowerString();
  std::unique_ptr<test::ChildProcess> annPlays;
  ASSERT_TRUE(eventually(
      [&] {
        annPlays = player("rtsp://" + ann->deviceId + ":" + token + "@" + relayBase, 6);
        // Playing once a second of stream went by; a refusal ends the player.
        for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
          if (secondsPlayed(annPlays->errorOutput()) >= 1) return true;
          if (annPlays->waitForExit(200ms)) return false;
        }
        return false;
      },
      30s))
      << annPlays->errorOutput();
  auto wrong = player("rtsp://" + ann->deviceId + ":not-the-token@" + relayBase, 2);
  EXPECT_NE(wrong->wait(30s), 0);
  EXPECT_NE(wrong->errorOutput().find("401"), std::string::npos) << wrong->errorOutput();

  // Another phone pairs while the first one plays: the relay takes the new
  // login without cutting the stream already playing.
  const test::PhoneClient bensPhone(test::hubBase(lines));
  const auto ben = test::pairPhone(hub, bensPhone, "Ben's phone");
  ASSERT_TRUE(ben);
  std::unique_ptr<test::ChildProcess> benPlays;
  EXPECT_TRUE(eventually(
      [&] {
        benPlays = player("rtsp://" + ben->deviceId + ":" + ben->token + "@" + relayBase, 1);
        return benPlays->wait(20s) == 0;
      },
      30s))
      << benPlays->errorOutput();
  EXPECT_EQ(annPlays->wait(30s), 0) << annPlays->errorOutput();
  EXPECT_GE(secondsPlayed(annPlays->errorOutput()), 5.5) << annPlays->errorOutput();

  // The relay dies: the hub notices, restarts it and comes back through it.
  const std::string pidText = test::fileText(data / "relay" / "relay.pid");
  ASSERT_FALSE(pidText.empty());
  const pid_t relayPid = std::stoi(pidText);
  ASSERT_EQ(::kill(relayPid, SIGKILL), 0);
  ASSERT_TRUE(eventually(
      [&] {
        const auto reply = phone.send("GET", "/v1/health", "", token);
        if (reply.status != 200) return false;
        health = json::parse(reply.body);
        return health["relay"]["restarts"] == 1;
      },
      30s))
      << health.dump();
  ASSERT_TRUE(eventually(relayCarriesTheHub, 60s)) << health.dump();
  EXPECT_NE(std::stoi(test::fileText(data / "relay" / "relay.pid")), relayPid);

  hub.signal(SIGTERM);
  const auto rest = hub.readRest();
  EXPECT_EQ(hub.wait(), 0);
  EXPECT_FALSE(std::filesystem::exists(data / "relay" / "relay.pid"));
  std::string everything = test::fileText(data / "relay" / "relay.log") + test::fileText(data / "flight.log") +
                           hub.errorOutput(1 << 20);
  for (const auto& line : lines) everything += line + "\n";
  for (const auto& line : rest) everything += line + "\n";
  for (const char* secret : {kPassword, "b3d%3At1me%407"}) {
    EXPECT_EQ(everything.find(secret), std::string::npos) << "a camera password reached a log";
  }
  EXPECT_NE(test::fileText(data / "relay" / "relay.log").find("[RTSP] listener opened on 127.0.0.1:"),
            std::string::npos)
      << "the relay's output is kept, and it listens on the hub's address only";
}

// How often `what` occurs in `text`.
std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
  return count;
}

// Two cameras cry without pause while the relay is killed: the hub reads
// them directly, then through the restarted relay again, and each cry stays
// one episode: one alert and one record per camera. Before, each switch of
// source ended the episode and opened a new one.
TEST(HubRelayTest, ARelayRestartIsNotANewCry) {
  if (auto why = test::FakeCamera::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  test::TempFolder tmp;
  const auto data = tmp.path() / "data";
  const std::string cry =
      test::testDataPath("cry/hungry-02c3b725-26e4-4a2c-9336-04ddc58836d9-1430726196216-1.7-m-04-hu.wav");
  test::FakeCamera nurseryCamera({.codec = test::FakeCamera::Codec::aac, .audioFile = cry});
  test::FakeCamera hallCamera({.codec = test::FakeCamera::Codec::aac, .audioFile = cry});
  const struct {
    UUID id;
    std::string name;
    std::string url;
  } cameras[] = {
      {*UUID::parse("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"), "Nursery", nurseryCamera.url()},
      {*UUID::parse("1B2C3D4E-5F60-4B7C-8D9E-0F1A2B3C4D5E"), "Hall", hallCamera.url()},
  };
  {
    Store store(data);
    for (const auto& c : cameras) ASSERT_TRUE(store.upsertCamera({c.id, c.name, c.url, std::nullopt}).saved());
  }
  std::vector<std::string> lines;
  auto hub = test::startHeadlessHub(tmp, data, test::freeLoopbackPort(), lines);
  ASSERT_FALSE(lines.empty()) << hub->errorOutput();
  const test::PhoneClient phone(test::hubBase(lines));
  const auto ann = test::pairPhone(*hub, phone, "Ann's phone");
  ASSERT_TRUE(ann) << hub->errorOutput();

  const auto flightLog = data / "flight.log";
  auto said = [](const UUID& id, const std::string& what) { return "camera " + id.string() + ": " + what; };
  json health;
  // Every camera watching through the relay, and `more` true of each.
  auto throughRelay = [&](const std::function<bool(const json& camera)>& more) {
    const auto reply = phone.send("GET", "/v1/health", "", ann->token);
    if (reply.status != 200) return false;
    health = json::parse(reply.body);
    if (health["relay"]["usable"] != true || health["cameras"].size() != std::size(cameras)) return false;
    for (const json& camera : health["cameras"]) {
      if (camera["state"] != "watching" || camera["relay"] != "ready" || camera.value("relayReaders", 0) < 1 ||
          !more(camera)) {
        return false;
      }
    }
    return true;
  };
  // Both episodes open, through the relay; the flight log holds what led
  // there, so the opens counted below are those that come after.
  ASSERT_TRUE(eventually(
      [&] {
        const std::string history = test::fileText(flightLog);
        for (const auto& c : cameras) {
          if (history.find(said(c.id, "cry episode started")) == std::string::npos) return false;
        }
        return throughRelay([](const json& camera) { return camera["crying"] == true; });
      },
      90s))
      << health.dump() << "\n" << test::fileText(flightLog);
  std::map<UUID, std::size_t> opensBefore;
  for (const auto& c : cameras) opensBefore[c.id] = occurrences(test::fileText(flightLog), said(c.id, "opened audio="));

  const pid_t relayPid = std::stoi(test::fileText(data / "relay" / "relay.pid"));
  ASSERT_EQ(::kill(relayPid, SIGKILL), 0);
  // The relay's death takes every camera to a direct read (one open each),
  // and the restarted relay takes them back (another).
  ASSERT_TRUE(eventually(
      [&] {
        const std::string history = test::fileText(flightLog);
        for (const auto& c : cameras) {
          if (occurrences(history, said(c.id, "opened audio=")) < opensBefore[c.id] + 2) return false;
        }
        return throughRelay([](const json&) { return true; }) && health["relay"]["restarts"] == 1;
      },
      90s))
      << health.dump() << "\n" << test::fileText(flightLog);
  EXPECT_NE(hub->errorOutput(1 << 20).find("Relay down; watchers read cameras directly"), std::string::npos);
  // The detector behind the restarted relay hears the cry: the episode
  // carried over goes on (or, the fault, a new one opens).
  std::string history;
  EXPECT_TRUE(eventually(
      [&] {
        history = test::fileText(flightLog);
        for (const auto& c : cameras) {
          const auto lastOpen = history.rfind(said(c.id, "opened audio="));
          if (history.find(said(c.id, "crying ("), lastOpen) == std::string::npos) return false;
        }
        return true;
      },
      60s))
      << history;

  hub->signal(SIGTERM);
  hub->readRest();
  EXPECT_EQ(hub->wait(), 0) << hub->errorOutput();
  history = test::fileText(flightLog);
  const json events = json::parse(test::fileText(data / "events.json"));
  for (const auto& c : cameras) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(occurrences(history, "alert cry: " + c.name + " - Baby is crying."), 1u) << history;
    EXPECT_EQ(occurrences(history, said(c.id, "cry episode started")), 1u) << history;
    std::size_t records = 0;
    for (const json& event : events) records += event["cameraID"] == c.id.string() && event["kind"] == "cry";
    EXPECT_EQ(records, 1u) << events.dump();
  }
}

// The hub bound to `address`, one of this computer's own, with its relay
// on: it runs its relay there, reads it there and hears the cry through it.
// Before, it read the relay on 127.0.0.1, where nothing listened, while the
// relay counted as usable.
void hearsTheCryThroughItsRelayBoundTo(const std::string& address) {
  test::TempFolder tmp;
  const auto data = tmp.path() / "data";
  test::FakeCamera camera({.codec = test::FakeCamera::Codec::aac,
                           .audioFile = test::testDataPath(
                               "cry/hungry-02c3b725-26e4-4a2c-9336-04ddc58836d9-1430726196216-1.7-m-04-hu.wav"),
                           .user = "nanny", .password = kPassword});
  const UUID id = *UUID::parse("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
  {
    Store store(data);
    ASSERT_TRUE(store.upsertCamera({id, "Nursery", camera.url(), "nanny"}).saved());
    ASSERT_TRUE(FileSecretStore(data).setPassword(kPassword, id));
  }
  const std::uint16_t rtspPort = test::freeLoopbackPort();
  const std::uint16_t apiPort = test::freeLoopbackPort();
  test::ChildProcess hub({tolly::test::tollymacProgram(), "--headless", "--port", "0", "--bind", address,
                          "--no-bonjour", "--data-dir", data.string(), "--relay-port", std::to_string(rtspPort),
                          "--relay-api-port", std::to_string(apiPort), "--mediamtx", tolly::test::relayProgram()},
                         {"HOME=" + tmp.path().string(), "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (tmp.path() / "none").string(),
                          "DBUS_SYSTEM_BUS_ADDRESS=", "TOLLY_YAMNET_MODEL="});
  const auto lines = hub.readUntil("Relay: ", true);
  ASSERT_FALSE(lines.empty()) << hub.errorOutput();
  const std::string listening = "listening on port ";
  const std::string port = lines.front().substr(lines.front().find(listening) + listening.size());
  const std::string host = address.find(':') == std::string::npos ? address : "[" + address + "]";
  const test::PhoneClient phone("http://" + host + ":" + port);
  const auto ann = test::pairPhone(hub, phone, "Ann's phone");
  ASSERT_TRUE(ann) << "the phone did not pair; " << hub.errorOutput();

  EXPECT_TRUE(eventually([&] { return test::fileText(data / "flight.log").find("cry episode started") != std::string::npos; },
                         60s))
      << "no cry heard; " << test::fileText(data / "flight.log");
  json health;
  EXPECT_TRUE(eventually(
      [&] {
        const auto reply = phone.send("GET", "/v1/health", "", ann->token);
        if (reply.status != 200) return false;
        health = json::parse(reply.body);
        const json& nursery = health["cameras"][0];
        return health["relay"]["usable"] == true && nursery["relay"] == "ready" && nursery.value("relayReaders", 0) >= 1;
      },
      30s))
      << health.dump();
  EXPECT_NE(test::fileText(data / "relay" / "relay.log").find("[RTSP] listener opened on " + address + ":"),
            std::string::npos);
  hub.signal(SIGTERM);
  EXPECT_EQ(hub.wait(), 0);
}

TEST(HubRelayTest, AHubBoundToOneAddressHearsTheCryThroughItsRelay) {
  if (auto why = test::FakeCamera::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  hearsTheCryThroughItsRelayBoundTo("127.0.0.2");
}

// The same on IPv6: the relay listens on ::1 with the hub.
TEST(HubRelayTest, AHubBoundToIPv6LoopbackHearsTheCryThroughItsRelay) {
  if (auto why = test::FakeCamera::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  hearsTheCryThroughItsRelayBoundTo("::1");
}

// The same on a home network's address: the camera, the hub and its relay
// in a network namespace of the test's own, bound to 192.168.77.2/24. The
// hub reads its relay from that address, not from loopback.
TEST(HubRelayTest, AHubBoundToALANAddressHearsTheCryThroughItsRelay) {
  if (auto why = test::FakeCamera::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  if (auto why = test::PrivateNetwork::unavailableReason()) GTEST_SKIP() << *why;
  const test::PrivateNetwork lan;
  lan.run([&] { hearsTheCryThroughItsRelayBoundTo(lan.address()); });
}

// A camera's fault reads the same through the relay as directly: a refused
// login is "needs login", a refused connection says so, instead of the
// relay's own "5XX" answer to the hub.
TEST(HubRelayTest, ACamerasFaultReadsTheSameThroughTheRelay) {
  test::TempFolder tmp;
  const auto data = tmp.path() / "data";
  test::HostileCamera refusing(test::HostileCamera::Answer::unauthorized);
  const UUID locked = *UUID::parse("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
  const UUID away = *UUID::parse("1B2C3D4E-5F60-4B7C-8D9E-0F1A2B3C4D5E");
  {
    Store store(data);
    ASSERT_TRUE(store.upsertCamera({locked, "Nursery", refusing.url(), "nanny"}).saved());
    ASSERT_TRUE(FileSecretStore(data).setPassword("wrong", locked));
    ASSERT_TRUE(store.upsertCamera({away, "Hall", "rtsp://127.0.0.1:" + std::to_string(test::freeLoopbackPort()) + "/x",
                                    std::nullopt}).saved());
  }
  std::vector<std::string> lines;
  auto started = test::startHeadlessHub(tmp, data, test::freeLoopbackPort(), lines);
  test::ChildProcess& hub = *started;
  ASSERT_FALSE(lines.empty()) << hub.errorOutput();
  const test::PhoneClient phone(test::hubBase(lines));
  const auto ann = test::pairPhone(hub, phone, "Ann's phone");
  ASSERT_TRUE(ann) << "the phone did not pair; " << hub.errorOutput();
  json health;
  EXPECT_TRUE(eventually(
      [&] {
        const auto reply = phone.send("GET", "/v1/health", "", ann->token);
        if (reply.status != 200) return false;
        health = json::parse(reply.body);
        return health["relay"]["usable"] == true && health["cameras"][0]["state"] == "needsLogin" &&
               health["cameras"][1].value("reason", "") == "Camera refused the connection";
      },
      60s))
      << health.dump();
  EXPECT_EQ(health["cameras"][0].value("reason", ""), "Camera rejected the login");
  // Under load the hub may read the camera itself once before the relay is
  // usable; what must not happen is the relay asking again within the minute.
  // The hub's own reading is FFmpeg's ("Lavf..."); every other login is the relay's.
  EXPECT_EQ(refusing.connectionsWithLogin() - refusing.connectionsWithLogin("Lavf"), 1)
      << "the relay asked the camera again within the minute";
  hub.signal(SIGTERM);
  EXPECT_EQ(hub.wait(), 0);
}

// One camera the relay cannot take (an address edited by hand) never jams
// it: the relay leaves that path out and says why, the hub shows the reason
// and reads that camera directly, and the other camera goes on through the
// relay. Before, the relay refused the whole file and restarted for ever.
TEST(HubRelayTest, OneCameraTheRelayCannotTakeJamsNothing) {
  if (auto why = test::FakeCamera::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  test::TempFolder tmp;
  const auto data = tmp.path() / "data";
  test::FakeCamera camera({.codec = test::FakeCamera::Codec::aac});
  const UUID nursery = *UUID::parse("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
  const UUID hall = *UUID::parse("1B2C3D4E-5F60-4B7C-8D9E-0F1A2B3C4D5E");
  {
    Store store(data);
    ASSERT_TRUE(store.upsertCamera({nursery, "Nursery", camera.url(), std::nullopt}).saved());
    ASSERT_TRUE(store.upsertCamera({hall, "Hall", "http://127.0.0.1:9/x", std::nullopt}).saved());
  }
  std::vector<std::string> lines;
  auto started = test::startHeadlessHub(tmp, data, test::freeLoopbackPort(), lines);
  test::ChildProcess& hub = *started;
  ASSERT_FALSE(lines.empty()) << hub.errorOutput();
  const test::PhoneClient phone(test::hubBase(lines));
  const auto ann = test::pairPhone(hub, phone, "Ann's phone");
  ASSERT_TRUE(ann) << "the phone did not pair; " << hub.errorOutput();
  json health;
  EXPECT_TRUE(eventually(
      [&] {
        const auto reply = phone.send("GET", "/v1/health", "", ann->token);
        if (reply.status != 200) return false;
        health = json::parse(reply.body);
        return health["relay"]["usable"] == true && health["cameras"][0]["state"] == "watching" &&
               health["cameras"][0]["relay"] == "ready" && health["cameras"][0].value("relayReaders", 0) >= 1 &&
               health["cameras"][1].value("reason", "") ==
                   "Not an RTSP address: only rtsp:// and rtsps:// cameras are watched";
      },
      60s))
      << health.dump();
  EXPECT_EQ(health["relay"].value("reason", "").rfind("Relay left out 1 path: refused path: 'paths.", 0), 0u)
      << health.dump();
  EXPECT_EQ(health["relay"]["restarts"], 0);
  hub.signal(SIGTERM);
  EXPECT_EQ(hub.wait(), 0);
}

// An rtsps:// camera (a certificate of its own making) reads the same
// through the relay as directly: with its password it is watched, with a
// wrong one it shows the same state in the same words.
TEST(HubRelayTest, AnRtspsCameraReadsTheSameThroughTheRelayAsDirectly) {
  if (auto why = test::FakeCamera::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  test::FakeCamera camera({.codec = test::FakeCamera::Codec::aac, .user = "nanny", .password = kPassword, .tls = true});
  const UUID nursery = *UUID::parse("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
  const UUID hall = *UUID::parse("1B2C3D4E-5F60-4B7C-8D9E-0F1A2B3C4D5E");
  std::map<bool, json> refusedCamera;  // Through the relay or not → the wrong password's camera.
  for (const bool throughRelay : {false, true}) {
    SCOPED_TRACE(throughRelay ? "through the relay" : "directly");
    test::TempFolder tmp;
    const auto data = tmp.path() / "data";
    {
      Store store(data);
      ASSERT_TRUE(store.upsertCamera({nursery, "Nursery", camera.url(), "nanny"}).saved());
      ASSERT_TRUE(store.upsertCamera({hall, "Hall", camera.url(), "nanny"}).saved());
      ASSERT_TRUE(FileSecretStore(data).setPassword(kPassword, nursery));
      ASSERT_TRUE(FileSecretStore(data).setPassword("wrong", hall));
    }
    std::vector<std::string> lines;
    auto started = test::startHeadlessHub(tmp, data, test::freeLoopbackPort(), lines,
                            throughRelay ? std::vector<std::string>{} : std::vector<std::string>{"--no-relay"});
    test::ChildProcess& hub = *started;
    ASSERT_FALSE(lines.empty()) << hub.errorOutput();
    const test::PhoneClient phone(test::hubBase(lines));
    const auto ann = test::pairPhone(hub, phone, "Ann's phone");
    ASSERT_TRUE(ann) << "the phone did not pair; " << hub.errorOutput();
    json health;
    EXPECT_TRUE(eventually(
        [&] {
          const auto reply = phone.send("GET", "/v1/health", "", ann->token);
          if (reply.status != 200) return false;
          health = json::parse(reply.body);
          const json& watched = health["cameras"][0];
          return watched["state"] == "watching" && health["cameras"][1]["state"] == "needsLogin" &&
                 (!throughRelay || (health["relay"]["usable"] == true && watched["relay"] == "ready"));
        },
        60s))
        << health.dump();
    refusedCamera[throughRelay] = health["cameras"][1];
    hub.signal(SIGTERM);
    EXPECT_EQ(hub.wait(), 0);
  }
  for (const char* field : {"state", "reason", "summary", "healthy"}) {
    SCOPED_TRACE(field);
    EXPECT_EQ(refusedCamera[true].value(field, json()), refusedCamera[false].value(field, json()));
  }
}

}  // namespace
}  // namespace tolly
