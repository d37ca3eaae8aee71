/*
 * Drives the API router through the shared test bench, which supplies a store in a temporary
 * folder, a manual clock, a pairing session, health and relay state, and a call helper that
 * returns status, headers and JSON. Authentication is checked before routing. Unknown paths give
 * 404, and wrong methods on known resources give 405. Pairing has a two-minute window, a limit on
 * starts and a lockout after five wrong codes, with loopback peers exempt from the lockout. Only a
 * token's hash is stored or logged. Relay URLs follow the Host header the phone used. Events can
 * be filtered by ISO date or unix seconds, and a push token can be changed only for the calling
 * device.
 */
#include "server/api/APIRouter.h"

#include "support/LogCapture.h"
#include "APITestBench.h"
#include "server/storage/SecureHash.h"
#include "support/FileText.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tolly {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;

const UUID kCam = *UUID::parse("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
const UUID kCam2 = *UUID::parse("1B2C3D4E-5F6A-4B7C-8D9E-0F1A2B3C4D5E");

class APIRouterTest : public ::testing::Test, protected test::APITestBench {};

TEST_F(APIRouterTest, RefusesWhatItCannotAnswer) {
  // The second phone is removed at once, so its token stands for a device that no longer exists.
  const std::string token = pair();
  const std::string removed = pair("Old phone");
  const std::string removedID = store->devices().back().id.string();
  ASSERT_EQ(call("DELETE", "/v1/devices/" + removedID, "", token).status, 204);

  const struct {
    const char* name;
    std::string method, target, body;
    std::optional<std::string> token;
    int status;
    std::string error;
  } cases[] = {
      {"no token", "GET", "/v1/cameras", "", std::nullopt, 401, "Pair this phone with Tolly Mac first"},
      {"unknown token", "POST", "/v1/cameras", "{}", std::string("nope"), 401, "Pair this phone with Tolly Mac first"},
      {"removed device", "GET", "/v1/state", "", removed, 401, "Pair this phone with Tolly Mac first"},
      {"POST /healthz", "POST", "/healthz", "", std::nullopt, 404, "Not found"},
      {"outside /v1", "GET", "/index.html", "", token, 404, "Not found"},
      {"GET pair/start without token", "GET", "/v1/pair/start", "", std::nullopt, 401,
       "Pair this phone with Tolly Mac first"},
      {"GET pair/start", "GET", "/v1/pair/start", "", token, 404, "Not found"},
      {"GET one camera", "GET", "/v1/cameras/" + kCam.string(), "", token, 405, "Method not allowed"},
      {"POST state", "POST", "/v1/state", "", token, 405, "Method not allowed"},
      {"other resource", "GET", "/v1/other", "", token, 404, "Not found"},
      {"bare /v1", "GET", "/v1", "", token, 404, "Not found"},
      {"PATCH bad id", "PATCH", "/v1/cameras/not-a-uuid", "{}", token, 404, "No such camera"},
      {"PATCH unknown id", "PATCH", "/v1/cameras/" + kCam.string(), "{}", token, 404, "No such camera"},
      {"DELETE bad camera id", "DELETE", "/v1/cameras/xyz", "", token, 404, "No such camera"},
      {"DELETE unknown camera", "DELETE", "/v1/cameras/" + kCam.string(), "", token, 404, "No such camera"},
      {"DELETE bad device id", "DELETE", "/v1/devices/not-a-uuid", "", token, 404, "No such device"},
      {"DELETE unknown device", "DELETE", "/v1/devices/" + kCam.string(), "", token, 404, "No such device"},
      {"since a word", "GET", "/v1/events?since=yesterday", "", token, 400, "since must be ISO 8601 or unix seconds"},
      {"since inf", "GET", "/v1/events?since=inf", "", token, 400, "since must be ISO 8601 or unix seconds"},
      {"apns not JSON", "PUT", "/v1/devices/me/apns", "{", token, 400, "Bad JSON"},
      {"apns 15 digits", "PUT", "/v1/devices/me/apns", R"({"apnsToken":"0123456789abcde"})", token, 400,
       "Bad APNs token"},
      {"apns not hex", "PUT", "/v1/devices/me/apns", R"({"apnsToken":"0123456789abcdefg"})", token, 400,
       "Bad APNs token"},
      // A misspelt key would otherwise turn push off without a word.
      {"apns misspelt key", "PUT", "/v1/devices/me/apns", R"({"apnToken":"0123456789abcdef"})", token, 400,
       "Bad JSON"},
      {"camera not JSON", "POST", "/v1/cameras", "[]", token, 400, "Bad JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const test::Reply reply = call(c.method, c.target, c.body, c.token);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.error(), c.error);
    const bool challenged =
        std::find(reply.headers.begin(), reply.headers.end(),
                  std::pair<std::string, std::string>("WWW-Authenticate", "Bearer")) != reply.headers.end();
    // Only 401 replies carry the Bearer challenge header. Every other refusal must leave it out.
    EXPECT_EQ(challenged, c.status == 401) << "401 from the preflight carries the challenge";
  }
  // None of the refused requests changed the store: one device remains and there are still no
  // cameras.
  EXPECT_EQ(store->devices().size(), 1u);
  EXPECT_TRUE(store->cameras().empty());
}

TEST_F(APIRouterTest, PairingGivesATokenThatOnlyItsHashIsStoredFor) {
  test::LogCapture log;
  const test::Reply start = call("POST", "/v1/pair/start");
  EXPECT_EQ(start.status, 200);
  EXPECT_EQ(start.json(), (json{{"expiresInSeconds", 120},
                                {"message", "Type the 6 digit code shown in the Tolly Mac menu bar."}}));
  t.advance(10);
  // A second start within the window keeps the same window, so after 10 s the reply reports 110 s
  // left instead of restarting at 120.
  EXPECT_EQ(call("POST", "/v1/pair/start").json()["expiresInSeconds"], 110) << "same window";
  EXPECT_EQ(call("POST", "/v1/pair/confirm", R"({"code":"123456","deviceName":"x"})").error(), "Wrong code");
  EXPECT_EQ(call("POST", "/v1/pair/confirm", R"({"code":"000042"})").error(), "Bad JSON");
  // 000042 is the code the bench's pairing accepts. The surrounding spaces are tolerated, and the
  // device name loses its angle brackets, double quotes and trailing newline but keeps its
  // apostrophe.
  const test::Reply paired = call("POST", "/v1/pair/confirm",
                                  R"({"code":" 000042 ","deviceName":" <Ann's> \"phone\"\n"})");
  ASSERT_EQ(paired.status, 200) << paired.body;
  const std::string token = paired.json()["token"];
  // 43 base64url characters without padding, which is the length that encodes 32 bytes.
  EXPECT_THAT(token, ::testing::MatchesRegex("[A-Za-z0-9_-]{43}"));
  EXPECT_EQ(paired.json()["serverName"], "Tolly Mac on den");

  ASSERT_EQ(store->devices().size(), 1u);
  const DeviceRecord device = store->devices()[0];
  EXPECT_EQ(paired.json()["deviceId"], device.id.string());
  EXPECT_EQ(device.name, "Ann's phone");
  EXPECT_EQ(device.tokenHash, SecureHash::sha256Hex(token));
  EXPECT_EQ(device.apnsToken, std::nullopt);
  EXPECT_FALSE(device.apnsSandbox);
  EXPECT_EQ(device.pairedAt, wall);
  // The token never reaches the devices file; only its SHA-256 hex does.
  EXPECT_THAT(test::fileText(tmp.path() / "devices.json"), Not(HasSubstr(token)));

  const test::Reply devices = call("GET", "/v1/devices", "", token);
  EXPECT_EQ(devices.status, 200);
  EXPECT_EQ(devices.json(), json::parse(R"([{"id":")" + device.id.string() +
                                        R"(","name":"Ann's phone","pairedAt":"2026-12-12T18:00:00Z","pushEnabled":false}])"));
  // `seen` collects device IDs that authenticated requests reported, so this GET must have noted
  // the phone.
  EXPECT_EQ(seen, std::vector<UUID>{device.id}) << "an authenticated request notes the phone";
  EXPECT_THAT(log.text(), HasSubstr("Paired device " + device.id.string() + " from 192.168.1.20"));
  EXPECT_THAT(log.text(), Not(HasSubstr(token)));
}

TEST_F(APIRouterTest, ConfirmChecksThePushTokenBeforeTheCodeAndStopsAfterFiveWrongCodes) {
  call("POST", "/v1/pair/start");
  for (int i = 0; i < 3; ++i) {
    // A bad push token is refused before the code is checked. These three tries must not count as
    // wrong guesses.
    EXPECT_EQ(call("POST", "/v1/pair/confirm", R"({"code":"000042","deviceName":"x","apnsToken":"zz"})").error(),
              "Bad APNs token");
  }
  // Four wrong codes. The fifth try is right and still succeeds, so only wrong codes count toward
  // the limit of five.
  for (int i = 0; i < 4; ++i) call("POST", "/v1/pair/confirm", R"({"code":"1","deviceName":"x"})");
  const test::Reply ok = call("POST", "/v1/pair/confirm",
                              R"({"code":"000042","deviceName":"x","apnsToken":"00ff00ff00ff00ff","apnsSandbox":true})");
  ASSERT_EQ(ok.status, 200) << "bad push tokens used no guesses";
  EXPECT_EQ(store->devices()[0].apnsToken, "00ff00ff00ff00ff");
  EXPECT_TRUE(store->devices()[0].apnsSandbox);

  call("POST", "/v1/pair/start");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(call("POST", "/v1/pair/confirm", R"({"code":"1","deviceName":"x"})").status, 403);
  // The fifth wrong code ended the session, so any later confirm is refused until pairing starts
  // again.
  const test::Reply after = call("POST", "/v1/pair/confirm", R"({"code":"000043","deviceName":"x"})");
  EXPECT_EQ(after.status, 403);
  EXPECT_EQ(after.error(), "No pairing in progress. Start pairing again.");
}

TEST_F(APIRouterTest, StartsAreLimitedAndGuessersAreLockedOutWithTheirAddressLogged) {
  // Ten starts, each cancelled, use up the start allowance. The eleventh is refused until the
  // clock moves 60 s.
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(call("POST", "/v1/pair/start").status, 200);
    pairing.cancel();
  }
  const test::Reply limited = call("POST", "/v1/pair/start");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.error(), "Too many pairing attempts. Wait a minute.");
  t.advance(60);

  test::LogCapture log;
  peer = "192.168.1.66";
  call("POST", "/v1/pair/start");
  for (int i = 0; i < 5; ++i) call("POST", "/v1/pair/confirm", R"({"code":"999999","deviceName":"x"})");
  // After five wrong codes from this peer, its next start is refused with a 60 s Retry-After, and
  // both the guesses and the refusal are logged with its address.
  const test::Reply locked = call("POST", "/v1/pair/start");
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(locked.error(), "Too many wrong codes. Try again in 1 minute.");
  EXPECT_THAT(locked.headers, ::testing::Contains(std::pair<std::string, std::string>("Retry-After", "60")));
  EXPECT_THAT(log.text(), HasSubstr("wrong pairing code from 192.168.1.66"));
  EXPECT_THAT(log.text(), HasSubstr("refused after wrong codes, 60 s left, from 192.168.1.66"));
}

