/*
 * Tests HistoryStore against a real SQLite file in a temporary folder, with a clock that reads the
 * fixture's `now`, so retention and retry timing move when a test assigns it. Each test either
 * opens the store on an empty folder or first shapes the file, through execute, which runs SQL
 * with sqlite3 directly, or with plain file writes. It then checks what the store makes of it:
 * range queries and replacement by id, closing rows left open on reopen, private WAL files,
 * pruning, migrating a first-schema file, refusing a newer one, moving a damaged one aside, and
 * turning off and back on when the file cannot be written.
 */
#include "server/history/HistoryStore.h"

#include "support/LogCapture.h"
#include "support/TempFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <sched.h>
#include <unistd.h>

#include <fstream>
#include <iostream>

namespace tolly {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

const UUID kNursery = *UUID::parse("00000001-0000-4000-8000-000000000000");
const UUID kHall = *UUID::parse("00000002-0000-4000-8000-000000000000");
// Every time in these tests is an offset from this instant, which is also 2027-01-15T08:00:00Z,
// the stamp in the damaged file's new name.
const WallTime kStart = WallTime(std::chrono::seconds(1'800'000'000));

// Pads n to two digits so the id's last group has twelve, e.g. n = 7 gives ...000000000007, so n
// must lie between 0 and 99. The name follows the camera, so rows for one camera always carry the
// same name.
HistoryEpisode episode(int n, UUID camera, WallTime start, std::optional<WallTime> end,
                       HistoryEpisode::Kind kind = HistoryEpisode::Kind::cry) {
  HistoryEpisode e;
  e.id = *UUID::parse("00000000-0000-4000-8000-0000000000" + std::string(n < 10 ? "0" : "") + std::to_string(n));
  e.cameraID = camera;
  e.cameraName = camera == kNursery ? "Nursery" : "Hall";
  e.kind = kind;
  e.startedAt = start;
  e.endedAt = end;
  e.peakConfidence = 0.75f;
  return e;
}

// Runs SQL on the file directly, as an older hub or a hand would have.
void execute(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  const int code = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  const std::string message = error ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  ASSERT_EQ(code, SQLITE_OK) << message;
}

class HistoryStoreTest : public ::testing::Test {
protected:
  // Each call opens a new store over the same folder; the lambda reads now at call time, so
  // assigning now also moves an already open store's clock.
  std::unique_ptr<HistoryStore> open() {
    return std::make_unique<HistoryStore>(folder.path(), [this] { return now; });
  }
  std::filesystem::path file() const { return folder.path() / HistoryStore::kFileName; }

  test::TempFolder folder;
  WallTime now = kStart;
};

// Writes an ended cry, an open voice episode that is then rewritten as an ended cry with the same
// id, and an open outage.
TEST_F(HistoryStoreTest, WritesAndReadsRowsThatOverlapTheRange) {
  auto store = open();
  ASSERT_TRUE(store->isOn());
  const auto evening = episode(1, kNursery, kStart + 1h, kStart + 1h + 5min);
  auto talking = episode(2, kHall, kStart + 2h, std::nullopt, HistoryEpisode::Kind::voice);
  ASSERT_TRUE(store->write(evening));
  ASSERT_TRUE(store->write(talking));
  // Written again (upgraded and ended): replaced, not added.
  talking.kind = HistoryEpisode::Kind::cry;
  talking.endedAt = kStart + 2h + 1min;
  ASSERT_TRUE(store->write(talking));
  const HistoryOutage down{kNursery, "Nursery", kStart + 3h, std::nullopt, "Camera refused the connection"};
  ASSERT_TRUE(store->write(down));

  // Results come in order of start, and the rewritten talking row appears once, in its new form;
  // the camera argument narrows the result to that camera.
  EXPECT_EQ(store->episodes(kStart, kStart + 24h), (std::vector<HistoryEpisode>{evening, talking}));
  EXPECT_EQ(store->episodes(kStart, kStart + 24h, kHall), std::vector<HistoryEpisode>{talking});
  // An episode under way at the range's start belongs to it; one after its end does not.
  EXPECT_EQ(store->episodes(kStart + 1h + 2min, kStart + 2h), std::vector<HistoryEpisode>{evening});
  EXPECT_EQ(store->outages(kStart + 10h, kStart + 11h), std::vector<HistoryOutage>{down});  // Open: goes on.

  // Reopened, the rows are there, and what the last run left open ended where it began.
  store.reset();
  // Resetting the store first releases the file before a second store opens it. An outage left
  // open reopens with endedAt equal to its start, so it records zero length.
  store = open();
  HistoryOutage ended = down;
  ended.endedAt = down.startedAt;
  EXPECT_EQ(store->outages(kStart, kStart + 24h), std::vector<HistoryOutage>{ended});
  EXPECT_EQ(store->episodes(kStart, kStart + 24h).size(), 2u);
}

// After one write, both the file and its -wal companion exist, and the -wal file appears only in
// write-ahead mode; each is readable and writable by the owner alone (0600).
TEST_F(HistoryStoreTest, IsPrivateAndWriteAhead) {
  auto store = open();
  ASSERT_TRUE(store->write(episode(1, kNursery, kStart, kStart + 1min)));
  for (const auto& name : {file(), std::filesystem::path(file().string() + "-wal")}) {
    struct stat st {};
    ASSERT_EQ(::stat(name.c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
}

// One episode and one outage start at kStart; the second episode starts five days later.
TEST_F(HistoryStoreTest, DropsRowsOlderThanTheRetention) {
  auto store = open();
  ASSERT_TRUE(store->write(episode(1, kNursery, kStart, kStart + 1min)));
  ASSERT_TRUE(store->write(episode(2, kNursery, kStart + 5 * 24h, kStart + 5 * 24h + 1min)));
  ASSERT_TRUE(store->write(HistoryOutage{kHall, "Hall", kStart, kStart + 1h, std::nullopt}));

  now = kStart + HistoryStore::kDefaultRetention + 2h;  // The first rows are 90 days and an hour old.
  // prune counts rows removed from both tables: the first episode and the outage, so 2. The
  // episode five days later is still inside the retention.
  EXPECT_EQ(store->prune(), 2);
  const auto kept = store->episodes(kStart - 24h, now);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].startedAt, kStart + 5 * 24h);
  EXPECT_TRUE(store->outages(kStart - 24h, now).empty());
}

TEST_F(HistoryStoreTest, BringsAFileOfTheFirstSchemaUpToDateKeepingItsRows) {
  // Builds a schema 1 file by hand. Outages there have no reason column and times are stored as
  // integer seconds, so 1800000000 to 1800000600 reads back as kStart to kStart + 10min with no
  // reason.
  execute(file(),
          "CREATE TABLE episodes (id TEXT PRIMARY KEY, camera_id TEXT NOT NULL, camera_name TEXT NOT NULL,"
          " kind TEXT NOT NULL CHECK (kind IN ('cry', 'voice')), started_at INTEGER NOT NULL, ended_at INTEGER,"
          " peak_confidence REAL NOT NULL DEFAULT 0);"
          "CREATE TABLE outages (camera_id TEXT NOT NULL, camera_name TEXT NOT NULL, started_at INTEGER NOT NULL,"
          " ended_at INTEGER, PRIMARY KEY (camera_id, started_at));"
          "INSERT INTO outages VALUES ('00000001-0000-4000-8000-000000000000', 'Nursery', 1800000000, 1800000600);"
          "PRAGMA user_version = 1;");
  // LogCapture records log output during the open, where the migration writes its line.
  test::LogCapture log;
  auto store = open();
  ASSERT_TRUE(store->isOn()) << store->problem().value_or("");
  EXPECT_THAT(log.text(), HasSubstr("schema 1 updated to 2"));
  EXPECT_EQ(store->outages(kStart, kStart + 1h),
            (std::vector<HistoryOutage>{{kNursery, "Nursery", kStart, kStart + 10min, std::nullopt}}));
  // What the new schema adds can be written.
  const HistoryOutage withReason{kHall, "Hall", kStart + 1h, kStart + 2h, "Camera did not answer"};
  ASSERT_TRUE(store->write(withReason));
  EXPECT_EQ(store->outages(kStart + 1h, kStart + 2h, kHall), std::vector<HistoryOutage>{withReason});
}

TEST_F(HistoryStoreTest, LeavesAFileOfANewerHubAloneAndSaysHistoryIsOff) {
  // user_version 9 is above the schema the store knows. The store then stays off, refuses writes,
  // returns empty reads and leaves the file in place.
  execute(file(), "CREATE TABLE future (x); PRAGMA user_version = 9;");
  auto store = open();
  EXPECT_FALSE(store->isOn());
  EXPECT_EQ(store->problem(), "History is off: history.sqlite3 was written by a newer Tolly Mac (schema 9)");
  EXPECT_FALSE(store->write(episode(1, kNursery, kStart, kStart + 1min)));
  EXPECT_TRUE(store->episodes(kStart, kStart + 1h).empty());
  EXPECT_TRUE(std::filesystem::exists(file()));
}

TEST_F(HistoryStoreTest, MovesADamagedFileAsideWithALineAndStartsANewOne) {
  {
    // 8192 copies of one byte do not form a database. The store renames the file with the clock's
    // time as a compact UTC stamp, logs why, and starts a new file; the moved file keeps all 8192
    // bytes.
    std::ofstream out(file(), std::ios::binary);
    out << std::string(8192, '\x5a');  // Not a database.
  }
  test::LogCapture log;
  auto store = open();
  ASSERT_TRUE(store->isOn()) << store->problem().value_or("");
  EXPECT_THAT(log.text(), HasSubstr("history.sqlite3 is damaged (file is not a database); moved it aside as "
                                    "history.sqlite3.damaged-20270115T080000Z and started a new history"));
  EXPECT_EQ(std::filesystem::file_size(folder.path() / "history.sqlite3.damaged-20270115T080000Z"), 8192u);
  EXPECT_TRUE(store->write(episode(1, kNursery, kStart, kStart + 1min)));
  EXPECT_EQ(store->episodes(kStart, kStart + 1h).size(), 1u);
}

TEST_F(HistoryStoreTest, AFileThatCannotBeCreatedTurnsHistoryOffWithTheReason) {
  // A directory at the file's path makes creating the file fail. Only the fixed start of the
  // reason is compared, since the rest is the system's message.
  std::filesystem::create_directory(file());  // Where the file should be.
  auto store = open();
  EXPECT_FALSE(store->isOn());
  EXPECT_THAT(store->problem().value_or(""), HasSubstr("History is off: cannot write history.sqlite3: "));
  EXPECT_FALSE(store->write(episode(1, kNursery, kStart, kStart + 1min)));
}

// A data folder on a disk that is read-only (remounted so after an error),
// then writable again. Root writes through permissions, so the folder is
// bound read-only in a mount namespace of the death test's own child.
TEST_F(HistoryStoreTest, AReadOnlyFolderTurnsHistoryOffUntilItIsWritableAgain) {
  // The whole block runs in a forked child, so the mount changes never reach the test process. The
  // child reports success only by exiting with 0, and the empty pattern accepts any stderr output.
  const std::string dir = folder.path().string();
  EXPECT_EXIT(
      {
        const auto fail = [](const std::string& what) {
          // Prints which step failed, then _Exit ends the child at once, skipping destructors and
          // exit handlers.
          std::cerr << what << std::endl;
          std::_Exit(1);
        };
        const auto remount = [&](unsigned long flags) {
          if (::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | flags, nullptr) != 0) fail("remount");
        };
        if (::unshare(CLONE_NEWNS) != 0) fail("unshare");
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("private");
        if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) fail("bind");
        WallTime clock = kStart;
        if (!HistoryStore(dir, [&] { return clock; }).write(episode(1, kNursery, kStart, kStart + 1min))) {
          // The first store writes while the folder is writable, so the file holds episode 1
          // before the remount. The store opened on the read-only folder reports the system's
          // read-only text and refuses writes. It does not retry right after the remount back to
          // writable. Two minutes on, it writes episode 4, and the file holds episodes 1 and 4.
          fail("first write");
        }
        remount(MS_RDONLY);
        HistoryStore store(dir, [&] { return clock; });
        const auto problem = store.problem().value_or("");
        if (problem != "History is off: cannot write history.sqlite3: Read-only file system") fail(problem);
        if (store.write(episode(2, kNursery, kStart + 1h, kStart + 2h))) fail("wrote to a read-only disk");
        remount(0);
        if (store.write(episode(3, kNursery, kStart + 3h, kStart + 4h))) fail("tried again at once");
        clock += 2min;  // It tries the file again a minute later.
        if (!store.write(episode(4, kNursery, kStart + 5h, kStart + 6h)) || store.problem()) fail("not back");
        if (store.episodes(kStart, kStart + 24h).size() != 2) fail("rows lost");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tolly
