/*
 * Keeps the history in one SQLite file behind one mutex, so the constructor, writes, reads and
 * pruning all take turns on a single connection. Opening creates the file with its mode, checks it
 * with quick_check, switches it to WAL, migrates the schema step by step and ends the rows a
 * previous run left open. A damaged file is renamed aside and opening is tried once more. Any
 * other failure turns the store off, with its reason kept in problem_. While off, reads return
 * nothing, and a write reopens the file at most once per kRetryAfter, unless the file was written
 * by a newer schema.
 */
#include "server/history/HistoryStore.h"

#include "core/diagnostics/Log.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

namespace tolly {
namespace {

// A function-local static, built on first use, so every message from this file goes through the
// one logger.
const Logger& historyLog() {
  static const Logger log("com.quarnel.tollymac", "history");
  return log;
}

// Each step brings the file from the version before it to its own number
// (its index + 1); a file is taken through every step it has not had.
constexpr const char* kMigrations[] = {
    // 1: episodes and outages.
    "CREATE TABLE episodes ("
    "  id TEXT PRIMARY KEY,"
    "  camera_id TEXT NOT NULL,"
    "  camera_name TEXT NOT NULL,"
    "  kind TEXT NOT NULL CHECK (kind IN ('cry', 'voice')),"
    "  started_at INTEGER NOT NULL,"
    "  ended_at INTEGER,"
    "  peak_confidence REAL NOT NULL DEFAULT 0);"
    "CREATE TABLE outages ("
    "  camera_id TEXT NOT NULL,"
    "  camera_name TEXT NOT NULL,"
    "  started_at INTEGER NOT NULL,"
    "  ended_at INTEGER,"
    "  PRIMARY KEY (camera_id, started_at));",
    // 2: why each outage happened, and the time indexes the range reads use.
    "ALTER TABLE outages ADD COLUMN reason TEXT;"
    "CREATE INDEX episodes_by_start ON episodes (started_at);"
    "CREATE INDEX outages_by_start ON outages (started_at);",
};
// Adding a migration without raising kSchemaVersion, or the reverse, fails to compile, so
// migrateLocked's kMigrations[v] stays in range.
static_assert(std::size(kMigrations) == HistoryStore::kSchemaVersion);

// A closed or reopened store is tried again at a write no sooner than this.
constexpr std::chrono::seconds kRetryAfter{60};
// Only successful writes prune on this timer; opening the file and prune() prune regardless of it.
constexpr std::chrono::hours kPruneEvery{1};

// duration_cast truncates toward zero, so every stored time is whole seconds and any sub-second
// part is lost on a round trip.
std::int64_t seconds(WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

WallTime wallTime(std::int64_t s) { return WallTime(std::chrono::seconds(s)); }

// "20261212T174501Z", as the store names its damaged files.
std::string compactUtc(WallTime time) {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

bool isDamage(int code) {
  // Extended result codes keep the primary code in the low byte, so the mask catches every variant
  // of SQLITE_CORRUPT and SQLITE_NOTADB.
  const int primary = code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// One prepared statement, finalised on every path.
class Statement {
public:
  // A failed prepare leaves stmt_ null and its code in prepared_; step() then returns that code
  // instead of stepping, and finalising a null statement does nothing.
  Statement(sqlite3* db, const char* sql) { prepared_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int i, const std::string& text) {
    // SQLITE_TRANSIENT makes SQLite copy the text, which the callers need because they pass
    // temporaries such as id.string() that die before step().
    sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& bind(int i, std::int64_t value) {
    sqlite3_bind_int64(stmt_, i, value);
    return *this;
  }
  Statement& bind(int i, double value) {
    sqlite3_bind_double(stmt_, i, value);
    return *this;
  }
  Statement& bindNull(int i) {
    sqlite3_bind_null(stmt_, i);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return prepared_ == SQLITE_OK ? sqlite3_step(stmt_) : prepared_; }
  std::string text(int col) const {
    const auto* p = sqlite3_column_text(stmt_, col);
    // A NULL column reads as "", so text() cannot tell NULL from empty; callers check isNull()
    // where that matters.
    return p ? reinterpret_cast<const char*>(p) : "";
  }
  bool isNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
  std::int64_t integer(int col) const { return sqlite3_column_int64(stmt_, col); }
  double real(int col) const { return sqlite3_column_double(stmt_, col); }

private:
  sqlite3_stmt* stmt_ = nullptr;
  int prepared_ = SQLITE_OK;
};

// Runs every semicolon-separated statement in `sql` and stops at the first one that fails,
// returning its code.
int exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

// Prefers the connection's own message, which names the failing statement's problem; without a
// handle it falls back to the generic text for `code`.
std::string sqliteReason(sqlite3* db, int code) {
  const char* message = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  return message ? message : sqlite3_errstr(code);
}

// Rows that overlap [from, to): begun before `to`, not ended before `from`.
constexpr const char* kOverlap = " WHERE started_at < ?1 AND (ended_at IS NULL OR ended_at >= ?2)"
                                 " AND (?3 IS NULL OR camera_id = ?3) ORDER BY started_at";

// ?1 is `to` and ?2 is `from`, as kOverlap expects, and a null ?3 matches every camera. For
// example, from 100 to 200 keeps a row running 150–250, a row ended exactly at 100, and an open
// row begun at 50; it drops one ended at 99 and one begun at 200.
void bindRange(Statement& s, WallTime from, WallTime to, const std::optional<UUID>& camera) {
  s.bind(1, seconds(to)).bind(2, seconds(from));
  if (camera) s.bind(3, camera->string());
  else s.bindNull(3);
}

}  // namespace

HistoryStore::HistoryStore(const std::filesystem::path& folder, WallClock now, std::chrono::seconds retention)
    : path_(folder / kFileName), now_(now ? std::move(now) : WallClock(systemWallNow)), retention_(retention) {
  std::lock_guard lock(lock_);
  openLocked();
}

HistoryStore::~HistoryStore() {
  std::lock_guard lock(lock_);
  closeLocked();
}

bool HistoryStore::isOn() const {
  std::lock_guard lock(lock_);
  return db_ != nullptr;
}

std::optional<std::string> HistoryStore::problem() const {
  std::lock_guard lock(lock_);
  return problem_;
}

// The attempt time is set first, so even a failed open makes readyToWriteLocked wait kRetryAfter
// from now. A damaged file gets one move-aside and one more open; if that fails, or the rename
// failed and the file is still damaged, the store turns off with the latest reason.
void HistoryStore::openLocked() {
  lastAttempt_ = now_();
  std::string why;
  switch (openFileLocked(why)) {
    case Opened::yes:
      problem_.reset();
      return;
    case Opened::damaged:
      moveAsideLocked(why);
      if (openFileLocked(why) == Opened::yes) {
        problem_.reset();
        return;
      }
      break;
    case Opened::no:
      break;
  }
  turnOffLocked(why);
}

HistoryStore::Opened HistoryStore::openFileLocked(std::string& why) {
  // Closing first lets this run on an open store, as in failedLocked's reopen, without leaking the
  // old connection.
  closeLocked();
  // Created with its mode, so the history is never readable by others for
  // a moment; SQLite gives its -wal and -shm files the same mode.
  const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kFileMode);
  // With O_NOFOLLOW, a symlink at the path makes this fail instead of touching the file it points
  // to.
  if (fd < 0) {
    why = "cannot write " + std::string(kFileName) + ": " + std::strerror(errno);
    return Opened::no;
  }
  (void)::fchmod(fd, kFileMode);  // A file made by hand or by an older hub.
  ::close(fd);

  // No create flag is needed here, because the open above has already made the file.
  int code = sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
  if (code != SQLITE_OK) {
    why = "cannot open " + std::string(kFileName) + ": " + sqliteReason(db_, code);
    closeLocked();
    return Opened::no;
  }
  // Waits up to 2000 ms for another connection's lock before a call fails with SQLITE_BUSY.
  sqlite3_busy_timeout(db_, 2000);
  std::string check;
  {
    Statement s(db_, "PRAGMA quick_check");
    code = s.step();
    if (code == SQLITE_ROW) check = s.text(0);
  }
  // quick_check answers "ok" in its first row when the file is sound, and otherwise describes the
  // first problem. Only that text, or a corrupt or not-a-database code, counts as damage; other
  // errors, such as busy or I/O, leave the file in place and turn the store off.
  if (isDamage(code) || (code == SQLITE_ROW && check != "ok")) {
    why = code == SQLITE_ROW ? check : sqliteReason(db_, code);
    closeLocked();
    return Opened::damaged;
  }
  if (code != SQLITE_ROW) {
    why = "cannot read " + std::string(kFileName) + ": " + sqliteReason(db_, code);
    closeLocked();
    return Opened::no;
  }
  // WAL: a write appends to the log instead of rewriting pages, and readers
  // never wait for it. NORMAL syncs at checkpoints only: a power cut may
  // lose the last rows, never the file.
  {
    Statement s(db_, "PRAGMA journal_mode=WAL");
    code = s.step();
    if (code != SQLITE_ROW || s.text(0) != "wal") {
      why = "cannot write " + std::string(kFileName) + ": " +
            (code == SQLITE_ROW ? "no write-ahead log" : sqliteReason(db_, code));
      closeLocked();
      return Opened::no;
    }
  }
  // The result is not checked, so the default sync level stays if this fails.
  exec(db_, "PRAGMA synchronous=NORMAL");
  if (!migrateLocked(why)) {
    closeLocked();
    return Opened::no;
  }
  // Rows a previous run left open: it stopped without ending them.
  code = exec(db_,
              "UPDATE episodes SET ended_at = started_at WHERE ended_at IS NULL;"
              "UPDATE outages SET ended_at = started_at WHERE ended_at IS NULL;");
  if (code != SQLITE_OK) {
    why = "cannot write " + std::string(kFileName) + ": " + sqliteReason(db_, code);
    closeLocked();
    // Damage found while ending open rows also routes the file to be moved aside.
    return isDamage(code) ? Opened::damaged : Opened::no;
  }
  pruneLocked();
  return Opened::yes;
}

// A new file reads user_version 0 and runs every step. For example, a file at version 1 runs only
// kMigrations[1] and is then stamped 2.
bool HistoryStore::migrateLocked(std::string& why) {
  int version = 0;
  {
    Statement s(db_, "PRAGMA user_version");
    if (s.step() == SQLITE_ROW) version = static_cast<int>(s.integer(0));
  }
  if (version > kSchemaVersion) {
    // Its rows may mean what this hub cannot know: leave them be.
    newerFile_ = true;
    why = std::string(kFileName) + " was written by a newer Tolly Mac (schema " + std::to_string(version) + ")";
    return false;
  }
  if (version == kSchemaVersion) return true;
  // All steps or none: a failed migration leaves the file as it was.
  int code = exec(db_, "BEGIN IMMEDIATE");
  // The loop stops at the first step that fails, and its code then skips the version stamp and
  // COMMIT.
  for (int v = version; code == SQLITE_OK && v < kSchemaVersion; ++v) code = exec(db_, kMigrations[v]);
  const std::string setVersion = "PRAGMA user_version = " + std::to_string(kSchemaVersion);
  if (code == SQLITE_OK) code = exec(db_, setVersion.c_str());
  if (code == SQLITE_OK) code = exec(db_, "COMMIT");
  if (code != SQLITE_OK) {
    why = "cannot update " + std::string(kFileName) + " from schema " + std::to_string(version) + ": " +
          sqliteReason(db_, code);
    // Rolls back every step and the version stamp; the result of the rollback is not checked.
    exec(db_, "ROLLBACK");
    return false;
  }
  // A fresh file (version 0) is not logged; only a real upgrade is.
  if (version > 0) {
    historyLog().notice(std::string(kFileName) + ": schema " + std::to_string(version) + " updated to " +
                        std::to_string(kSchemaVersion));
  }
  return true;
}

void HistoryStore::moveAsideLocked(const std::string& damage) {
  closeLocked();
  const std::string base = std::string(kFileName) + ".damaged-" + compactUtc(now_());
  std::filesystem::path target = path_.parent_path() / base;
  // Tries the plain name, then "-2", "-3" and so on up to "-999". symlink_status treats even a
  // dangling symlink as a taken name.
  for (int n = 2; std::filesystem::symlink_status(target).type() != std::filesystem::file_type::not_found &&
                  n < 1000;
       ++n) {
    target = path_.parent_path() / (base + "-" + std::to_string(n));
  }
  std::error_code error;
  std::filesystem::rename(path_, target, error);
  // The file stays where it is, so the next open finds it damaged again and openLocked turns the
  // store off.
  if (error) {
    historyLog().error(std::string(kFileName) + " is damaged (" + damage + "); could not move it aside (" +
                       error.message() + ")");
    return;
  }
  // Its log belongs to it; the shared-memory index is rebuilt from nothing.
  std::error_code ignored;
  // Committed rows may still sit in the WAL, so it moves with its database. The -shm index is
  // rebuilt, so it is removed. Errors in both steps are ignored.
  std::filesystem::rename(path_.string() + "-wal", target.string() + "-wal", ignored);
  std::filesystem::remove(path_.string() + "-shm", ignored);
  historyLog().error(std::string(kFileName) + " is damaged (" + damage + "); moved it aside as " +
                     target.filename().string() + " and started a new history");
}

void HistoryStore::turnOffLocked(const std::string& why) {
  closeLocked();
  // Setting this starts the kRetryAfter wait at the failure, not at the last open.
  lastAttempt_ = now_();
  const std::string text = "History is off: " + why;
  // The error is logged only when the reason changes, so a retry every minute that hits the same
  // full disk does not repeat it.
  if (problem_ != text) historyLog().error("history off: " + why);
  problem_ = text;
}

void HistoryStore::closeLocked() {
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

// Always returns false, so writeRow can return its result directly. Damage leads to a move-aside
// and a reopen, which may itself turn the store off.
bool HistoryStore::failedLocked(int code, const char* doing) {
  const std::string why = std::string("cannot ") + doing + " " + kFileName + ": " + sqliteReason(db_, code);
  if (isDamage(code)) {
    moveAsideLocked(why);
    openLocked();
  } else {
    turnOffLocked(why);
  }
  return false;
}

// Off, it tries again now and then: a disk that was full or remounted
// read-only may be back.
bool HistoryStore::readyToWriteLocked() {
  if (db_) return true;
  if (newerFile_) return false;
  // For example, a failure at 12:00:00 makes a write at 12:00:30 return false without trying,
  // while a write at 12:01:00 reopens the file.
  if (lastAttempt_ && now_() - *lastAttempt_ < kRetryAfter) return false;
  openLocked();
  return db_ != nullptr;
}

// Damage is moved aside and the row tried once in the new file.
bool HistoryStore::writeRow(const std::function<int(sqlite3*)>& insert) {
  std::lock_guard lock(lock_);
  if (!readyToWriteLocked()) return false;
  // There are at most two attempts: after damage, the file is moved aside and reopened, and the
  // row is tried once in the new file if that open worked.
  for (int attempt = 0; attempt < 2 && db_; ++attempt) {
    const int code = insert(db_);
    if (code == SQLITE_DONE) {
      pruneIfDueLocked();
      return true;
    }
    // Any error other than damage turns the store off at once, with no second attempt.
    if (!isDamage(code)) return failedLocked(code, "write");
    // If damage recurs on the second attempt, the loop ends and the write reports false.
    failedLocked(code, "write");
  }
  return false;
}

bool HistoryStore::write(const HistoryEpisode& episode) {
  // The lambda runs inside writeRow under the lock, so capturing `episode` by reference cannot
  // outlive it.
  return writeRow([&](sqlite3* db) {
    Statement s(db,
                "INSERT OR REPLACE INTO episodes (id, camera_id, camera_name, kind, started_at, ended_at,"
                " peak_confidence) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    s.bind(1, episode.id.string()).bind(2, episode.cameraID.string()).bind(3, episode.cameraName);
    // The kind is stored by name, matching the table's CHECK constraint of 'cry' or 'voice'.
    s.bind(4, std::string(kindName(episode.kind))).bind(5, seconds(episode.startedAt));
    if (episode.endedAt) s.bind(6, seconds(*episode.endedAt));
    else s.bindNull(6);
    s.bind(7, static_cast<double>(episode.peakConfidence));
    return s.step();
  });
}

bool HistoryStore::write(const HistoryOutage& outage) {
  return writeRow([&](sqlite3* db) {
    // The key is camera and start in whole seconds, so two outages of one camera that start in the
    // same second replace each other.
    Statement s(db,
                "INSERT OR REPLACE INTO outages (camera_id, camera_name, started_at, ended_at, reason)"
                " VALUES (?1, ?2, ?3, ?4, ?5)");
    s.bind(1, outage.cameraID.string()).bind(2, outage.cameraName).bind(3, seconds(outage.startedAt));
    if (outage.endedAt) s.bind(4, seconds(*outage.endedAt));
    else s.bindNull(4);
    if (outage.reason) s.bind(5, *outage.reason);
    else s.bindNull(5);
    return s.step();
  });
}

std::vector<HistoryEpisode> HistoryStore::episodes(WallTime from, WallTime to,
                                                   const std::optional<UUID>& camera) const {
  std::lock_guard lock(lock_);
  std::vector<HistoryEpisode> out;
  // Reads never try to reopen a store that is off; only writes do.
  if (!db_) return out;
  Statement s(db_, (std::string("SELECT id, camera_id, camera_name, kind, started_at, ended_at, peak_confidence"
                                " FROM episodes") + kOverlap).c_str());
  bindRange(s, from, to, camera);
  while (s.step() == SQLITE_ROW) {
    const auto id = UUID::parse(s.text(0));
    const auto cameraID = UUID::parse(s.text(1));
    // Rows whose ids do not parse are skipped rather than returned half-filled.
    if (!id || !cameraID) continue;  // Not written by this store.
    HistoryEpisode e;
    e.id = *id;
    e.cameraID = *cameraID;
    e.cameraName = s.text(2);
    // Any stored kind other than "voice" reads back as a cry.
    e.kind = historyKindNamed(s.text(3));
    e.startedAt = wallTime(s.integer(4));
    if (!s.isNull(5)) e.endedAt = wallTime(s.integer(5));
    e.peakConfidence = static_cast<float>(s.real(6));
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<HistoryOutage> HistoryStore::outages(WallTime from, WallTime to,
                                                 const std::optional<UUID>& camera) const {
  std::lock_guard lock(lock_);
  std::vector<HistoryOutage> out;
  if (!db_) return out;
  Statement s(db_, (std::string("SELECT camera_id, camera_name, started_at, ended_at, reason FROM outages") +
                    kOverlap).c_str());
  bindRange(s, from, to, camera);
  while (s.step() == SQLITE_ROW) {
    const auto cameraID = UUID::parse(s.text(0));
    // As with episodes, a row whose camera id does not parse is skipped.
    if (!cameraID) continue;
    HistoryOutage o;
    o.cameraID = *cameraID;
    o.cameraName = s.text(1);
    o.startedAt = wallTime(s.integer(2));
    if (!s.isNull(3)) o.endedAt = wallTime(s.integer(3));
    if (!s.isNull(4)) o.reason = s.text(4);
    out.push_back(std::move(o));
  }
  return out;
}

int HistoryStore::prune() {
  std::lock_guard lock(lock_);
  return pruneLocked();
}

// A row goes when its end, or its start while it is still open, lies before now − retention. With
// 90 days' retention on day 100, rows that ended before day 10 go. lastPrune_ advances even when a
// delete fails, and a failed delete adds nothing to the count.
int HistoryStore::pruneLocked() {
  if (!db_) return 0;
  const WallTime now = now_();
  lastPrune_ = now;
  const std::int64_t cutoff = seconds(now - retention_);
  int removed = 0;
  for (const char* sql : {"DELETE FROM episodes WHERE COALESCE(ended_at, started_at) < ?1",
                          "DELETE FROM outages WHERE COALESCE(ended_at, started_at) < ?1"}) {
    Statement s(db_, sql);
    s.bind(1, cutoff);
    if (s.step() == SQLITE_DONE) removed += sqlite3_changes(db_);
  }
  return removed;
}

void HistoryStore::pruneIfDueLocked() {
  // Opening already prunes and sets lastPrune_, so the first write prunes again only an hour after
  // the open.
  if (!lastPrune_ || now_() - *lastPrune_ >= kPruneEvery) pruneLocked();
}

}  // namespace tolly