// One host guessing on the network must not keep a headless hub from
// pairing: a start from the hub's own machine is not locked out, and a
// headless hub says where its code is shown.
TEST_F(APIRouterTest, AStartFromTheHubsOwnMachineIsNotLockedOut) {
  peer = "192.168.1.66";
  call("POST", "/v1/pair/start");
  for (int i = 0; i < 5; ++i) call("POST", "/v1/pair/confirm", R"({"code":"999999","deviceName":"x"})");
  ASSERT_EQ(call("POST", "/v1/pair/start").status, 429);
  // Both IPv4 and IPv6 loopback peers may start even while the network peer is locked out.
  for (const char* local : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(local);
    peer = local;
    EXPECT_EQ(call("POST", "/v1/pair/start").status, 200);
  }
  peer = "192.168.1.66";
  EXPECT_EQ(call("POST", "/v1/pair/start").status, 200) << "the window stands; a phone may use it";

  // Built as headless, the endpoints give a start message that points at the hub's output and
  // journal instead of the menu bar.
  PairingEndpoints headless{{pairing, *store, t.clock, wallClock(), t.context.get_executor(), "", true, {}}};
  EXPECT_EQ(json::parse(headless.start("192.168.1.20").body)["message"],
            "Type the 6 digit code the Tolly Mac hub prints in its output and journal.");
}

