/*
 * Drives HistoryEndpoint::answer directly with hand-built request heads. It runs against a
 * HistoryStore in a temporary folder, and both the store's clock and the endpoint's clock read the
 * fixture's `now`. The endpoint's camera list is fixed to the two cameras here. cry writes an
 * episode into that store before a test asks, and get builds a GET head for the JSON or the CSV
 * path and passes the matching flag. The fixture sets TZ to UTC, so local times and the 18:00 to
 * 09:00 nights in the answers read the same as UTC. The last test goes through APIRouter instead,
 * to check who may call the route and with which method.
 */
#include "server/api/HistoryEndpoint.h"

#include "core/model/IsoDate.h"
#include "server/api/APIRouter.h"
#include "server/history/HistoryStore.h"
#include "support/ScopedEnvironment.h"
#include "support/TempFolder.h"
#include "APITestBench.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tolly {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The endpoint's camera list holds exactly these two ids, so any other parsed id counts as an
// unknown camera.
const UUID kNursery = *UUID::parse("00000001-0000-4000-8000-000000000000");
const UUID kHall = *UUID::parse("00000002-0000-4000-8000-000000000000");

// Dereferences the parse result unchecked, so callers pass only well-formed ISO 8601 text.
WallTime utc(const char* iso) { return *parseIsoDate(iso); }

class HistoryEndpointTest : public ::testing::Test {
protected:
  // Sets TZ before calling tzset so the C library rereads the zone; under UTC the night of
  // 2026-12-12 runs from 2026-12-12T18:00:00Z to 2026-12-13T09:00:00Z, as the expected JSON shows.
  HistoryEndpointTest() {
    env.set("TZ", "UTC");
    ::tzset();
  }
  ~HistoryEndpointTest() override { ::tzset(); }

  // The csv flag picks both the path and the second argument to answer, so the two never disagree;
  // the query map is moved into the head.
  HTTPResponse get(std::map<std::string, std::string> query, bool csv = false) {
    HTTPRequestHead head;
    head.method = "GET";
    head.path = csv ? "/v1/history.csv" : "/v1/history";
    head.query = std::move(query);
    return endpoint.answer(head, csv);
  }
  // Reads the "error" field of a JSON body, giving an empty string when the field is absent; a
  // body that is not JSON makes the parse throw, which fails the test.
  static std::string error(const HTTPResponse& r) { return nlohmann::json::parse(r.body).value("error", ""); }
  // Only a single-digit n fills the id's last group to twelve digits, e.g. n = 1 gives
  // ...000000000001. The confidence 0.8125 comes back as 0.813 in both JSON and CSV. Since this is
  // a void helper, a failing ASSERT_TRUE ends only this call, not the test.
  void cry(int n, UUID camera, const char* from, const char* to, std::string name = "Nursery") {
    HistoryEpisode e;
    e.id = *UUID::parse("00000000-0000-4000-8000-00000000000" + std::to_string(n));
    e.cameraID = camera;
    e.cameraName = std::move(name);
    e.startedAt = utc(from);
    e.endedAt = utc(to);
    e.peakConfidence = 0.8125f;
    ASSERT_TRUE(history.write(e));
  }

  test::ScopedEnvironment env;
  test::TempFolder folder;
  // Both lambdas capture this and read now on each call, so a test can move the clock by assigning
  // it. Members initialize in declaration order: folder exists before history takes its path, and
  // history exists before endpoint refers to it.
  WallTime now = utc("2026-12-13T12:00:00Z");
  HistoryStore history{folder.path(), [this] { return now; }};
  HistoryEndpoint endpoint{history, [] { return std::vector<UUID>{kNursery, kHall}; }, [this] { return now; }};
};

