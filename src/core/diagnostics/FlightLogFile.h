#pragma once

#include "core/diagnostics/FlightRecorder.h"
#include "core/diagnostics/Log.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tolly {

// The flight recorder's files on disk: "flight.log", appended to, and
// "flight.prev.log", what it held before its last roll. Owned by the
// recorder's persistence; every call on its disk thread.
//
// Neither file is ever opened through a symbolic link (as root, a linked
// flight.log would otherwise append to any file on the system). A write that
// fails, such as on a full disk, loses its entries but never tears the file:
// the next write starts on a line of its own, with a line saying how many
// entries were lost and why. The first failure of a stretch is also logged
// to the platform log, once, since the flight log itself cannot say it.
class FlightLogFile {
public:
  // Nothing is opened until the first write. `maxBytes` is the roll size.
  FlightLogFile(std::filesystem::path directory, std::int64_t maxBytes);
  ~FlightLogFile();
  FlightLogFile(const FlightLogFile&) = delete;
  FlightLogFile& operator=(const FlightLogFile&) = delete;

  // Appends the batch's newest entries that fit in one file, oldest first,
  // rolling the current file first when they would pass the roll size.
  void write(const std::vector<FlightRecorder::Entry>& batch);

  // The previous file followed by the current one, invalid UTF-8 repaired;
  // a missing or unreadable file (or a link) reads as empty.
  std::string readAll() const;

  const std::filesystem::path& directory() const { return directory_; }

  // Creates the missing folders of `path`, each with mode 0700. Failures are
  // left for the file operation that follows to meet.
  static void createPrivateFolders(const std::filesystem::path& path);

private:
  void open();
  void roll();
  // Writes all of `text`; false (with `error_` set) when the file took less.
  bool append(const std::string& text);
  // `count` entries were not written: count them, close, and say so once.
  void lose(std::size_t count);

  // Constant after construction.
  const std::filesystem::path directory_;
  const std::int64_t maxBytes_;
  const Logger log_{"com.quarnel.tolly", "diagnostics"};

  int fd_ = -1;
  std::int64_t size_ = 0;   // Bytes in the current file as far as we know.
  bool torn_ = false;       // The current file ends inside a line.
  int error_ = 0;           // errno of the last failed open or write.
  std::int64_t lost_ = 0;   // Entries lost since the last write that worked.
  std::string lostReason_;  // Why the last of them were lost.
  bool reported_ = false;   // This stretch of failures is in the platform log.
};

}  // namespace tolly
