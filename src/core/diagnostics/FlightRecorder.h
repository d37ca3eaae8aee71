#pragma once

#include "core/model/TollyClock.h"
#include "core/model/UUID.h"
#include "core/model/WallClock.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tolly {

// The engine's diagnostic memory: a bounded ring of short timestamped events
// that can be exported to a text file and, once a host enables persistence,
// mirrored to a rolling log ("flight.log", "flight.prev.log") so the last
// stretch of history survives a crash or restart.
//
// Any thread may call any member. log() only copies the entry under a short
// lock; formatting and file work happen when lines are read, exported or
// written by the disk thread. Nothing here throws or reports an error to its
// caller: file failures are absorbed.
class FlightRecorder {
public:
  struct Entry {
    WallTime wallTime;
    double uptime = 0;                 // The clock's now() at the event.
    std::optional<UUID> camera;        // Absent for process-wide events.
    std::string event;                 // As logged; newlines flattened only when formatted.

    friend bool operator==(const Entry&, const Entry&) = default;
  };

  static constexpr const char* kLogFile = "flight.log";
  static constexpr const char* kPreviousLogFile = "flight.prev.log";
  static constexpr std::int64_t kMinFileBytes = 4096;

  // The process-wide recorder: 5000 entries, the system clocks. Never released.
  static FlightRecorder& shared();

  // `capacity` below 1 is a programming error and stops the process. A null
  // `clock` means the system's monotonic clock.
  explicit FlightRecorder(std::int64_t capacity, std::shared_ptr<TollyClock> clock = nullptr,
                          WallClock wallClock = systemWallNow);
  ~FlightRecorder();  // Stops the disk thread; pending disk writes are dropped.
  FlightRecorder(const FlightRecorder&) = delete;
  FlightRecorder& operator=(const FlightRecorder&) = delete;

  std::int64_t capacity() const { return capacity_; }

  void log(std::string_view event, std::optional<UUID> camera = std::nullopt);

  std::vector<Entry> entries() const;  // Oldest first.
  std::int64_t dropped() const;        // Entries overwritten since creation or clear().
  void clear();                        // Empties the ring; files are untouched.
  std::vector<std::string> lines() const;

  // "yyyy-MM-dd HH:mm:ss.SSS" local time, "  up " uptime ("%.3f"), then
  // "  [cam " + the first 8 characters of the camera id + "]" when present,
  // then two spaces and the event with newlines as spaces and every other
  // control character escaped (see printable()).
  static std::string line(const Entry& entry);

  // Writes the ring to "tolly-flight-<unix seconds>.txt" (mode 0600) in
  // `folder`, or in the persistence folder when none is given, and returns
  // its path. A failure is logged into the recorder; with no folder at all
  // the path is empty.
  std::filesystem::path exportTo(const std::optional<std::filesystem::path>& folder = std::nullopt);

  // Starts the disk mirror in `directory` (or switches to it; the same
  // directory again changes nothing) and logs "===== launch <launchInfo> =====".
  // New entries are written `flushDelay` seconds after the first of a batch;
  // the current file rolls over before it would pass `maxFileBytes` (at least
  // 4096).
  void enablePersistence(const std::filesystem::path& directory, std::string_view launchInfo,
                         std::int64_t maxFileBytes, double flushDelay);

  // Writes pending entries now and returns when they are on disk. Not from
  // the disk thread.
  void flush();

  // Absent while persistence is off; otherwise flushes and returns the text of
  // the previous log followed by the current one (invalid UTF-8 repaired).
  std::optional<std::string> persistedText();

  // Writes header + "\n" + the persisted text (the ring's lines without
  // persistence) to `fileName` in `folder` (default: the persistence folder)
  // and returns its path. Failures are silent.
  std::filesystem::path exportPersisted(std::string_view header,
                                        const std::optional<std::filesystem::path>& folder,
                                        const std::string& fileName);

private:
  class Persistence;

  void enqueueLocked(const Entry& entry);
  void runOnDisk(const std::function<void()>& job);
  std::shared_ptr<Persistence> currentPersistence() const;
  std::optional<std::filesystem::path> exportFolder(
      const std::optional<std::filesystem::path>& folder) const;

  // Constant after construction.
  const std::int64_t capacity_;
  asio::io_context disk_;  // The serial disk queue, run by diskThread_ once persistence is on.
  const std::shared_ptr<TollyClock> clock_;
  const WallClock wallClock_;

  mutable std::mutex lock_;  // Guards the fields below; taken before a Persistence's pendingLock.
  std::vector<Entry> ring_;
  std::size_t next_ = 0;  // Once full: the oldest entry, overwritten next.
  std::int64_t dropped_ = 0;
  std::shared_ptr<Persistence> persistence_;

  std::once_flag diskStarted_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> diskWork_;
  std::thread diskThread_;
};

}  // namespace tolly
