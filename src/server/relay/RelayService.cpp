/*
 * Supervises the relay child process. It writes the relay's configuration, starts the program,
 * restarts it with backoff when it exits, and polls its API to decide whether watchers may read
 * cameras through it. configure() stores cameras and readers and rewrites the file when its text
 * changes. On its first call, configure() also ends a relay left from an earlier run and spawns
 * run() and probeLoop() on the strand. run() owns launching and exits, probeLoop() owns the usable
 * flag and the path list, and stop() ends both. Fields that status() and other threads read sit
 * under lock_; sources, write timers and the callback are used on the strand.
 */
#include "server/relay/RelayService.h"

#include "core/media/Backoff.h"
#include "core/model/Base64.h"
#include "core/model/Cancelled.h"
#include "core/model/Redactor.h"
#include "core/model/ThreadContract.h"
#include "core/model/WholeFile.h"
#include "server/platform/ProcessExecutable.h"
#include "server/relay/RelayConfigBuilder.h"
#include "server/relay/RelayPaths.h"
#include "server/relay/StaleRelay.h"
#include "server/storage/SecureHash.h"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <cmath>
#include <csignal>

namespace tolly {
namespace {

constexpr const char* kDown = "Relay down; watchers read cameras directly";

// A line of the relay's about something it could not do: mediamtx marks
// them " ERR " or " WAR " after its time stamp, tolly-relay starts them with
// "ERR ".
bool isProblemLine(std::string_view line) {
  // Matches both forms for both levels. The rfind(..., 0) tests match only at the very start of
  // the line.
  return line.find(" ERR ") != std::string_view::npos || line.find(" WAR ") != std::string_view::npos ||
         line.rfind("ERR ", 0) == 0 || line.rfind("WAR ", 0) == 0;
}

// A problem line as a reason: without its time stamp, and without the mark
// when it starts the line.
std::string problemText(std::string_view line) {
  std::string text = trimLogPrefix(line);
  // The mark is dropped only when the raw line itself began with it, which is the form without a
  // time stamp. "ERR bad port" gives "bad port", while a stamped line keeps "ERR bad port".
  if (text.rfind("ERR ", 0) == 0 && line.rfind("ERR ", 0) == 0) text.erase(0, 4);
  return text;
}

// " (SIGKILL)" for a signal's number, empty for an unknown one.
std::string signalName(int number) {
  // sigabbrev_np gives the name without its "SIG" prefix, or null for an unknown number; 9 gives "
  // (SIGKILL)".
  const char* name = sigabbrev_np(number);
  return name ? std::string(" (SIG") + name + ")" : std::string();
}

// What the path list says the relay could not take, in one line.
std::optional<std::string> configProblemOf(const RelayListing& listing) {
  // An error with the whole configuration wins over errors of single paths. Otherwise only paths
  // whose source error is of kind "config" count: two of them give "Relay left out 2 paths: "
  // followed by the first one's text.
  if (listing.configError) return "Relay refused its configuration: " + *listing.configError;
  int refused = 0;
  std::optional<std::string> first;
  for (const auto& path : listing.paths) {
    if (!path.sourceError || path.sourceError->kind != "config") continue;
    ++refused;
    if (!first) first = path.sourceError->text;
  }
  if (!first) return std::nullopt;
  return "Relay left out " + std::to_string(refused) + (refused == 1 ? " path: " : " paths: ") + *first;
}

// 32 random bytes as URL-safe Base64; without a stored secret, each service gets a new internal
// login.
std::string newInternalSecret() { return base64UrlEncode(SecureHash::randomBytes(32)); }

}  // namespace

// The scrubber starts with no cameras but already hides the internal secret, so lines printed
// before the first configure() do not expose it. program_ names the relay in messages after the
// file that was found.
RelayService::RelayService(Setup setup)
    : options_(std::move(setup.options)),
      directory_(setup.dataDirectory / "relay"),
      configPath_(directory_ / "mediamtx.yml"),
      pidPath_(directory_ / "relay.pid"),
      binary_(std::move(setup.binary)),
      launcher_(std::move(setup.launcher)),
      probe_(std::move(setup.probe)),
      clock_(std::move(setup.clock)),
      blocking_(std::move(setup.blocking)),
      log_(setup.log ? std::move(setup.log) : [](const std::string&) {}),
      internalSecret_(setup.internalSecret ? std::move(*setup.internalSecret) : newInternalSecret()),
      readCheck_(std::move(setup.readCheck)),
      program_(binary_ ? binary_->filename().string() : "mediamtx"),
      strand_(asio::make_strand(setup.executor)),
      writes_(strand_),
      logFile_(directory_),
      scrubber_(std::make_shared<RelayLogScrubber>(std::vector<RelaySource>{}, internalSecret_)) {
  // The first state is fixed here: a disabled relay is off, a missing program makes it
  // unavailable, and only otherwise does it start.
  if (!options_.enabled) {
    state_ = RelayStatus::State::off;
    reason_ = "Relay is off";
  } else if (!binary_) {
    state_ = RelayStatus::State::unavailable;
    reason_ = "mediamtx not found";
  } else {
    state_ = RelayStatus::State::starting;
  }
}

RelayService::~RelayService() = default;

// One name per camera, plus a "-sub" name when it has a non-empty substream URL. Two cameras, one
// with a substream, give three names. checkConfigApplied() compares the relay's list with this
// set.
std::set<std::string> RelayService::expectedPaths(const std::vector<RelaySource>& sources) {
  std::set<std::string> names;
  for (const auto& source : sources) {
    names.insert(RelayPaths::main(source.id));
    if (source.substreamURL && !source.substreamURL->empty()) names.insert(RelayPaths::sub(source.id));
  }
  return names;
}

void RelayService::setOnUsableChanged(std::function<void(bool)> callback) {
  // Posted to the strand, because the callback is read only there, in setUsable() and probeLoop().
  asio::post(strand_, [this, callback = std::move(callback)]() mutable { onUsableChanged_ = std::move(callback); });
}

// Hops onto the strand, stores the new cameras and readers, and swaps the scrubber under lock_, so
// the pipe thread uses the new one from its next line.
asio::awaitable<void> RelayService::configure(std::vector<RelaySource> sources, std::vector<RelayReader> readers) {
  co_await asio::post(strand_, asio::use_awaitable);
  sources_ = std::move(sources);
  readers_ = std::move(readers);
  auto scrubber = std::make_shared<const RelayLogScrubber>(sources_, internalSecret_);
  {
    std::lock_guard lock(lock_);
    scrubber_ = std::move(scrubber);
    // After stop(), during ending, or when the relay cannot run, the new data is kept but nothing
    // is written or started.
    if (stopped_ || ending_ || !canRun()) co_return;
  }
  co_await writeConfigIfChanged(false);
  // Only the first call starts anything; later calls only rewrite the file.
  if (started_) co_return;
  started_ = true;
  // Ends a relay left by an earlier hub run before the new one launches. stop() may run during
  // that wait, hence the check after it.
  co_await killStale();
  if (isStopped()) co_return;
  // Spawned outside the lock: a task may start running at once.
  Task loop = Task::spawn(strand_, run());
  Task prober = Task::spawn(strand_, probeLoop());
  std::lock_guard lock(lock_);
  loop_ = std::move(loop);
  prober_ = std::move(prober);
}

bool RelayService::isStopped() const {
  std::lock_guard lock(lock_);
  return stopped_;
}

// Builds the whole text and writes it only when it differs from the last text written, unless
// forced. Writes happen at most once per kWriteEvery seconds. A call made x seconds after the last
// write schedules one deferred write kWriteEvery − x seconds later, and further calls meanwhile
// add nothing.
asio::awaitable<void> RelayService::writeConfigIfChanged(bool force) {
  std::string text = RelayConfigBuilder::yaml(options_, internalSecret_, sources_, readers_);
  if (!force && text == lastWritten_) co_return;
  const double now = clock_->now();
  if (lastWriteAt_ && now - *lastWriteAt_ < kWriteEvery) {
    // The deferred write builds the text again, so it carries every change
    // made meanwhile.
    if (!writePending_) {
      writePending_ = true;
      Task pending = Task::spawn(strand_, deferredWrite(*lastWriteAt_ + kWriteEvery - now, force));
      std::lock_guard lock(lock_);
      pendingWrite_ = std::move(pending);
    }
    co_return;
  }
  // Both are set before the file reaches the disk, so a call made during the write compares
  // against this text.
  lastWriteAt_ = now;
  lastWritten_ = text;
  // In the order the texts were made: a slow write overtaken by the next
  // one would leave the older file in place (a revoked phone still listed).
  auto queued = writes_.run([this, text = std::move(text)]() -> asio::awaitable<void> {
    auto write = asio::co_spawn(
        blocking_,
        [directory = directory_, path = configPath_, text]() -> asio::awaitable<std::optional<std::string>> {
          std::error_code ec;
          // The relay folder is created and limited to its owner before the write. Errors here are
          // ignored and left to the write to report.
          std::filesystem::create_directories(directory, ec);
          std::filesystem::permissions(directory, std::filesystem::perms::owner_all, ec);
          co_return RelayConfigBuilder::write(path, text);
        },
        asio::use_awaitable);
    if (auto problem = co_await std::move(write)) log_("Could not write the relay configuration: " + *problem);
  });
  co_await std::move(queued);
}

asio::awaitable<void> RelayService::deferredWrite(double delay, bool force) {
  co_await clock_->sleep(delay);
  // Cleared first, so changes made from here on can schedule a deferred write of their own.
  writePending_ = false;
  {
    std::lock_guard lock(lock_);
    if (stopped_) co_return;
  }
  co_await writeConfigIfChanged(force);
}

// A pid in the file is not enough: the process must still run a program StaleRelay takes for a
// relay, so a pid number reused by some other process is left alone.
std::optional<pid_t> RelayService::relayInPidFile() const {
  const auto text = WholeFile::readIfPossible(pidPath_);
  if (!text) return std::nullopt;
  const auto pid = StaleRelay::parsePidFile(*text);
  if (!pid) return std::nullopt;
  const auto executable = processExecutable(*pid);
  if (!executable || !StaleRelay::isRelayExecutable(*executable)) return std::nullopt;
  return pid;
}

asio::awaitable<void> RelayService::killStale() {
  const auto pid = relayInPidFile();
  if (!pid) co_return;
  log_("Stopping a relay left over from an earlier run (pid " + std::to_string(*pid) + ")");
  ::kill(*pid, SIGTERM);
  // Up to 20 checks 0.1 s apart, about 2 s, while the process still exists. A cancelled sleep ends
  // the wait but not the SIGKILL below.
  for (int check = 0; check < 20 && ::kill(*pid, 0) == 0; ++check) {
    try {
      co_await clock_->sleep(0.1);
    } catch (const Cancelled&) {
      break;
    }
  }
  if (::kill(*pid, 0) == 0) ::kill(*pid, SIGKILL);
  std::error_code ec;
  // Removed whether the kill worked or not; errors are ignored.
  std::filesystem::remove(pidPath_, ec);
}

// Runs on the launcher's output thread. The scrubber pointer is copied under lock_ and used after
// the lock is released; the shared_ptr keeps the old scrubber alive if configure() swaps it
// meanwhile.
void RelayService::onOutput(std::string line) {
  std::shared_ptr<const RelayLogScrubber> scrubber;
  {
    std::lock_guard lock(lock_);
    scrubber = scrubber_;
  }
  std::string clean = scrubber->scrub(line);
  // On the pipe's thread, in order: the disk never waits on the event loop.
  logFile_.append(clean);
  // The in-memory tail and the problem logging run on the strand, in the order the lines were
  // posted.
  asio::post(strand_, [this, clean = std::move(clean)] { noteLine(clean); });
}

// Keeps the last kRecentLines lines. linesThisRun_ counts lines since the last launch, so run()
// can tell this run's lines from older ones still in the tail.
void RelayService::noteLine(const std::string& line) {
  TOLLY_ASSERT_THREAD(strand_.running_in_this_thread());
  {
    std::lock_guard lock(lock_);
    recent_.push_back(line);
    ++linesThisRun_;
    while (recent_.size() > kRecentLines) recent_.pop_front();
  }
  if (isProblemLine(line)) log_(program_ + ": " + problemText(line));
}

void RelayService::setUsable(bool usable) {
  TOLLY_ASSERT_THREAD(strand_.running_in_this_thread());
  {
    std::lock_guard lock(lock_);
    // A repeated value is ignored, so the log line and the callback fire only on a real change;
    // both run outside lock_.
    if (usable_ == usable) return;
    usable_ = usable;
  }
  log_(usable ? "Relay up on port " + std::to_string(options_.rtspPort) : std::string(kDown));
  if (onUsableChanged_) onUsableChanged_(usable);
}

// One pass per launch: launch, record the pid, wait for the exit, then sleep a backoff delay and
// start again, until stop() or killChildNow() marks the end.
asio::awaitable<void> RelayService::run() {
  const Backoff backoff{.initial = options_.minBackoff, .maximum = options_.maxBackoff};
  int failures = 0;
  while (true) {
    const double startedAt = clock_->now();
    {
      std::lock_guard lock(lock_);
      if (stopped_ || ending_) co_return;
      state_ = RelayStatus::State::starting;
      nextStartAt_.reset();
      // Per-run state is reset before launching, so a status read during the start shows no
      // problem from the previous run.
      linesThisRun_ = 0;
      configProblem_.reset();
      readProblem_.reset();
    }
    std::shared_ptr<RelayProcessHandle> handle;
    std::optional<std::string> launchProblem;
    try {
      handle = launcher_->launch(*binary_, configPath_, directory_,
                                 [this](std::string line) { onOutput(std::move(line)); });
    } catch (const RelayLaunchError& e) {
      // A launch error still takes the exit path. FailedRelayHandle has no pid and exits with -1
      // at once, so the failure is backed off and retried like a crash.
      handle = std::make_shared<FailedRelayHandle>();
      launchProblem = "Could not start " + program_ + ": " + Redactor::scrubUserinfo(e.what());
      log_(*launchProblem);
    }
    {
      std::lock_guard lock(lock_);
      handle_ = handle;
      if (launchProblem) reason_ = launchProblem;
      // stop() may have run while launch() blocked, when it found no handle to end, so the new
      // process is terminated here.
      if (stopped_) handle->terminate();  // stop() ran during the launch.
    }
    // Written on the blocking executor and only for a real process, so that killStale() can find
    // it on a later start.
    if (handle->pid() > 0) {
      auto write = asio::co_spawn(
          blocking_,
          [path = pidPath_, pid = handle->pid()]() -> asio::awaitable<void> {
            RelayConfigBuilder::write(path, std::to_string(pid) + "\n");
            co_return;
          },
          asio::use_awaitable);
      co_await std::move(write);
    }
    const int status = co_await handle->waitForExit();
    std::vector<std::string> recent;
    {
      std::lock_guard lock(lock_);
      // handle_ is cleared before the checks, so probeLoop() stops polling a relay that has
      // exited. The tail copy keeps only this run's lines: the newest min(linesThisRun_,
      // recent_.size()) of them.
      handle_.reset();
      // Ended by us (stop, or the process ending): nothing to restart.
      if (stopped_ || ending_) co_return;
      // This run's lines only: an error of an earlier run says nothing of this exit.
      recent.assign(recent_.end() - static_cast<std::ptrdiff_t>(std::min(linesThisRun_, recent_.size())),
                    recent_.end());
    }
    hadFailure_ = true;
    upSince_.reset();
    setUsable(false);
    // After a signal the status is its number, so 9 reads "was killed by signal 9 (SIGKILL)";
    // otherwise the exit code is shown.
    std::string reason = handle->endedBySignal()
                             ? program_ + " was killed by signal " + std::to_string(status) + signalName(status)
                             : program_ + " exited (" + std::to_string(status) + ")";
    // Searched from the newest line back; only ERR lines count, and warnings are never used as the
    // reason.
    const auto error = std::find_if(recent.rbegin(), recent.rend(), [](const std::string& line) {
      return line.find(" ERR ") != std::string::npos || line.rfind("ERR ", 0) == 0;
    });
    if (error != recent.rend()) reason += ": " + problemText(*error);
    // A run that stayed up long enough starts the doubling afresh.
    failures = clock_->now() - startedAt >= options_.healthyResetAfter ? 1 : failures + 1;
    // A run of 70 s with healthyResetAfter 60 sets failures to 1. A run of 2 s after two quick
    // failures makes it 3. Backoff turns the count into the delay.
    const double delay = backoff.baseDelay(failures);
    log_("Relay stopped, restarting in " + std::to_string(static_cast<long long>(delay)) + " s. " + reason);
    {
      std::lock_guard lock(lock_);
      ++restarts_;
      reason_ = reason;
      state_ = RelayStatus::State::restarting;
      // Lets status() report the seconds left before the retry.
      nextStartAt_ = clock_->now() + delay;
    }
    co_await clock_->sleep(delay);
  }
}

// Polls the API while a process exists and the state is starting or running; in other states it
// only sleeps. It drives the running state, the path list, the logging of config problems and the
// usable flag.
asio::awaitable<void> RelayService::probeLoop() {
  while (true) {
    bool poll = false;
    {
      std::lock_guard lock(lock_);
      if (stopped_) co_return;
      poll = handle_ && handle_->pid() > 0 &&
             (state_ == RelayStatus::State::starting || state_ == RelayStatus::State::running);
    }
    if (poll) {
      auto probe = probe_(options_.apiPort, RelayConfigBuilder::internalUser, internalSecret_);
      const auto answer = co_await std::move(probe);
      bool running = false;
      {
        std::lock_guard lock(lock_);
        if (stopped_) co_return;
        // The relay may have exited during the probe; its answer is then ignored instead of
        // marking it running.
        running = handle_ != nullptr;
      }
      if (answer && running) {
        probeFailures_ = 0;
        const auto problem = configProblemOf(*answer);
        bool newProblem = false;
        {
          std::lock_guard lock(lock_);
          paths_.clear();
          // Rebuilt from each answer, so paths the relay dropped disappear.
          for (const auto& path : answer->paths) paths_[path.name] = path;
          if (state_ != RelayStatus::State::running) {
            state_ = RelayStatus::State::running;
            reason_.reset();
          }
          // Logged only when a problem appears or changes. The same problem on every poll is
          // logged once, and its clearing is not logged.
          newProblem = problem != configProblem_ && problem;
          configProblem_ = problem;
        }
        if (newProblem) log_(*problem);
        // Cameras the relay left out are read directly: the server is told
        // to route them again.
        std::set<std::string> refused;
        for (const auto& path : answer->paths) {
          if (path.sourceError && path.sourceError->kind == "config") refused.insert(path.name);
        }
        // The callback gets the usable flag unchanged here; it is called so the cameras in the new
        // refused set are routed again.
        if (refused != refusedPaths_) {
          refusedPaths_ = std::move(refused);
          if (onUsableChanged_) onUsableChanged_(isUsable());
        }
        checkConfigApplied(answer->paths);
        const double now = clock_->now();
        if (!upSince_) upSince_ = now;
        // A relay that has never failed is used as soon as it answers. After a failure it must
        // keep answering for stableBeforeReuse seconds (5 by default), counted from upSince_.
        if (!isUsable() && (!hadFailure_ || now - *upSince_ >= options_.stableBeforeReuse)) {
          // An API that answers is not yet a relay the watchers can read:
          // it must take the hub's login where they will read it.
          std::optional<std::string> refusal;
          if (readCheck_) {
            auto check = readCheck_(options_.readHost(), options_.rtspPort, RelayConfigBuilder::internalUser,
                                    internalSecret_);
            refusal = co_await std::move(check);
          }
          bool news = false;
          {
            std::lock_guard lock(lock_);
            // Only a new or changed refusal is logged. A refusal keeps the relay unusable, and the
            // check runs again on the next poll.
            news = refusal && refusal != readProblem_;
            readProblem_ = refusal;
          }
          if (news) log_(*refusal);
          if (!refusal) setUsable(true);
        }
      } else if (++probeFailures_ >= options_.probeFailuresBeforeDown) {
        // Only consecutive misses count, since an answer resets the counter: with the default 3,
        // the third missed poll marks the relay down. "Relay API not answering" is logged only
        // when the relay was usable.
        if (isUsable()) {
          hadFailure_ = true;
          log_("Relay API not answering");
        }
        upSince_.reset();
        setUsable(false);
        std::lock_guard lock(lock_);
        if (state_ == RelayStatus::State::running) {
          state_ = RelayStatus::State::starting;
          reason_ = "Relay not answering";
        }
      }
    }
    // Polls slowly once usable and quickly otherwise: with probeInterval 3, that is every 3 s or
    // every 0.25 s.
    co_await clock_->sleep(isUsable() ? options_.probeInterval : std::min(0.25, options_.probeInterval));
  }
}

// Rewrites the file when the relay's path names differ from the set the cameras call for.
void RelayService::checkConfigApplied(const std::vector<RelayPathStatus>& paths) {
  TOLLY_ASSERT_THREAD(strand_.running_in_this_thread());
  // A deferred write is still to come, so a mismatch is expected.
  if (writePending_) return;
  std::set<std::string> names;
  for (const auto& path : paths) names.insert(path.name);
  if (names == expectedPaths(sources_)) return;
  const double now = clock_->now();
  // Nudges wait kSettleAfterWrite seconds after the last write and after the last nudge, so a
  // relay still loading the file is not written to again and again.
  if (!lastWriteAt_ || now - *lastWriteAt_ < kSettleAfterWrite) return;
  if (lastNudgeAt_ && now - *lastNudgeAt_ < kSettleAfterWrite) return;
  lastNudgeAt_ = now;
  log_("Relay did not pick up its config, writing it again");
  // Forced, since the text equals lastWritten_. It runs detached on the strand, and its exceptions
  // are discarded.
  asio::co_spawn(strand_, writeConfigIfChanged(true), [](std::exception_ptr) {});
}

// Ends everything in order: mark stopped, cancel the poller and any deferred write, end the
// process and wait for it, then cancel and join run(). A second call returns at once.
asio::awaitable<void> RelayService::stop() {
  co_await asio::post(strand_, asio::use_awaitable);
  std::shared_ptr<RelayProcessHandle> handle;
  Task loop, prober, pending;
  {
    std::lock_guard lock(lock_);
    if (stopped_) co_return;
    stopped_ = true;
    handle = handle_;
    loop = loop_;
    prober = prober_;
    pending = pendingWrite_;
  }
  prober.cancel();
  pending.cancel();
  if (handle) {
    // Ending the process first lets run() see stopped_ when waitForExit() returns and leave on its
    // own; the cancel below covers a run() asleep in its backoff.
    handle->terminate();
    // Bounded: SIGKILL follows SIGTERM after 2 s.
    co_await handle->waitForExit();
  }
  loop.cancel();
  co_await loop.join();
  co_await prober.join();
  co_await pending.join();
  std::error_code ec;
  // Removed once the process has ended, so the next start finds no pid to end.
  std::filesystem::remove(pidPath_, ec);
  // This coroutine runs on its caller's executor (a post to the strand
  // resumes it there too); the change of `usable` is told on the strand, as
  // every other one.
  co_await asio::co_spawn(
      strand_, [this]() -> asio::awaitable<void> {
        setUsable(false);
        co_return;
      },
      asio::use_awaitable);
  std::lock_guard lock(lock_);
  handle_.reset();
  // An unavailable relay keeps that state and its reason; any other state becomes off.
  if (state_ != RelayStatus::State::unavailable) {
    state_ = RelayStatus::State::off;
    reason_ = "Stopped";
  }
  nextStartAt_.reset();
}

// Does not wait: it marks ending_, so run() and configure() start nothing more, and sends SIGTERM
// to the pid from the checked pid file.
void RelayService::killChildNow() {
  {
    std::lock_guard lock(lock_);
    ending_ = true;
  }
  if (const auto pid = relayInPidFile()) ::kill(*pid, SIGTERM);
}

// Checks every 0.2 s, or the time left if shorter, until the relay is usable, stopped, cancelled
// or past the deadline. A relay that cannot run answers false at once.
asio::awaitable<bool> RelayService::waitUntilUsable(double timeout) {
  if (isUsable()) co_return true;
  if (!canRun()) co_return false;
  const double deadline = clock_->now() + timeout;
  while (clock_->now() < deadline) {
    {
      std::lock_guard lock(lock_);
      if (usable_) co_return true;
      if (stopped_) co_return false;
    }
    try {
      co_await clock_->sleep(std::min(0.2, deadline - clock_->now()));
    } catch (const Cancelled&) {
      break;
    }
  }
  co_return isUsable();
}

RelayStatus RelayService::status() const {
  std::lock_guard lock(lock_);
  RelayStatus status;
  status.state = state_;
  status.reason = reason_;
  if (state_ == RelayStatus::State::running && !reason_) {
    // A running relay with no reason of its own shows why watchers cannot read it yet; otherwise
    // it shows the config problem, if there is one.
    status.reason = !usable_ && readProblem_ ? readProblem_ : configProblem_;
  }
  status.restarts = restarts_;
  if (handle_) status.pid = handle_->pid();
  status.usable = usable_;
  status.paths = paths_;
  status.rtspPort = options_.rtspPort;
  if (state_ == RelayStatus::State::restarting && nextStartAt_) {
    // Rounded up and never negative: a retry due at 12.3 with the clock at 10 shows 3, and one
    // already due shows 0.
    status.retryInSeconds = std::max(0, static_cast<int>(std::ceil(*nextStartAt_ - clock_->now())));
  }
  return status;
}

bool RelayService::isUsable() const {
  std::lock_guard lock(lock_);
  return usable_;
}

std::vector<std::string> RelayService::recentLog() const {
  std::lock_guard lock(lock_);
  return {recent_.begin(), recent_.end()};
}

}  // namespace tolly
