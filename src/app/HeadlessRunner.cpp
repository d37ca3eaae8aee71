#include "app/HeadlessRunner.h"

#include "app/HeadlessStatus.h"
#include "app/ServerHost.h"
#include "app/ShutdownDeadline.h"
#include "app/StatusLines.h"
#include "core/model/Cancelled.h"
#include "core/model/EventLoop.h"
#include "core/model/Task.h"
#include "server/TollyMacServer.h"
#include "server/platform/SystemdNotifier.h"

#include <asio/signal_set.hpp>
#include <asio/use_future.hpp>

#include <csignal>
#include <cstdio>
#include <future>

namespace tolly {
namespace {

// Each part's own waits are bounded at 10 s and reported; this bounds them all.
constexpr double kShutdownLimit = 15.0;

// The first outcome wins: a signal's stop, or a failed start.
class ExitStatus {
public:
  void set(int status) {
    std::lock_guard lock(mutex_);
    if (set_) return;
    set_ = true;
    promise_.set_value(status);
  }
  int wait() { return future_.get(); }

private:
  std::mutex mutex_;
  bool set_ = false;
  std::promise<int> promise_;
  std::future<int> future_ = promise_.get_future();
};

}  // namespace

sigset_t HeadlessRunner::stopSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

ServerConfig HeadlessRunner::configFor(const LaunchOptions& options) {
  ServerConfig config = ServerConfig::defaults();
  config.port = options.port;
  if (options.dataDir) config.dataDirectory = *options.dataDir;
  if (!options.bonjour) config.bonjourName.reset();
  config.relay = options.relay;
  config.bindAddress = options.bindAddress;
  // Every interface ("0.0.0.0", "::") is the relay's default already.
  if (options.bindAddress && *options.bindAddress != "0.0.0.0" && *options.bindAddress != "::") {
    config.relay.bindAddress = options.bindAddress;
  }
  config.modelPath = options.model;
  config.headless = options.headless;
  return config;
}

int HeadlessRunner::run() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::unique_ptr<ServerHost> host;
  try {
    host = std::make_unique<ServerHost>(options_, ServerHost::FaceParts{"headless", {}, {}, {}});
  } catch (const std::exception& e) {
    printLine(std::string("Tolly Mac could not open its data folder: ") + e.what());
    return 1;
  }
  EventLoop& loop = host->loop();
  auto clock = host->clock();
  TollyMacServer* server = &host->server();

  ExitStatus exit;
  ShutdownDeadline deadline;
  SystemdNotifier notifier;  // Heard only when systemd runs the hub as a service.
  // SIGINT and SIGTERM arrive through Asio; their dispositions are never set
  // to "ignore", which children would inherit.
  asio::signal_set signals(loop.context(), SIGINT, SIGTERM);
  auto strand = loop.makeStrand();
  std::function<void()> awaitSignal = [&] {
    signals.async_wait([&](std::error_code ec, int) {
      if (ec) return;
      printLine("Tolly Mac stopping");
      notifier.stopping();
      deadline.arm(kShutdownLimit, 0);
      // stop() marks the server stopping now, so the status task started
      // with it prints nothing more.
      Task::spawn(strand, [](asio::awaitable<void> stopping, ExitStatus& e) -> asio::awaitable<void> {
        co_await std::move(stopping);
        e.set(0);
      }(server->stop(), exit));
      awaitSignal();
    });
  };
  awaitSignal();
  // The entry blocked the stop signals before any thread started; with the
  // handler in place, this thread takes them (and any that came meanwhile).
  // Every other thread keeps them blocked, so children started from those
  // must reset their mask.
  const sigset_t stopSignals = stopSignalSet();
  pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);

  Task status = Task::spawn(
      strand, [](TollyMacServer& s, bool bonjour, ExitStatus& e,
                 SystemdNotifier& n) -> asio::awaitable<void> {
        auto status = runHeadlessStatus(s, bonjour, printLine, [&n] { n.ready(); });
        const bool started = co_await std::move(status);
        if (!started) e.set(1);
      }(*server, options_.bonjour, exit, notifier));
  Task watchdog = Task::spawn(strand, notifier.feedWatchdog(*clock));
  const int code = exit.wait();
  deadline.arm(kShutdownLimit, code);

  // Wind down: end the status task and the signal wait before the loop goes.
  // Held again first: once the signal set is gone a late signal would take
  // its default action and end the process mid-way.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  status.cancel();
  watchdog.cancel();
  asio::post(strand, asio::use_future([&] {
    std::error_code ignored;
    signals.cancel(ignored);
  })).wait();
  auto joined = asio::co_spawn(strand, status.join(), asio::use_future);
  joined.wait_for(std::chrono::seconds(10));
  asio::co_spawn(strand, watchdog.join(), asio::use_future).wait_for(std::chrono::seconds(10));
  host->close();
  deadline.done();
  return code;
}

}  // namespace tolly