// After a DNS-SD name collision the phone is told the name it will find.
TEST_F(APIRouterTest, PairingTellsTheNameTheDaemonRegistered) {
  // The name provider overrides the configured server name in the confirm reply.
  PairingEndpoints renamed{{pairing, *store, t.clock, wallClock(), t.context.get_executor(), "Tolly Mac on den",
                            false, [] { return std::string("Tolly Mac on den #2"); }}};
  renamed.start("192.168.1.20");
  HTTPRequest request;
  request.body = json{{"code", pairing.current()->code}, {"deviceName", "x"}}.dump();
  request.peer = "192.168.1.20";
  // confirm is a coroutine, so it runs on the bench's context and its future is polled until it is
  // ready.
  auto answer = asio::co_spawn(t.context, renamed.confirm(std::move(request)), asio::use_future);
  ASSERT_TRUE(test::runUntil(t.context, [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  EXPECT_EQ(json::parse(answer.get().body)["serverName"], "Tolly Mac on den #2");
}

TEST_F(APIRouterTest, APairingThatCannotBeSavedGivesNoToken) {
  call("POST", "/v1/pair/start");
  // Saving devices now fails, so the confirm must answer 503. The reply carries no token and no
  // device is kept.
  breakFile("devices.json");
  const test::Reply reply = call("POST", "/v1/pair/confirm", R"({"code":"000042","deviceName":"x"})");
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.error(), "Could not save");
  EXPECT_THAT(reply.body, Not(HasSubstr("token")));
  EXPECT_TRUE(store->devices().empty());
}

TEST_F(APIRouterTest, HealthzIsPublic) {
  // /healthz needs no token and ignores its query string, while /v1/health reports the same status
  // but needs a paired phone.
  EXPECT_EQ(call("GET", "/healthz").json(), (json{{"ok", false}, {"status", "noCameras"}}));
  health.status = "ok";
  EXPECT_EQ(call("GET", "/healthz?x=1").json(), (json{{"ok", true}, {"status", "ok"}}));
  EXPECT_EQ(call("GET", "/v1/health", "", pair()).json()["status"], "ok");
}

TEST_F(APIRouterTest, RelayURLsFollowTheHostThePhoneUsed) {
  const std::string token = pair();
  const UUID phone = store->devices()[0].id;
  // A loopback camera with a substream, so both relay URLs and the LAN address rewrite can be
  // checked.
  ASSERT_TRUE(store->upsertCamera({kCam, "Nursery", "rtsp://127.0.0.1:8554/cam", "admin",
                                   std::string("rtsp://127.0.0.1:8554/sub")}).saved());
  relay.usable = true;
  const std::string path = kCam.lowerString();
  const struct {
    std::optional<std::string> host, lan, want;
  } cases[] = {
      {"[fe80::1]:8095", "192.168.1.5", "rtsp://[fe80::1]:8096/" + path},
      {"hub.local:8095", "192.168.1.5", "rtsp://hub.local:8096/" + path},
      {" Hub.LOCAL ", std::nullopt, "rtsp://Hub.LOCAL:8096/" + path},
      {"fe80::2", std::nullopt, "rtsp://[fe80::2]:8096/" + path},
      {"localhost:8095", "192.168.1.5", "rtsp://192.168.1.5:8096/" + path},
      {"127.0.0.1:8095", "192.168.1.5", "rtsp://192.168.1.5:8096/" + path},
      {"localhost:8095", std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host.value_or("(no Host)"));
    lanIP = c.lan;
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.host) headers.emplace_back("host", *c.host);
    const json camera = call("GET", "/v1/cameras", "", token, headers).json().at(0);
    if (!c.want) {
      EXPECT_FALSE(camera.contains("relayURL"));
      EXPECT_FALSE(camera.contains("relayUsername"));
      continue;
    }
    EXPECT_EQ(camera["relayURL"], *c.want);
    EXPECT_EQ(camera["relaySubstreamURL"], *c.want + "-sub");
    // The relay login is the calling phone's device ID.
    EXPECT_EQ(camera["relayUsername"], phone.string());
    const std::string lan = c.lan.value_or("127.0.0.1");
    EXPECT_EQ(camera["url"], "rtsp://" + lan + ":8554/cam") << "loopback cameras are shown by LAN address";
  }
  // When the relay is not usable, no relay URL is given even with a good Host and LAN address.
  relay.usable = false;
  lanIP = "192.168.1.5";
  EXPECT_FALSE(call("GET", "/v1/cameras", "", token).json().at(0).contains("relayURL"));
}

TEST_F(APIRouterTest, CamerasAreListedInStoreOrderWithLoginStateAndStateOnlyForWatched) {
  const std::string token = pair();
  ASSERT_TRUE(store->upsertCamera({kCam, "Nursery", "rtsp://10.0.0.7/live", "admin"}).saved());
  ASSERT_TRUE(store->upsertCamera({kCam2, "Den", "rtsp://10.0.0.8/live"}).saved());
  // The password lookup only sets hasPassword. The secret itself must never appear in any reply.
  base->answer(kCam, SecretLookup::found("hunter2"));
  WatcherSnapshot watched;
  watched.cameraID = kCam;
  watched.name = "Nursery";
  watched.state = WatcherState::needsLogin();
  snapshots = {watched};

  const json cameras = call("GET", "/v1/cameras", "", token).json();
  ASSERT_EQ(cameras.size(), 2u);
  EXPECT_EQ(cameras[0], json::parse(R"({"id":")" + kCam.string() +
                                    R"(","name":"Nursery","url":"rtsp://10.0.0.7/live","username":"admin",)"
                                    R"("hasPassword":true,"needsLogin":true})"));
  EXPECT_EQ(cameras[1]["hasPassword"], false);
  // A stored camera with no watcher yet reports needsLogin false.
  EXPECT_EQ(cameras[1]["needsLogin"], false) << "a camera without a watcher yet";
  EXPECT_THAT(call("GET", "/v1/cameras", "", token).body, Not(HasSubstr("hunter2")));

  const json state = call("GET", "/v1/state", "", token).json();
  EXPECT_EQ(state["now"], "2026-12-12T18:00:00Z");
  // /v1/state lists watchers only, so the unwatched second camera is left out.
  ASSERT_EQ(state["cameras"].size(), 1u) << "state lists watchers only";
  EXPECT_EQ(state["cameras"][0]["id"], kCam.string());
}