// Each row is a query the endpoint refuses with status 400 and the exact error text. 2026-11-01 to
// 2026-12-03 is 32 days, one over the limit. The case named "to now" omits to, and from 1970 to
// 2026-12-13T12:00:00Z is far beyond 31 days. Text that is not a UUID gets the same answer as an
// id not in the camera list.
TEST_F(HistoryEndpointTest, RefusesWhatItCannotAnswerWithA400) {
  const struct {
    const char* name;
    std::map<std::string, std::string> query;
    const char* error;
  } kRefusals[] = {
      {"from after to", {{"from", "2026-12-12T00:00:00Z"}, {"to", "2026-12-11T00:00:00Z"}},
       "from must not be after to"},
      {"not ISO", {{"from", "yesterday"}}, "from must be an ISO 8601 date, like 2026-12-12T18:00:00Z"},
      {"unix seconds", {{"to", "1800000000"}}, "to must be an ISO 8601 date, like 2026-12-13T09:00:00Z"},
      {"32 days", {{"from", "2026-11-01T00:00:00Z"}, {"to", "2026-12-03T00:00:00Z"}},
       "Ask for at most 31 days at a time"},
      {"from long ago, to now", {{"from", "1970-01-01T00:00:00Z"}}, "Ask for at most 31 days at a time"},
      {"unknown camera", {{"camera", "00000009-0000-4000-8000-000000000000"}}, "No such camera"},
      {"not a camera id", {{"camera", "nursery"}}, "No such camera"},
  };
  // SCOPED_TRACE labels any failure with the case's name, since all cases share these two
  // expectations.
  for (const auto& c : kRefusals) {
    SCOPED_TRACE(c.name);
    const HTTPResponse r = get(c.query);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(error(r), c.error);
  }
  // 31 days exactly is fine.
  EXPECT_EQ(get({{"from", "2026-11-01T00:00:00Z"}, {"to", "2026-12-02T00:00:00Z"}}).status, 200);
}

