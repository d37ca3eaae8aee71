/*
 * Keeps the recorder's rolling log on disk. write() keeps the newest entries of a batch that fit
 * in one file, opens the file on first use, rolls it when the batch would pass the roll size, and
 * appends line by line. open(), roll(), append() and lose() share fd_, size_ and torn_: a failed
 * write closes the descriptor, and the next write reopens the file and checks how it ends again.
 * Lost entries are counted, and a note line reports them before the next batch that is written.
 * readAll() joins the previous file and the current one and repairs any invalid UTF-8.
 */
#include "core/diagnostics/FlightLogFile.h"

#include "core/model/WholeFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tolly {
namespace {

// O_APPEND puts each write at the current end of the file. O_NOFOLLOW makes open fail with ELOOP
// when the last path component is a symbolic link, and describe() turns that error into its own
// reason.
constexpr int kAppendFlags = O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW;

// Replaces every byte that does not start a well-formed UTF-8 sequence with
// U+FFFD; a roll, a crash or a full disk can cut a line inside a character.
std::string repairUtf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const auto b0 = static_cast<unsigned char>(in[i]);
    std::size_t length = 0;
    std::uint32_t min = 0;
    // Bytes 0x80–0xC1 and 0xF5–0xFF start no sequence, so length stays 0 and each of them becomes
    // U+FFFD.
    if (b0 < 0x80) {
      out.push_back(in[i++]);
      continue;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
      length = 2, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      length = 3, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      length = 4, min = 0x10000;
    }
    // A sequence cut off by the end of the input fails here before any byte past the end is read.
    bool ok = length > 0 && i + length <= in.size();
    // The mask keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
    // four. For "\xC3\xA9", cp = 0x03 << 6 | 0x29 = 0xE9.
    std::uint32_t cp = ok ? b0 & (0x7F >> length) : 0;
    for (std::size_t k = 1; ok && k < length; ++k) {
      const auto b = static_cast<unsigned char>(in[i + k]);
      ok = (b & 0xC0) == 0x80;
      cp = cp << 6 | (b & 0x3F);
    }
    // Rejects overlong forms (E0 80 80 decodes to 0, below 0x800), values past U+10FFFF, and
    // UTF-16 surrogates (ED A0 80 decodes to 0xD800).
    ok = ok && cp >= min && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
    if (ok) {
      out.append(in.substr(i, length));
      i += length;
    } else {
      out.append("\xEF\xBF\xBD");
      // Only the lead byte is replaced, so a later valid sequence inside a bad one is still kept.
      ++i;
    }
  }
  return out;
}

std::string describe(int error) {
  if (error == ELOOP) return "it is a symbolic link, which the hub does not follow";
  return std::strerror(error);
}

}  // namespace

FlightLogFile::FlightLogFile(std::filesystem::path directory, std::int64_t maxBytes)
    : directory_(std::move(directory)), maxBytes_(maxBytes) {}

FlightLogFile::~FlightLogFile() {
  if (fd_ >= 0) ::close(fd_);
}

void FlightLogFile::createPrivateFolders(const std::filesystem::path& path) {
  std::filesystem::path partial;
  for (const auto& part : path) {
    partial /= part;
    ::mkdir(partial.c_str(), 0700);
  }
}

