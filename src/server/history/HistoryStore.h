#pragma once

#include "core/model/UUID.h"
#include "core/model/WallClock.h"
#include "server/history/HistoryEpisode.h"
#include "server/history/HistoryOutage.h"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace tolly {

// The nights' history: every cry episode and camera outage, kept for
// `retention` in "history.sqlite3" in the data folder (mode 0600, WAL), beside
// the short event log. The schema carries its version (user_version) and is
// brought up to date on open; a file from a newer hub is left alone.
//
// The history is never needed to hear or alert: when the file cannot be
// used (a read-only or full disk, a file of a newer hub) the store is off,
// says why in problem(), and every call does nothing. A damaged file is
// moved aside as "history.sqlite3.damaged-<UTC time>", logged, and a new
// one started.
//
// Owned by the server. Any thread may call any member; calls take turns on
// one connection. Writes wait for the disk: call them off the event loop.
class HistoryStore {
public:
  static constexpr const char* kFileName = "history.sqlite3";
  static constexpr mode_t kFileMode = 0600;
  static constexpr int kSchemaVersion = 2;
  // How long episodes and outages are kept.
  static constexpr std::chrono::hours kDefaultRetention{24 * 90};

  // Opens (or creates) the file in `folder`; never throws. Rows a previous
  // run left open end where they began: when they ended is unknown.
  HistoryStore(const std::filesystem::path& folder, WallClock now = systemWallNow,
               std::chrono::seconds retention = kDefaultRetention);
  ~HistoryStore();
  HistoryStore(const HistoryStore&) = delete;
  HistoryStore& operator=(const HistoryStore&) = delete;

  const std::filesystem::path& path() const { return path_; }
  bool isOn() const;
  // "History is off: ..." while off; absent while on.
  std::optional<std::string> problem() const;

  // Inserts or replaces the row (episodes by id, outages by camera and
  // start), then drops rows past the retention at most once an hour. False
  // when it could not be written; the store is then off.
  bool write(const HistoryEpisode& episode);
  bool write(const HistoryOutage& outage);

  // Rows that overlap [from, to), oldest first; only `camera`'s when given.
  std::vector<HistoryEpisode> episodes(WallTime from, WallTime to,
                                       const std::optional<UUID>& camera = std::nullopt) const;
  std::vector<HistoryOutage> outages(WallTime from, WallTime to,
                                     const std::optional<UUID>& camera = std::nullopt) const;

  // Drops what ended (or began, while open) before now − retention; returns
  // how many rows went.
  int prune();

private:
  enum class Opened { yes, damaged, no };
  void openLocked();
  Opened openFileLocked(std::string& why);
  bool readyToWriteLocked();
  bool migrateLocked(std::string& why);
  void moveAsideLocked(const std::string& damage);
  void turnOffLocked(const std::string& why);
  void closeLocked();
  int pruneLocked();
  void pruneIfDueLocked();
  bool failedLocked(int code, const char* doing);
  // Runs `insert` (one statement's step) under the store's rules for a write.
  bool writeRow(const std::function<int(sqlite3*)>& insert);

  // Constant after construction.
  const std::filesystem::path path_;
  const WallClock now_;
  const std::chrono::seconds retention_;

  mutable std::mutex lock_;  // Guards the fields below and the connection.
  sqlite3* db_ = nullptr;    // Null while off.
  std::optional<std::string> problem_;
  std::optional<WallTime> lastPrune_;
  std::optional<WallTime> lastAttempt_;  // Of opening the file.
  bool newerFile_ = false;  // The file is a newer hub's: never tried again.
};

}  // namespace tolly