TEST_F(APIRouterTest, StateTellsFreshDetectionAndCryingEpisodes) {
  const std::string token = pair();
  const double now = t.clock.now();
  auto watcher = [&](UUID id, double classifiedAgo) {
    WatcherSnapshot s;
    s.cameraID = id;
    s.state = WatcherState::watching();
    s.detector = DetectorHealth::ok();
    s.lastClassificationAt = now - classifiedAgo;
    return s;
  };
  // The 5.0 s and 5.1 s ages sit on either side of the freshness limit, so detectorOK is true up
  // to exactly 5 s.
  snapshots = {watcher(kCam, 5.0), watcher(kCam2, 5.1)};
  snapshots[0].crying = true;
  snapshots[0].cryCause = EpisodeCause::voice;
  snapshots[0].episodeStartedAt = now - 30;
  // Crying with no cause set is reported as "cry", and with no start time the `since` field is
  // left out.
  snapshots[1].crying = true;

  const json cameras = call("GET", "/v1/state", "", token).json()["cameras"];
  EXPECT_EQ(cameras[0]["detectorOK"], true) << "exactly 5.0 s old";
  EXPECT_EQ(cameras[1]["detectorOK"], false) << "5.1 s old";
  EXPECT_EQ(cameras[0]["episode"], "voice");
  EXPECT_EQ(cameras[0]["since"], "2026-12-12T17:59:30Z");
  EXPECT_EQ(cameras[1]["episode"], "cry");
  EXPECT_FALSE(cameras[1].contains("since"));
  EXPECT_EQ(cameras[0]["url"], "") << "a watcher whose camera is not stored";
}