void FlightLogFile::write(const std::vector<FlightRecorder::Entry>& batch) {
  // Newest first until the file size is reached: one batch never outgrows a file.
  std::vector<std::string> lines;
  std::int64_t total = 0;
  for (auto it = batch.rbegin(); it != batch.rend(); ++it) {
    std::string text = FlightRecorder::line(*it) + "\n";
    // Stops at the first line that does not fit. Older entries are skipped and not added to lost_.
    // With maxBytes 4096 and 100-byte lines, the 40 newest lines are kept.
    if (total + static_cast<std::int64_t>(text.size()) > maxBytes_) break;
    total += static_cast<std::int64_t>(text.size());
    lines.push_back(std::move(text));
  }
  if (lines.empty()) return;
  std::reverse(lines.begin(), lines.end());

  open();
  std::string note;
  if (lost_ > 0) {
    // Stamped like the first entry it precedes: when writing worked again.
    const FlightRecorder::Entry& first = batch[batch.size() - lines.size()];
    note = FlightRecorder::line({first.wallTime, first.uptime, std::nullopt,
                                 "flight log: " + std::to_string(lost_) + " entries dropped: " +
                                     lostReason_}) +
           "\n";
  }
  // One extra byte for the newline that closes a torn line. If the current size plus everything to
  // write would pass maxBytes_, the file rolls first.
  const std::int64_t needed = (torn_ ? 1 : 0) + static_cast<std::int64_t>(note.size()) + total;
  if (fd_ >= 0 && size_ + needed > maxBytes_) roll();
  if (fd_ < 0) return lose(lines.size());
  // A line cut short by an earlier failure (or a crash) ends here, alone.
  if (torn_ && !append("\n")) return lose(lines.size());
  if (!note.empty()) {
    if (!append(note)) return lose(lines.size());
    // lost_ is cleared only once its note is on disk. Clearing reported_ lets the next stretch of
    // failures reach the platform log again.
    lost_ = 0;
    reported_ = false;
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Only the lines from i onward were not written, so only those are counted as lost.
    if (!append(lines[i])) return lose(lines.size() - i);
  }
}

std::string FlightLogFile::readAll() const {
  const auto readWhole = [](const std::filesystem::path& path) {
    return WholeFile::readIfPossible(path, WholeFile::Links::refuse).value_or(std::string());
  };
  return repairUtf8(readWhole(directory_ / FlightRecorder::kPreviousLogFile) +
                    readWhole(directory_ / FlightRecorder::kLogFile));
}

void FlightLogFile::open() {
  if (fd_ >= 0) return;
  createPrivateFolders(directory_);
  fd_ = ::open((directory_ / FlightRecorder::kLogFile).c_str(), kAppendFlags, 0600);
  if (fd_ < 0) {
    error_ = errno;
    size_ = 0;
    return;
  }
  const off_t end = ::lseek(fd_, 0, SEEK_END);
  // size_ starts as the end offset of the existing file, so the roll decision also counts entries
  // from earlier runs.
  size_ = end < 0 ? 0 : end;
  char last = '\n';
  // An empty file is not torn, and neither is a file whose last byte cannot be read. Otherwise a
  // last byte other than '\n' means a line was cut off.
  torn_ = size_ > 0 && ::pread(fd_, &last, 1, size_ - 1) == 1 && last != '\n';
}

void FlightLogFile::roll() {
  if (fd_ >= 0) ::close(fd_);
  // unlink and rename act on a link itself, never on what it points to.
  ::unlink((directory_ / FlightRecorder::kPreviousLogFile).c_str());
  ::rename((directory_ / FlightRecorder::kLogFile).c_str(),
           (directory_ / FlightRecorder::kPreviousLogFile).c_str());
  // O_TRUNC empties flight.log even when the rename did not move it, so a size_ of 0 matches the
  // file.
  fd_ = ::open((directory_ / FlightRecorder::kLogFile).c_str(), kAppendFlags | O_TRUNC, 0600);
  if (fd_ < 0) error_ = errno;
  size_ = 0;
  torn_ = false;
}

bool FlightLogFile::append(const std::string& text) {
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that takes no bytes gives no errno, so EIO stands in as the reason.
      error_ = n < 0 ? errno : EIO;
      return false;
    }
    size_ += n;
    rest.remove_prefix(static_cast<std::size_t>(n));
    // After each partial write, torn_ stays true while bytes remain or when the text does not end
    // in a newline.
    torn_ = !rest.empty() || text.back() != '\n';
  }
  return true;
}

void FlightLogFile::lose(std::size_t count) {
  lost_ += static_cast<std::int64_t>(count);
  lostReason_ = describe(error_);
  if (fd_ >= 0) ::close(fd_);  // The next write reopens and looks at the file again.
  fd_ = -1;
  if (reported_) return;
  reported_ = true;
  log_.error("flight log cannot be written: " + (directory_ / FlightRecorder::kLogFile).string() +
             ": " + lostReason_ + "; entries are kept in memory only until it can");
}

}  // namespace tolly
