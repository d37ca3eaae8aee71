#pragma once

#include "core/model/AsyncQueue.h"
#include "core/model/CameraConfig.h"
#include "core/model/Task.h"
#include "core/model/TollyClock.h"
#include "core/model/UUID.h"
#include "core/model/WallClock.h"
#include "server/alerts/Alert.h"
#include "server/alerts/AlertChannel.h"
#include "server/alerts/AlertPolicy.h"
#include "server/alerts/PushSender.h"
#include "server/history/HistorySink.h"
#include "server/history/HistoryTracker.h"
#include "server/watch/WatcherEvent.h"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/strand.hpp>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tolly {

class FlightRecorder;
class Store;

// Between the camera watchers and the parents, and the one consumer of
// watcher events: each is written once to the diagnostics (flight recorder
// and log), handed to every channel, and goes through the alert policy.
// Every alert the policy returns is written to the diagnostics and the event
// log, kept in a short history, handed to every channel and sent to the
// paired phones, or shown on this computer when no phone can be reached.
// Dead push tokens are removed from their phones. The channels also get the
// stored cameras (syncCameras) and the hub's health (reportHealth) from here
// alone.
//
// Its state lives on its own strand. enqueue() may be called from any
// thread; the other operations are awaited from anywhere.
class AlertCenter {
public:
  static constexpr std::size_t kRecentLimit = 50;
  static constexpr const char* kExpiredToken = "a phone's push token expired; open Tolly on it";

  struct Setup {
    Store& store;
    PushSender& push;      // The configured sender (a local one when push is off).
    PushSender& fallback;  // This computer's desktop.
    std::shared_ptr<TollyClock> clock;
    WallClock wallNow;
    asio::any_io_executor executor;  // The event loop; the center makes its strand.
    asio::any_io_executor blocking;  // For store writes, which wait for the disk.
    AlertPolicy policy = {};
    // Where each event and alert is written as a line; must outlive the
    // center. Absent: the log alone.
    FlightRecorder* flight = nullptr;
    // Also given every camera list, event and alert (alerts before the
    // phones and the desktop); they send on their own time. Each must
    // outlive the center.
    std::vector<AlertChannel*> channels = {};
    // Given each episode and outage after the alert about it is sent; must
    // outlive the center. Absent: no history.
    HistorySink* history = nullptr;
    // Told every event after the channels, on the strand (tests watch here).
    std::function<void(const WatcherEvent&)> onEvent = {};
  };

  explicit AlertCenter(Setup setup);
  ~AlertCenter();  // Call stop() first if started.
  AlertCenter(const AlertCenter&) = delete;
  AlertCenter& operator=(const AlertCenter&) = delete;

  // Any thread, never waits. Events are handled one at a time in this order.
  void enqueue(WatcherEvent event);

  // Starts handling events and ticking the policy every `tickEvery` seconds.
  // Does nothing when already started.
  void start(double tickEvery);
  // Stops both and waits for them. Events still queued are not handled.
  // Episodes and outages under way end in the history now.
  asio::awaitable<void> stop();

  // The cameras the alerts are about: new ones start unwatched, gone ones
  // are forgotten and their open cry record ends now. The first call also
  // ends the open cry records of cameras no longer stored (removed before
  // removal ended them) at their start.
  asio::awaitable<void> syncCameras(std::vector<CameraConfig> cameras);
  // The hub's health summary line, for the channels. Any thread, never waits.
  void reportHealth(const std::string& health);

  // The newest alerts delivered, oldest first. Any thread.
  std::vector<Alert> recent() const;
  // The latest push problem, then the desktop's (a notification not shown);
  // absent while both work. Any thread.
  std::optional<std::string> pushProblem() const;
  // pushProblem(), then each channel's; absent while all work. Any thread.
  std::optional<std::string> lastDeliveryProblem() const;

  // Runs the steps directly, for tests that drive the center without its tasks.
  asio::awaitable<void> handleNow(WatcherEvent event);
  asio::awaitable<void> tickNow();

private:
  asio::awaitable<void> handle(WatcherEvent event);
  asio::awaitable<void> handleEpisode(const CryEpisodeChanged& episode);
  asio::awaitable<void> tick();
  asio::awaitable<void> deliver(std::vector<Alert> alerts);
  asio::awaitable<void> record(const Alert& alert);
  asio::awaitable<void> upgradeHistory(const UUID& cameraID);
  asio::awaitable<void> endEvent(UUID eventID, WallTime at);
  asio::awaitable<void> endOrphans(std::set<UUID> listed);
  asio::awaitable<void> consume();
  asio::awaitable<void> ticker(double every);
  WallTime dateOf(double at) const;
  std::optional<double> notWatchedSince(const UUID& cameraID) const;
  // The camera's unwatched stretch from `since`, open while `end` is absent.
  void recordOutage(const UUID& cameraID, double since, std::optional<double> end);
  void recordEpisode(std::optional<HistoryEpisode> episode);
  template <typename Fn>
  auto onBlocking(Fn fn) -> asio::awaitable<decltype(fn())>;

  // Constant after construction.
  Store& store_;
  PushSender& push_;
  PushSender& fallback_;
  const std::shared_ptr<TollyClock> clock_;
  const WallClock wallNow_;
  const asio::any_io_executor blocking_;
  FlightRecorder* const flight_;
  const std::vector<AlertChannel*> channels_;
  HistorySink* const history_;
  const std::function<void(const WatcherEvent&)> onEvent_;
  asio::strand<asio::any_io_executor> strand_;
  AsyncQueue<WatcherEvent> queue_;

  // On the strand.
  AlertPolicy policy_;
  std::map<UUID, UUID> openCryEvent_;  // Camera → its open cry record.
  std::set<UUID> known_;
  bool synced_ = false;  // syncCameras has run once.
  HistoryTracker historyRows_;

  mutable std::mutex lock_;  // Guards the fields below; any thread.
  Task consumer_;
  Task ticker_;
  bool started_ = false;
  std::deque<Alert> recent_;
  std::optional<std::string> lastDeliveryProblem_;
};

}  // namespace tolly
