#include "core/diagnostics/FlightRecorder.h"

#include "core/model/AtomicFile.h"
#include "core/model/PrintableText.h"
#include "core/model/SystemClock.h"

#include <asio/post.hpp>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <future>

namespace tolly {
namespace {

// Missing folders are made private (0700) from the start; failures are left
// for the write that follows to meet.
void createFolders(const std::filesystem::path& path) {
  std::filesystem::path partial;
  for (const auto& part : path) {
    partial /= part;
    ::mkdir(partial.c_str(), 0700);
  }
}

std::string readWhole(const std::filesystem::path& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// Replaces every byte that does not start a well-formed UTF-8 sequence with
// U+FFFD; a roll or a crash can cut a line in the middle of a character.
std::string repairUtf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const auto b0 = static_cast<unsigned char>(in[i]);
    std::size_t length = 0;
    std::uint32_t min = 0;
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
    bool ok = length > 0 && i + length <= in.size();
    std::uint32_t cp = ok ? b0 & (0x7F >> length) : 0;
    for (std::size_t k = 1; ok && k < length; ++k) {
      const auto b = static_cast<unsigned char>(in[i + k]);
      ok = (b & 0xC0) == 0x80;
      cp = cp << 6 | (b & 0x3F);
    }
    ok = ok && cp >= min && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
    if (ok) {
      out.append(in.substr(i, length));
      i += length;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

}  // namespace

// The disk mirror. Its file fields are touched only on the disk thread.
class FlightRecorder::Persistence {
public:
  Persistence(std::filesystem::path directory, std::int64_t maxFileBytes, double flushDelay)
      : directory(std::move(directory)),
        maxFileBytes(std::max(maxFileBytes, kMinFileBytes)),
        flushDelay(flushDelay) {}
  ~Persistence() {
    if (fd >= 0) ::close(fd);
  }

  // Stops a delayed write that has not started; its entries are not written.
  void cancelScheduled() {
    std::lock_guard lock(pendingLock);
    if (timer) timer->cancel();
  }

  void writePending() {
    std::vector<Entry> batch;
    {
      std::lock_guard lock(pendingLock);
      batch.swap(pending);
      scheduled = false;
    }
    if (batch.empty()) return;
    // Newest first until the file size is reached: one batch never outgrows a file.
    std::vector<std::string> kept;
    std::int64_t total = 0;
    for (auto it = batch.rbegin(); it != batch.rend(); ++it) {
      std::string text = line(*it) + "\n";
      if (total + static_cast<std::int64_t>(text.size()) > maxFileBytes) break;
      total += static_cast<std::int64_t>(text.size());
      kept.push_back(std::move(text));
    }
    std::string block;
    block.reserve(static_cast<std::size_t>(total));
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) block += *it;

    openIfNeeded();
    if (size + total > maxFileBytes) roll();
    if (fd < 0) return;
    if (atomicFile::writeAll(fd, block)) {
      size += total;
    } else {
      ::close(fd);  // The block is lost; the next write reopens the file.
      fd = -1;
    }
  }

  std::string readAll() const {
    return repairUtf8(readWhole(directory / kPreviousLogFile) + readWhole(directory / kLogFile));
  }

  const std::filesystem::path directory;
  const std::int64_t maxFileBytes;
  const double flushDelay;

  std::mutex pendingLock;  // Guards the fields below.
  std::vector<Entry> pending;
  bool scheduled = false;
  std::shared_ptr<ScheduledCall> timer;

private:
  void openIfNeeded() {
    if (fd >= 0) return;
    createFolders(directory);
    fd = ::open((directory / kLogFile).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
      size = 0;
      return;
    }
    const off_t end = ::lseek(fd, 0, SEEK_END);
    size = end < 0 ? 0 : end;
  }

  void roll() {
    if (fd >= 0) ::close(fd);
    ::unlink((directory / kPreviousLogFile).c_str());
    ::rename((directory / kLogFile).c_str(), (directory / kPreviousLogFile).c_str());
    fd = ::open((directory / kLogFile).c_str(),
                O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    size = 0;
  }

  int fd = -1;
  std::int64_t size = 0;  // Bytes in the current file as far as we know.
};

FlightRecorder& FlightRecorder::shared() {
  static FlightRecorder* const recorder = new FlightRecorder(5000);
  return *recorder;
}

FlightRecorder::FlightRecorder(std::int64_t capacity, std::shared_ptr<TollyClock> clock,
                               WallClock wallClock)
    : capacity_(capacity),
      // The system clock's timers run on the disk queue, the only place they are used.
      clock_(clock ? std::move(clock) : std::make_shared<SystemClock>(disk_.get_executor())),
      wallClock_(wallClock ? std::move(wallClock) : WallClock(systemWallNow)) {
  if (capacity_ < 1) {
    std::fprintf(stderr, "FlightRecorder: capacity must be at least 1\n");
    std::abort();
  }
  ring_.reserve(static_cast<std::size_t>(capacity_));
}

FlightRecorder::~FlightRecorder() {
  if (auto persistence = currentPersistence()) persistence->cancelScheduled();
  if (diskThread_.joinable()) {
    diskWork_.reset();
    disk_.stop();
    diskThread_.join();
  }
}

void FlightRecorder::log(std::string_view event, std::optional<UUID> camera) {
  Entry entry{wallClock_(), clock_->now(), camera, std::string(event)};
  std::lock_guard lock(lock_);
  // Queued under the ring's lock so the file's order is the ring's order.
  if (persistence_) enqueueLocked(entry);
  if (ring_.size() < static_cast<std::size_t>(capacity_)) {
    ring_.push_back(std::move(entry));
  } else {
    ring_[next_] = std::move(entry);
    next_ = (next_ + 1) % static_cast<std::size_t>(capacity_);
    ++dropped_;
  }
}

void FlightRecorder::enqueueLocked(const Entry& entry) {
  auto& p = *persistence_;
  std::lock_guard lock(p.pendingLock);
  p.pending.push_back(entry);
  if (std::exchange(p.scheduled, true)) return;
  // A replaced persistence is released; its delayed write then finds nothing.
  std::weak_ptr<Persistence> weak = persistence_;
  p.timer = clock_->schedule(p.flushDelay, [weak, disk = disk_.get_executor()] {
    asio::post(disk, [weak] {
      if (auto persistence = weak.lock()) persistence->writePending();
    });
  });
}

std::vector<FlightRecorder::Entry> FlightRecorder::entries() const {
  std::lock_guard lock(lock_);
  if (ring_.size() < static_cast<std::size_t>(capacity_) || next_ == 0) return ring_;
  std::vector<Entry> out;
  out.reserve(ring_.size());
  out.insert(out.end(), ring_.begin() + static_cast<std::ptrdiff_t>(next_), ring_.end());
  out.insert(out.end(), ring_.begin(), ring_.begin() + static_cast<std::ptrdiff_t>(next_));
  return out;
}

std::int64_t FlightRecorder::dropped() const {
  std::lock_guard lock(lock_);
  return dropped_;
}

void FlightRecorder::clear() {
  std::lock_guard lock(lock_);
  ring_.clear();
  next_ = 0;
  dropped_ = 0;
}

std::vector<std::string> FlightRecorder::lines() const {
  std::vector<std::string> out;
  for (const auto& entry : entries()) out.push_back(line(entry));
  return out;
}

std::string FlightRecorder::line(const Entry& entry) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(entry.wallTime.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  const int millis = static_cast<int>(ms - static_cast<std::int64_t>(seconds) * 1000);
  std::tm tm{};
  ::localtime_r(&seconds, &tm);
  char head[96];
  std::snprintf(head, sizeof head, "%04d-%02d-%02d %02d:%02d:%02d.%03d  up %.3f", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis, entry.uptime);
  std::string out = head;
  if (entry.camera) out.append("  [cam ").append(entry.camera->string().substr(0, 8)).append("]");
  out.append("  ");
  std::string event = entry.event;
  std::replace(event.begin(), event.end(), '\n', ' ');
  out.append(printable(event));  // Nothing else may break or colour the line.
  return out;
}

std::optional<std::filesystem::path> FlightRecorder::exportFolder(
    const std::optional<std::filesystem::path>& folder) const {
  if (folder) return folder;
  if (auto persistence = currentPersistence()) return persistence->directory;
  return std::nullopt;
}

std::filesystem::path FlightRecorder::exportTo(const std::optional<std::filesystem::path>& folder) {
  const auto directory = exportFolder(folder);
  if (!directory) {
    log("flight recorder export failed: no folder to export into");
    return {};
  }
  const auto seconds =
      std::chrono::floor<std::chrono::seconds>(wallClock_().time_since_epoch()).count();
  const auto path = *directory / ("tolly-flight-" + std::to_string(seconds) + ".txt");
  const auto ring = lines();
  const auto lost = dropped();
  std::string text = "Tolly flight recorder, " + std::to_string(ring.size()) + " events";
  if (lost > 0) text += ", " + std::to_string(lost) + " older events dropped";
  text += "\n" + joinLines(ring) + "\n";
  createFolders(*directory);
  if (auto error = atomicFile::write(path, text, 0600)) {
    log("flight recorder export failed: " + *error);
  }
  return path;
}

void FlightRecorder::enablePersistence(const std::filesystem::path& directory,
                                       std::string_view launchInfo, std::int64_t maxFileBytes,
                                       double flushDelay) {
  std::call_once(diskStarted_, [this] {
    diskWork_.emplace(disk_.get_executor());
    diskThread_ = std::thread([this] {
      ::pthread_setname_np(::pthread_self(), "tolly.flight.io");
      disk_.run();
    });
  });
  auto fresh = std::make_shared<Persistence>(directory, maxFileBytes, flushDelay);
  std::shared_ptr<Persistence> old;
  {
    std::lock_guard lock(lock_);
    if (persistence_ && persistence_->directory == directory) return;
    old = std::exchange(persistence_, std::move(fresh));
  }
  if (old) old->cancelScheduled();
  log("===== launch " + std::string(launchInfo) + " =====");
}

std::shared_ptr<FlightRecorder::Persistence> FlightRecorder::currentPersistence() const {
  std::lock_guard lock(lock_);
  return persistence_;
}

void FlightRecorder::runOnDisk(const std::function<void()>& job) {
  std::promise<void> done;
  asio::post(disk_, [&] {
    job();
    done.set_value();
  });
  done.get_future().wait();
}

void FlightRecorder::flush() {
  if (auto persistence = currentPersistence()) {
    runOnDisk([&] { persistence->writePending(); });
  }
}

std::optional<std::string> FlightRecorder::persistedText() {
  auto persistence = currentPersistence();
  if (!persistence) return std::nullopt;
  std::string text;
  runOnDisk([&] {
    persistence->writePending();
    text = persistence->readAll();
  });
  return text;
}

std::filesystem::path FlightRecorder::exportPersisted(
    std::string_view header, const std::optional<std::filesystem::path>& folder,
    const std::string& fileName) {
  const auto directory = exportFolder(folder);
  if (!directory) return {};
  std::string body;
  if (auto persisted = persistedText()) {
    body = std::move(*persisted);
  } else {
    body = joinLines(lines()) + "\n";
  }
  const auto path = *directory / fileName;
  createFolders(*directory);
  (void)atomicFile::write(path, std::string(header) + "\n" + body, 0600);
  return path;
}

}  // namespace tolly
