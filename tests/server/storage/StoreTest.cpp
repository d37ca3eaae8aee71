/*
 * Tests the on-disk store for cameras, devices and events. Each Store opens a private folder under
 * a temporary directory, saves each list as a compact JSON file with sorted keys, and reports each
 * change as saved, unchanged or failed. The fixture's open() passes a clock lambda that reads the
 * fixture's `now`, so tests move time by changing that field; this drives event pruning and the
 * timestamp in the names given to damaged files. Helpers read and write files directly, to seed
 * damaged or sentinel content and to check exactly what the store wrote. Other tests cover
 * callbacks, readers running during a write, token lookup, event limits, failed saves and refusing
 * a second store on the same folder.
 */
#include "server/storage/Store.h"

#include "core/model/IsoDate.h"
#include "server/storage/StoreError.h"
#include "support/FileText.h"
#include "support/LogCapture.h"
#include "support/TempFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <set>
#include <sstream>

namespace tolly {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Status = StoreResult::Status;

// The ids mix upper- and lower-case text; saved files use upper case, which the format test checks
// for kCam2, parsed here from lower case.
const UUID kCam1 = *UUID::parse("11111111-AAAA-4BBB-8CCC-000000000001");
const UUID kCam2 = *UUID::parse("22222222-aaaa-4bbb-8ccc-000000000002");
const UUID kDev1 = *UUID::parse("33333333-AAAA-4BBB-8CCC-000000000003");
const UUID kDev2 = *UUID::parse("44444444-AAAA-4BBB-8CCC-000000000004");
// SHA-256 of "abc".
const char* kAbcHash = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Dereferences the parse result without checking, so only valid dates may be passed.
WallTime at(const char* iso) { return *parseIsoDate(iso); }

class StoreTest : public ::testing::Test {
protected:
  std::unique_ptr<Store> open() {
    // The lambda captures this, so the store sees later changes to now and must not outlive the
    // fixture.
    return std::make_unique<Store>(dir(), [this] { return now; });
  }

  std::filesystem::path dir() const { return tmp.path() / "TollyMac"; }

  std::string read(const std::string& name) const { return test::fileText(dir() / name); }

  void write(const std::string& name, const std::string& text) const {
    std::filesystem::create_directories(dir());
    std::ofstream(dir() / name) << text;
  }

  std::set<std::string> files() const {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir())) {
      // The folder's lock file is left out, so an empty result means no data files and no
      // temporary files.
      if (e.path().filename() != DataFolder::kLockFileName) names.insert(e.path().filename());
    }
    return names;
  }

  // Every test event is a cry on kCam1 named Nursery; only its id and times vary.
  static EventRecord event(const UUID& id, WallTime start, std::optional<WallTime> end = {}) {
    return {id, kCam1, "Nursery", EventRecord::Kind::cry, start, end};
  }

  test::TempFolder tmp;
  // A time of 17:45:01Z gives the 20261212T174501Z suffix expected in the names of damaged files.
  WallTime now = at("2026-12-12T17:45:01Z");
};

