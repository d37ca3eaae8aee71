/*
 * Records events in a fixed-capacity ring guarded by lock_. Once enablePersistence has started the
 * disk thread and installed a Persistence, each entry is also copied to its pending list. The
 * first entry of a batch arms a delayed call on clock_, which posts writePending to the disk
 * io_context. flush() and persistedText() do the same work at once through runOnDisk. lock_ is
 * always taken before pendingLock. Exports format the ring or the persisted files and write them
 * through atomicFile with mode 0600.
 */
#include "core/diagnostics/FlightRecorder.h"

#include "core/diagnostics/FlightLogFile.h"

#include "core/model/AtomicFile.h"
#include "core/model/PrintableText.h"
#include "core/model/SystemClock.h"

#include <asio/post.hpp>

#include <pthread.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <future>

namespace tolly {
namespace {

// No newline follows the last line; callers add one.
std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

}  // namespace

// The disk mirror: entries waiting for the delayed write, and the files,
// which only the disk thread touches.
class FlightRecorder::Persistence {
public:
  // A smaller roll size is raised to kMinFileBytes, so 1000 becomes 4096.
  Persistence(std::filesystem::path directory, std::int64_t maxFileBytes, double flushDelay)
      : directory(directory), flushDelay(flushDelay),
        file(directory, std::max(maxFileBytes, kMinFileBytes)) {}

  // Stops a delayed write that has not started; its entries are not written.
  void cancelScheduled() {
    std::lock_guard lock(pendingLock);
    if (timer) timer->cancel();
  }

  void writePending() {
    std::vector<Entry> batch;
    {
      std::lock_guard lock(pendingLock);
      // Swapping empties pending under the lock, so the file I/O runs without it. Clearing
      // scheduled lets the next log() arm a new timer.
      batch.swap(pending);
      scheduled = false;
    }
    if (!batch.empty()) file.write(batch);
  }

  std::string readAll() const { return file.readAll(); }

  const std::filesystem::path directory;
  const double flushDelay;

  std::mutex pendingLock;  // Guards the fields below.
  std::vector<Entry> pending;
  bool scheduled = false;
  std::shared_ptr<ScheduledCall> timer;

private:
  FlightLogFile file;  // Disk thread only.
};

FlightRecorder& FlightRecorder::shared() {
  // Allocated and never deleted, so it stays usable while other statics are destroyed.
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
  // joinable only once enablePersistence has started the thread. Releasing the work guard and
  // stopping the context lets run() return; queued jobs are not run.
  if (diskThread_.joinable()) {
    diskWork_.reset();
    disk_.stop();
    diskThread_.join();
  }
}

void FlightRecorder::log(std::string_view event, std::optional<UUID> camera) {
  // Both timestamps are taken before the lock, so waiting for the lock does not move them.
  Entry entry{wallClock_(), clock_->now(), camera, std::string(event)};
  std::lock_guard lock(lock_);
  // Queued under the ring's lock so the file's order is the ring's order.
  if (persistence_) enqueueLocked(entry);
  // Capacity 3 after four logs gives ring [e4, e2, e3], next_ 1 and dropped_ 1.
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
  // Only the entry that finds scheduled false arms a timer; the rest join the batch it will write.
  if (std::exchange(p.scheduled, true)) return;
  // A replaced persistence is released; its delayed write then finds nothing.
  std::weak_ptr<Persistence> weak = persistence_;
  // The timer fires on the clock's executor and posts the write to the disk queue, so
  // FlightLogFile is only touched on the disk thread.
  p.timer = clock_->schedule(p.flushDelay, [weak, disk = disk_.get_executor()] {
    asio::post(disk, [weak] {
      if (auto persistence = weak.lock()) persistence->writePending();
    });
  });
}

std::vector<FlightRecorder::Entry> FlightRecorder::entries() const {
  std::lock_guard lock(lock_);
  // When the ring is not yet full, or next_ is 0, storage order is already oldest first.
  // Otherwise, ring [e4, e2, e3] with next_ 1 becomes e2, e3, e4.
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
  // Pending disk entries are not affected.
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
  // Integer division rounds toward zero, so negative times are shifted down first. For ms = -1:
  // seconds = -1 and millis = 999.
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
  // An explicit folder wins over the persistence folder.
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
  // Two exports in the same second share this path.
  const auto path = *directory / ("tolly-flight-" + std::to_string(seconds) + ".txt");
  const auto ring = lines();
  const auto lost = dropped();
  std::string text = "Tolly flight recorder, " + std::to_string(ring.size()) + " events";
  if (lost > 0) text += ", " + std::to_string(lost) + " older events dropped";
  text += "\n" + joinLines(ring) + "\n";
  FlightLogFile::createPrivateFolders(*directory);
  if (auto error = atomicFile::write(path, text, 0600)) {
    log("flight recorder export failed: " + *error);
  }
  return path;
}

void FlightRecorder::enablePersistence(const std::filesystem::path& directory,
                                       std::string_view launchInfo, std::int64_t maxFileBytes,
                                       double flushDelay) {
  // call_once starts one disk thread for the recorder's life, even when persistence is switched.
  // The work guard keeps run() from returning while the queue is empty.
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
    // The same directory keeps the current Persistence and logs no launch line. The fresh one is
    // discarded unopened.
    if (persistence_ && persistence_->directory == directory) return;
    old = std::exchange(persistence_, std::move(fresh));
  }
  // Cancelled outside lock_; the old persistence's pending entries are not written.
  if (old) old->cancelScheduled();
  log("===== launch " + std::string(launchInfo) + " =====");
}

std::shared_ptr<FlightRecorder::Persistence> FlightRecorder::currentPersistence() const {
  std::lock_guard lock(lock_);
  return persistence_;
}

void FlightRecorder::runOnDisk(const std::function<void()>& job) {
  std::promise<void> done;
  // The caller waits below, so the references captured here stay valid. A call from the disk
  // thread would never return, because the job could only run after it.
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
  // Writing and reading in one disk job means the text includes every entry logged before this
  // call.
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
    // Without persistence, the ring's lines are used with a trailing newline, like the file.
    body = joinLines(lines()) + "\n";
  }
  const auto path = *directory / fileName;
  FlightLogFile::createPrivateFolders(*directory);
  (void)atomicFile::write(path, std::string(header) + "\n" + body, 0600);
  return path;
}

}  // namespace tolly