TEST_F(APIRouterTest, EventsSinceAcceptsDatesAndUnixSeconds) {
  const std::string token = pair();
  const WallTime start = wall;
  // One event two hours before the bench's wall time, one five minutes before. A one-hour cutoff
  // keeps only the later event.
  EventRecord early{UUID::random(), kCam, "Nursery", EventRecord::Kind::cry, start - std::chrono::hours(2),
                    start - std::chrono::hours(2)};
  EventRecord late{UUID::random(), kCam, "Nursery", EventRecord::Kind::cameraDown, start - std::chrono::minutes(5)};
  ASSERT_TRUE(store->addEvent(early).saved());
  ASSERT_TRUE(store->addEvent(late).saved());
  const long hourAgo = std::chrono::duration_cast<std::chrono::seconds>(
                           (start - std::chrono::hours(1)).time_since_epoch()).count();
  const struct {
    std::string query;
    std::size_t count;
  } cases[] = {
      {"", 2},
      {"?since=", 2},
      {"?since=2026-12-12T17:00:00Z", 1},
      {"?since=" + std::to_string(hourAgo), 1},
      {"?since=" + std::to_string(hourAgo) + ".5", 1},
      {"?since=0", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const test::Reply reply = call("GET", "/v1/events" + c.query, "", token);
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.json()["events"].size(), c.count);
    EXPECT_EQ(reply.json()["now"], "2026-12-12T18:00:00Z");
  }
  EXPECT_EQ(call("GET", "/v1/events?since=2026-12-12T17:00:00Z", "", token).json()["events"][0]["kind"],
            "cameraDown");
}