// Two cries fall in the range and a third falls two days before it. The range from
// 2026-12-12T00:00 to 2026-12-13T12:00 touches the night of 2026-12-11, which ends at 09:00 on the
// 12th, and the night of 2026-12-12. The night of the 13th starts at 18:00, after the range ends.
TEST_F(HistoryEndpointTest, AnswersTheRangesEpisodesAndEveryNightItTouches) {
  cry(1, kNursery, "2026-12-12T20:00:00Z", "2026-12-12T20:05:00Z");
  cry(2, kHall, "2026-12-13T02:00:00Z", "2026-12-13T02:10:00Z", "Hall");
  cry(3, kNursery, "2026-12-10T21:00:00Z", "2026-12-10T21:01:00Z");  // Before the range.

  const HTTPResponse r = get({{"from", "2026-12-12T00:00:00Z"}, {"to", "2026-12-13T12:00:00Z"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const auto json = nlohmann::json::parse(r.body);
  ASSERT_EQ(json["episodes"].size(), 2u);
  EXPECT_EQ(json["episodes"][0], nlohmann::json::parse(R"({"id": "00000000-0000-4000-8000-000000000001",
      "cameraId": "00000001-0000-4000-8000-000000000000", "cameraName": "Nursery", "kind": "cry",
      "startedAt": "2026-12-12T20:00:00Z", "endedAt": "2026-12-12T20:05:00Z", "peakConfidence": 0.813})"));
  // The night before the range's first evening is under way at its start.
  ASSERT_EQ(json["nights"].size(), 2u);
  EXPECT_EQ(json["nights"][0]["date"], "2026-12-11");
  // The two cries give 300 + 600 = 900 seconds of crying. The quiet stretches are 18:00 to 20:00
  // (7200 s), 20:05 to 02:00 (21300 s) and 02:10 to 09:00 (24600 s), and the longest is reported.
  // Cries from both cameras count toward one night.
  EXPECT_EQ(json["nights"][1], nlohmann::json::parse(R"({"date": "2026-12-12", "start": "2026-12-12T18:00:00Z",
      "end": "2026-12-13T09:00:00Z", "cryEpisodes": 2, "cryingSeconds": 900, "longestQuietSeconds": 24600,
      "firstCryAt": "2026-12-12T20:00:00Z", "lastCryAt": "2026-12-13T02:00:00Z"})"));

  // With only a camera given, the default range still reaches the Hall cry ten hours before now,
  // and the Nursery cries drop out.
  const auto hall = nlohmann::json::parse(get({{"camera", kHall.string()}}).body);
  ASSERT_EQ(hall["episodes"].size(), 1u);
  EXPECT_EQ(hall["episodes"][0]["cameraName"], "Hall");
}

// Rows come in order of start time, so the 10:00 outage precedes the 20:00 cry, and each line ends
// in CRLF. A name with a comma is quoted. A name starting with = gets a leading apostrophe and its
// quotes doubled inside the quoted field. The outage's night column is empty because 10:00 lies
// between 09:00 and 18:00, while the cry's night is 2026-12-12. Peak confidence is empty for
// outages and reason is empty for cries. The local columns equal UTC under TZ=UTC.
TEST_F(HistoryEndpointTest, GivesTheSameAsCSVWithNamesThatCannotBecomeFormulas) {
  cry(1, kNursery, "2026-12-12T20:00:00Z", "2026-12-12T20:05:00Z", "=HYPERLINK(\"x\",\"y\")");
  ASSERT_TRUE(history.write(HistoryOutage{kHall, "Hall, upstairs", utc("2026-12-12T10:00:00Z"),
                                          utc("2026-12-12T10:30:00Z"), "Camera did not answer"}));
  const HTTPResponse r = get({}, /*csv=*/true);
  ASSERT_EQ(r.status, 200);
  EXPECT_THAT(r.headers, ::testing::Contains(std::pair<std::string, std::string>{"Content-Type", "text/csv; charset=utf-8"}));
  EXPECT_EQ(r.body,
            "kind,camera,camera_id,started_at,ended_at,started_local,ended_local,night,duration_seconds,"
            "peak_confidence,reason\r\n"
            "outage,\"Hall, upstairs\",00000002-0000-4000-8000-000000000000,2026-12-12T10:00:00Z,"
            "2026-12-12T10:30:00Z,2026-12-12 10:00:00,2026-12-12 10:30:00,,1800,,Camera did not answer\r\n"
            "cry,\"'=HYPERLINK(\"\"x\"\",\"\"y\"\")\",00000001-0000-4000-8000-000000000000,2026-12-12T20:00:00Z,"
            "2026-12-12T20:05:00Z,2026-12-12 20:00:00,2026-12-12 20:05:00,2026-12-12,300,0.813,\r\n");
}

// A directory where the history file belongs keeps the store from opening. The endpoint then
// answers 503 with the store's reason instead of an empty history. This store gets no clock
// argument.
TEST_F(HistoryEndpointTest, SaysWhyWhenTheHistoryIsOff) {
  test::TempFolder other;
  std::filesystem::create_directory(other.path() / HistoryStore::kFileName);
  HistoryStore off(other.path());
  HistoryEndpoint offEndpoint{off, [] { return std::vector<UUID>{}; }, [this] { return now; }};
  HTTPRequestHead head;
  head.method = "GET";
  head.path = "/v1/history";
  const HTTPResponse r = offEndpoint.answer(head, false);
  EXPECT_EQ(r.status, 503);
  EXPECT_THAT(error(r), HasSubstr("History is off: cannot write history.sqlite3: "));
}

// Through the router: a paired phone's, like the rest of /v1.
TEST(HistoryRouteTest, IsForPairedPhonesOnly) {
  // The router is set up with stubs for everything except the history endpoint, which is passed by
  // pointer as the last argument; a phone paired through the bench supplies the one valid token.
  test::APITestBench bench;
  HistoryStore history{bench.tmp.path(), bench.wallClock()};
  HistoryEndpoint endpoint{history, [] { return std::vector<UUID>{}; }, bench.wallClock()};
  APIRouter router{APIRouter::Setup{
      *bench.store, *bench.secrets, bench.endpoints, bench.editor, bench.t.clock, bench.wallClock(),
      bench.t.context.get_executor(),
      []() -> asio::awaitable<std::vector<WatcherSnapshot>> { co_return std::vector<WatcherSnapshot>{}; },
      []() -> asio::awaitable<HealthDTO> { co_return HealthDTO{}; },
      [](DeviceRecord) -> asio::awaitable<void> { co_return; }, [] { return RelayStatus{}; },
      [] { return std::optional<std::string>(); }, 8096, std::nullopt, &endpoint}};
  const std::string token = bench.pair();
  // Runs preflight first; when it returns a response, that status is the answer and handle never
  // runs. Otherwise handle is spawned on the bench's context, and runUntil drives that context
  // until the future is ready.
  const auto call = [&](const std::string& method, const std::string& path, std::optional<std::string> bearer) {
    HTTPRequest request;
    request.head.method = method;
    request.head.path = path;
    if (bearer) request.head.headers.emplace_back("authorization", "Bearer " + *bearer);
    if (auto early = router.preflight(request.head, "192.168.1.20")) return early->status;
    auto answer = asio::co_spawn(bench.t.context, router.handle(std::move(request)), asio::use_future);
    EXPECT_TRUE(test::runUntil(bench.t.context, [&] {
      return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }));
    return answer.get().status;
  };
  // A missing or unknown token gets 401 on both paths, a paired token gets 200 on both, and POST
  // with a valid token gets 405.
  EXPECT_EQ(call("GET", "/v1/history", std::nullopt), 401);
  EXPECT_EQ(call("GET", "/v1/history.csv", "not-a-token"), 401);
  EXPECT_EQ(call("GET", "/v1/history", token), 200);
  EXPECT_EQ(call("GET", "/v1/history.csv", token), 200);
  EXPECT_EQ(call("POST", "/v1/history", token), 405);
}

}  // namespace
}  // namespace tolly