// Opening creates the folder with mode 0700 and writes no data file until something changes.
TEST_F(StoreTest, NewFolderIsPrivateAndNothingIsWrittenBeforeAChange) {
  auto store = open();
  struct stat st{};
  ASSERT_EQ(::stat(dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_THAT(store->cameras(), IsEmpty());
  EXPECT_THAT(store->devices(), IsEmpty());
  EXPECT_THAT(store->events(), IsEmpty());
  EXPECT_THAT(files(), IsEmpty());
}

// Checks the exact JSON: sorted keys, no spaces, escaped slashes, upper-case ids, and times cut to
// whole seconds. For example, 17:45:00.999 is saved as 17:45:00, cut rather than rounded.
TEST_F(StoreTest, FilesAreCompactSortedPrivateWithUpperCaseIdsAndWholeSeconds) {
  const CameraConfig camera{kCam2, "Nursery", "rtsp://cam/main", "admin", "rtsp://cam/sub"};
  const DeviceRecord device{kDev1, "Phone", "ab", "apns", true, at("2026-12-12T17:40:00.250Z"),
                            at("2026-12-12T17:45:00.999Z")};
  const EventRecord ev{kDev2, kCam2, "Nursery", EventRecord::Kind::cameraDown,
                       at("2026-12-12T17:41:00.5Z"), at("2026-12-12T17:42:00Z")};
  {
    // The store lives only in this block, so its hold on the folder ends before the second open
    // below; a second Store on the folder would otherwise be refused.
    auto store = open();
    EXPECT_TRUE(store->upsertCamera(camera).saved());
    EXPECT_TRUE(store->addDevice(device).saved());
    EXPECT_TRUE(store->addEvent(ev).saved());
  }
  EXPECT_EQ(read("cameras.json"),
            R"([{"id":"22222222-AAAA-4BBB-8CCC-000000000002","name":"Nursery",)"
            R"("substreamURL":"rtsp:\/\/cam\/sub","url":"rtsp:\/\/cam\/main","username":"admin"}])");
  EXPECT_EQ(read("devices.json"),
            R"([{"apnsSandbox":true,"apnsToken":"apns","id":"33333333-AAAA-4BBB-8CCC-000000000003",)"
            R"("lastSeenAt":"2026-12-12T17:45:00Z","name":"Phone","pairedAt":"2026-12-12T17:40:00Z",)"
            R"("tokenHash":"ab"}])");
  EXPECT_EQ(read("events.json"),
            R"([{"cameraID":"22222222-AAAA-4BBB-8CCC-000000000002","cameraName":"Nursery",)"
            R"("endedAt":"2026-12-12T17:42:00Z","id":"44444444-AAAA-4BBB-8CCC-000000000004",)"
            R"("kind":"cameraDown","startedAt":"2026-12-12T17:41:00Z"}])");
  for (const char* name : {"cameras.json", "devices.json", "events.json"}) {
    struct stat st{};
    ASSERT_EQ(::stat((dir() / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  // Three files in total shows that the temporary file of each save was renamed or removed.
  EXPECT_EQ(files().size(), 3u) << "no temporary file is left";

  auto store = open();
  EXPECT_THAT(store->cameras(), ElementsAre(camera));
  DeviceRecord whole = device;
  whole.pairedAt = at("2026-12-12T17:40:00Z");
  whole.lastSeenAt = at("2026-12-12T17:45:00Z");
  EXPECT_THAT(store->devices(), ElementsAre(whole));
  EventRecord wholeEvent = ev;
  wholeEvent.startedAt = at("2026-12-12T17:41:00Z");
  EXPECT_THAT(store->events(), ElementsAre(wholeEvent));
}

// Dot-prefixed copies of data files with a random suffix count as leftovers of an interrupted
// save. Opening removes them and reports the count in one log line.
TEST_F(StoreTest, OpeningRemovesWhatAKilledSaveLeftAndSaysHowMuch) {
  write(".cameras.json.Ab3xYz", "[]");
  write(".secrets.json.Zz9yX8", "{}");
  test::LogCapture log;
  auto store = open();
  EXPECT_THAT(files(), IsEmpty());
  EXPECT_THAT(log.text(), HasSubstr("removed 2 temporary files left by an interrupted save"));
}

TEST_F(StoreTest, CameraChangesKeepOrderAndNotifyOnlyWhenSaved) {
  auto store = open();
  int changes = 0;
  store->setOnCamerasChanged([&] { ++changes; });
  const CameraConfig a{kCam1, "A", "rtsp://a"};
  const CameraConfig b{kCam2, "B", "rtsp://b"};
  // Upserting an existing id replaces the record in place, so the renamed camera keeps first
  // position. The callback fires once for each saved change, three in all.
  ASSERT_TRUE(store->upsertCamera(a).saved());
  ASSERT_TRUE(store->upsertCamera(b).saved());
  const CameraConfig renamed{kCam1, "A2", "rtsp://a", "user"};
  ASSERT_TRUE(store->upsertCamera(renamed).saved());
  EXPECT_THAT(store->cameras(), ElementsAre(renamed, b));
  EXPECT_EQ(store->camera(kCam2), b);
  EXPECT_EQ(store->camera(kDev1), std::nullopt);
  EXPECT_EQ(changes, 3);

  // The unreadable sentinel text proves that removing an unknown id neither rewrites the file nor
  // notifies.
  write("cameras.json", "sentinel");
  EXPECT_EQ(store->removeCamera(kDev1).status, Status::unchanged);
  EXPECT_EQ(read("cameras.json"), "sentinel") << "an unknown id writes nothing";
  EXPECT_EQ(changes, 3);

  EXPECT_TRUE(store->removeCamera(kCam1).saved());
  EXPECT_EQ(changes, 4);
  EXPECT_THAT(read("cameras.json"), HasSubstr(R"("name":"B")"));
  EXPECT_THAT(read("cameras.json"), ::testing::Not(HasSubstr(R"("name":"A)")));
}

// The device callback fires on add and remove but not on updateDevice. An update of an unknown id
// never calls its mutator and reports unchanged.
TEST_F(StoreTest, DeviceCallbackFollowsAddAndRemoveButNotUpdate) {
  auto store = open();
  int changes = 0;
  store->setOnDevicesChanged([&] { ++changes; });
  ASSERT_TRUE(store->addDevice({kDev1, "Phone", kAbcHash, std::nullopt, false, now}).saved());
  EXPECT_EQ(changes, 1);
  ASSERT_TRUE(store->updateDevice(kDev1, [&](DeviceRecord& d) { d.lastSeenAt = now; }).saved());
  EXPECT_EQ(changes, 1);
  EXPECT_THAT(read("devices.json"), HasSubstr(R"("lastSeenAt":"2026-12-12T17:45:01Z")"));
  EXPECT_EQ(store->updateDevice(kDev2, [](DeviceRecord&) { FAIL() << "unknown id"; }).status,
            Status::unchanged);
  EXPECT_EQ(store->removeDevice(kDev2).status, Status::unchanged);
  EXPECT_EQ(changes, 1);
  EXPECT_TRUE(store->removeDevice(kDev1).saved());
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(read("devices.json"), "[]");
}

TEST_F(StoreTest, ReadersDoNotWaitForAChangeBeingWritten) {
  auto store = open();
  ASSERT_TRUE(store->upsertCamera({kCam1, "Nursery", "rtsp://10.0.0.1/live", {}}).saved());
  ASSERT_TRUE(store->addDevice({kDev1, "Phone", kAbcHash, std::nullopt, false, now}).saved());
  // A change held mid-write on another thread, as by a slow disk sync.
  std::promise<void> writing, release;
  // The mutator blocks inside updateDevice on another thread. Reads on a third thread must still
  // finish within 10 s and see the data from before the update.
  auto change = std::async(std::launch::async, [&] {
    return store->updateDevice(kDev1, [&](DeviceRecord& d) {
      writing.set_value();
      release.get_future().wait();
      d.name = "Renamed";
    });
  });
  writing.get_future().wait();
  auto reads = std::async(std::launch::async, [&] {
    return std::make_pair(store->cameras().size(), store->devices().at(0).name);
  });
  const bool prompt = reads.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // Released before the assertion, so a failed check does not leave the update thread blocked; the
  // async future's destructor would otherwise wait on it forever.
  release.set_value();
  ASSERT_TRUE(prompt) << "a reader waited for the write";
  EXPECT_EQ(reads.get(), std::make_pair(std::size_t{1}, std::string("Phone")));
  EXPECT_TRUE(change.get().saved());
  EXPECT_EQ(store->devices().at(0).name, "Renamed");
}

// "abc" matches the device stored with its SHA-256 hash, so the lookup hashes the given token. The
// hash itself does not match, and an empty token does not match the device with an empty hash.
TEST_F(StoreTest, DeviceForTokenMatchesOnlyTheTokensHash) {
  auto store = open();
  ASSERT_TRUE(store->addDevice({kDev1, "Empty hash", "", std::nullopt, false, now}).saved());
  ASSERT_TRUE(store->addDevice({kDev2, "Phone", kAbcHash, std::nullopt, false, now}).saved());
  EXPECT_EQ(store->deviceForToken("abc")->id, kDev2);
  EXPECT_EQ(store->deviceForToken("abd"), std::nullopt);
  EXPECT_EQ(store->deviceForToken(""), std::nullopt) << "an empty tokenHash never matches";
  EXPECT_EQ(store->deviceForToken(kAbcHash), std::nullopt) << "the hash is not the token";
}

TEST_F(StoreTest, EventsArePrunedAfterSevenDaysAndFilteredBySince) {
  const UUID ids[] = {*UUID::parse("00000000-0000-4000-8000-000000000001"),
                      *UUID::parse("00000000-0000-4000-8000-000000000002"),
                      *UUID::parse("00000000-0000-4000-8000-000000000003"),
                      *UUID::parse("00000000-0000-4000-8000-000000000004"),
                      *UUID::parse("00000000-0000-4000-8000-000000000005")};
  auto store = open();
  // ended 7 days and 1 s ago; open, started 8 days ago; ended exactly 7 days ago;
  // open, started 1 hour ago; 10:00 to 12:00 today.
  ASSERT_TRUE(store->addEvent(event(ids[0], now - 8 * 24h, now - 7 * 24h - 1s)).saved());
  ASSERT_TRUE(store->addEvent(event(ids[1], now - 8 * 24h)).saved());
  ASSERT_TRUE(store->addEvent(event(ids[2], now - 8 * 24h, now - 7 * 24h)).saved());
  ASSERT_TRUE(store->addEvent(event(ids[3], now - 1h)).saved());
  ASSERT_TRUE(store->addEvent(event(ids[4], at("2026-12-12T10:00:00Z"), at("2026-12-12T12:00:00Z"))).saved());

  const auto idsOf = [](const std::vector<EventRecord>& events) {
    std::vector<UUID> out;
    for (const auto& e : events) out.push_back(e.id);
    return out;
  };
  EXPECT_THAT(idsOf(store->events()), ElementsAre(ids[2], ids[3], ids[4]));
  // events(since) keeps open events and those ending at or after since. ids[4], which ends at
  // 12:00, is included for 11:00 and dropped for 12:00:01.
  EXPECT_THAT(idsOf(store->events(at("2026-12-12T11:00:00Z"))), ElementsAre(ids[3], ids[4]))
      << "a time between start and end includes the event";
  EXPECT_THAT(idsOf(store->events(at("2026-12-12T12:00:01Z"))), ElementsAre(ids[3]));

  // Time passes: pruning at read changes memory only.
  now += 2h;
  const std::string onDisk = read("events.json");
  EXPECT_THAT(idsOf(store->events()), ElementsAre(ids[3], ids[4]));
  EXPECT_EQ(read("events.json"), onDisk);
}

TEST_F(StoreTest, EventLogKeepsTheNewest5000) {
  nlohmann::json log = nlohmann::json::array();
  // Seeds 5000 events straight to disk, one second apart, oldest first.
  for (int i = 0; i < 5000; ++i) {
    log.push_back(event(UUID::random(), now - 1h + std::chrono::seconds(i)));
  }
  const std::string oldest = log[0]["id"];
  write("events.json", log.dump());
  auto store = open();
  ASSERT_EQ(store->events().size(), 5000u);
  const UUID newest = UUID::random();
  // Adding one more drops the oldest, log[0], so both the list and the file stay at 5000 entries.
  ASSERT_TRUE(store->addEvent(event(newest, now)).saved());
  const auto events = store->events();
  ASSERT_EQ(events.size(), 5000u);
  EXPECT_EQ(events.front().id.string(), log[1]["id"]);
  EXPECT_EQ(events.back().id, newest);
  const auto saved = nlohmann::json::parse(read("events.json"));
  EXPECT_EQ(saved.size(), 5000u);
  EXPECT_EQ(saved[0]["id"], log[1]["id"]);
}

TEST_F(StoreTest, EndingAndReclassifyingEvents) {
  const UUID id = UUID::random();
  auto store = open();
  ASSERT_TRUE(store->addEvent({id, kCam1, "Nursery", EventRecord::Kind::voice, now - 1h}).saved());
  EXPECT_TRUE(store->endEvent(id, now - 30min).saved());
  // A second endEvent replaces the earlier end, and an unknown id reports unchanged.
  EXPECT_TRUE(store->endEvent(id, now - 20min).saved()) << "a later end replaces the earlier";
  EXPECT_EQ(store->endEvent(UUID::random(), now).status, Status::unchanged);
  EXPECT_EQ(store->events().at(0).endedAt, now - 20min);

  // The sentinel survives only if setting an event's current kind, or the kind of an unknown id,
  // writes nothing.
  write("events.json", "sentinel");
  EXPECT_EQ(store->setEventKind(id, EventRecord::Kind::voice).status, Status::unchanged);
  EXPECT_EQ(store->setEventKind(UUID::random(), EventRecord::Kind::cry).status, Status::unchanged);
  EXPECT_EQ(read("events.json"), "sentinel") << "no change, no write";
  EXPECT_TRUE(store->setEventKind(id, EventRecord::Kind::cry).saved());
  EXPECT_THAT(read("events.json"), HasSubstr(R"("kind":"cry")"));
}

// A file that cannot be loaded is kept aside for the user, never overwritten.
TEST_F(StoreTest, DamagedFilesAreMovedAsideLoggedAndStartEmpty) {
  const std::string goodCamera =
      R"({"id":"11111111-AAAA-4BBB-8CCC-000000000001","name":"A","url":"rtsp://a"})";
  const std::string goodEvent =
      R"({"id":"11111111-AAAA-4BBB-8CCC-000000000001","cameraID":"11111111-AAAA-4BBB-8CCC-000000000001",)"
      R"("cameraName":"A","kind":"cry","startedAt":"2026-12-12T17:00:00Z"})";
  // Each case writes one broken file. Opening moves it to name.damaged-<time> with its text
  // untouched and starts every list empty. A single bad record discards the whole file.
  const struct { const char* name; const char* file; std::string text; } kCases[] = {
      {"not JSON", "cameras.json", "rtsp://admin:pw@cam"},
      {"truncated", "cameras.json", "[" + goodCamera + ",{\"id\":\"2222"},
      {"wrong type in one record", "cameras.json",
       "[" + goodCamera + R"(,{"id":"22222222-AAAA-4BBB-8CCC-000000000002","name":5,"url":"u"}])"},
      {"not an array", "devices.json", "{}"},
      {"empty", "devices.json", ""},
      {"missing required key", "devices.json",
       R"([{"id":"33333333-AAAA-4BBB-8CCC-000000000003","name":"P","tokenHash":"x","pairedAt":"2026-12-12T17:00:00Z"}])"},
      {"unknown kind in one event", "events.json",
       "[" + goodEvent + R"(,{"id":"22222222-AAAA-4BBB-8CCC-000000000002","cameraID":"11111111-AAAA-4BBB-8CCC-000000000001",)"
       R"("cameraName":"A","kind":"sneeze","startedAt":"2026-12-12T17:00:00Z"}])"},
      {"bad date", "events.json", R"([{"id":"11111111-AAAA-4BBB-8CCC-000000000001","cameraID":"11111111-AAAA-4BBB-8CCC-000000000001","cameraName":"A","kind":"cry","startedAt":"yesterday"}])"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The folder is cleared between cases, so each one starts with only its broken file.
    std::filesystem::remove_all(dir());
    write(c.file, c.text);
    test::LogCapture log;
    auto store = open();
    EXPECT_THAT(store->cameras(), IsEmpty());
    EXPECT_THAT(store->devices(), IsEmpty());
    EXPECT_THAT(store->events(), IsEmpty());
    const std::string aside = std::string(c.file) + ".damaged-20261212T174501Z";
    EXPECT_EQ(files(), std::set<std::string>{aside});
    EXPECT_EQ(read(aside), c.text);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    const auto& line = lines[0];
    EXPECT_EQ(line.level, LogLevel::error);
    EXPECT_EQ(line.subsystem, "com.quarnel.tollymac");
    EXPECT_EQ(line.category, "server");
    // The one error line names the aside file but not the file's contents; the not-JSON case holds
    // a login.
    EXPECT_THAT(line.message, HasSubstr(aside));
    EXPECT_THAT(line.message, ::testing::Not(HasSubstr("admin:pw"))) << "logs carry no login";

    // Later saves write a fresh one-record file and leave the aside copy unchanged.
    ASSERT_TRUE(store->upsertCamera({kCam2, "New", "rtsp://new"}).saved());
    ASSERT_TRUE(store->addDevice({kDev2, "New", "h", std::nullopt, false, now}).saved());
    ASSERT_TRUE(store->addEvent(event(kDev2, now)).saved());
    EXPECT_EQ(read(aside), c.text);
    EXPECT_EQ(nlohmann::json::parse(read(c.file)).size(), 1u);
  }
}

TEST_F(StoreTest, ADirectoryInAFilesPlaceIsMovedAsideTooAndNamesDoNotCollide) {
  // A directory in the file's place is moved aside with its contents. A second damaged file in the
  // same second gets a "-2" suffix instead of overwriting the first.
  std::filesystem::create_directories(dir() / "devices.json" / "inner");
  { auto store = open(); }
  write("devices.json", "also broken");
  { auto store = open(); }
  EXPECT_EQ(files(), (std::set<std::string>{"devices.json.damaged-20261212T174501Z",
                                            "devices.json.damaged-20261212T174501Z-2"}));
  EXPECT_TRUE(std::filesystem::is_directory(dir() / "devices.json.damaged-20261212T174501Z" / "inner"));
  EXPECT_EQ(read("devices.json.damaged-20261212T174501Z-2"), "also broken");
}

TEST_F(StoreTest, ASaveBlockedByADirectoryFailsAndChangesNothing) {
  auto store = open();
  int changes = 0;
  store->setOnCamerasChanged([&] { ++changes; });
  const CameraConfig a{kCam1, "A", "rtsp://a"};
  ASSERT_TRUE(store->upsertCamera(a).saved());
  // A directory in place of cameras.json makes every camera save fail. The result names the file,
  // the in-memory list keeps only a, the callback does not fire, and the directory is left where
  // it is.
  std::filesystem::remove(dir() / "cameras.json");
  std::filesystem::create_directory(dir() / "cameras.json");

  test::LogCapture log;
  const auto result = store->upsertCamera({kCam2, "B", "rtsp://b"});
  EXPECT_TRUE(result.failed());
  EXPECT_THAT(result.error, HasSubstr("cameras.json"));
  EXPECT_EQ(store->removeCamera(kCam1).status, Status::failed);
  EXPECT_THAT(store->cameras(), ElementsAre(a)) << "a change that is not saved is not made";
  EXPECT_EQ(changes, 1);
  EXPECT_TRUE(std::filesystem::is_directory(dir() / "cameras.json"));
  EXPECT_THAT(log.text(), HasSubstr("could not save cameras: "));

  // With the directory gone, the next save writes both cameras, so the failed attempt left nothing
  // behind.
  std::filesystem::remove(dir() / "cameras.json");
  ASSERT_TRUE(store->upsertCamera({kCam2, "B", "rtsp://b"}).saved());
  EXPECT_EQ(nlohmann::json::parse(read("cameras.json")).size(), 2u);
}

TEST_F(StoreTest, ASaveIntoAReadOnlyFolderFailsAndKeepsTheFile) {
  // Root ignores the folder's missing write bit, so the check would not hold there.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  auto store = open();
  ASSERT_TRUE(store->addDevice({kDev1, "Phone", "h", std::nullopt, false, now}).saved());
  const std::string before = read("devices.json");
  // With the folder read-only, both add and update fail, and the file and in-memory records stay
  // as they were.
  std::filesystem::permissions(dir(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  test::LogCapture log;
  EXPECT_TRUE(store->addDevice({kDev2, "Other", "h2", std::nullopt, false, now}).failed());
  EXPECT_TRUE(store->updateDevice(kDev1, [](DeviceRecord& d) { d.name = "x"; }).failed());
  // Write permission is restored before the checks, so the temporary folder can still be cleaned
  // up if a check fails.
  std::filesystem::permissions(dir(), std::filesystem::perms::owner_all);
  EXPECT_EQ(read("devices.json"), before);
  EXPECT_EQ(store->devices().size(), 1u);
  EXPECT_EQ(store->devices()[0].name, "Phone");
  EXPECT_THAT(log.text(), HasSubstr("could not save devices"));
}

TEST_F(StoreTest, ASecondStoreOnTheFolderIsRefused) {
  auto store = open();
  // While the first store is open, a second one on the same folder throws StoreError.
  EXPECT_THROW(open(), StoreError);
}

}  // namespace
}  // namespace tolly