TEST_F(APIRouterTest, PushTokenIsSetAndClearedForTheCallingDevice) {
  const std::string other = pair("Other");
  const std::string token = pair();
  // The second device is the caller, so only devices()[1] changes. The reply reports pushEnabled
  // but never echoes the token.
  const test::Reply set = call("PUT", "/v1/devices/me/apns", R"({"apnsToken":"ABCDEF0123456789","apnsSandbox":true})",
                               token);
  EXPECT_EQ(set.status, 200);
  EXPECT_EQ(set.json()["pushEnabled"], true);
  EXPECT_EQ(set.json()["name"], "Ann's phone");
  EXPECT_EQ(store->devices()[1].apnsToken, "ABCDEF0123456789");
  EXPECT_TRUE(store->devices()[1].apnsSandbox);
  EXPECT_EQ(store->devices()[0].apnsToken, std::nullopt) << "only the caller's record";
  EXPECT_THAT(set.body, Not(HasSubstr("ABCDEF0123456789")));

  // An empty body clears both the token and the sandbox flag.
  EXPECT_EQ(call("PUT", "/v1/devices/me/apns", "{}", token).json()["pushEnabled"], false);
  EXPECT_EQ(store->devices()[1].apnsToken, std::nullopt);
  EXPECT_FALSE(store->devices()[1].apnsSandbox);

  // When the save fails, the reply is 503 and the stored record stays as it was before the
  // request.
  breakFile("devices.json");
  const test::Reply failed = call("PUT", "/v1/devices/me/apns", R"({"apnsToken":"ABCDEF0123456789"})", token);
  EXPECT_EQ(failed.status, 503);
  EXPECT_EQ(store->devices()[1].apnsToken, std::nullopt);
}

TEST_F(APIRouterTest, APhoneMayRemoveItself) {
  const std::string token = pair();
  const std::string id = store->devices()[0].id.string();
  // A phone may delete its own record. Its token then stops working and the store is left empty.
  EXPECT_EQ(call("DELETE", "/v1/devices/" + id, "", token).status, 204);
  EXPECT_EQ(call("GET", "/v1/devices", "", token).status, 401);
  EXPECT_TRUE(store->devices().empty());
}

}  // namespace
}  // namespace tolly
