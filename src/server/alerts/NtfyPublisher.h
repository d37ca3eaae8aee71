#pragma once

#include "core/model/AsyncQueue.h"
#include "core/model/Task.h"
#include "core/model/TollyClock.h"
#include "core/model/UUID.h"
#include "server/alerts/AlertChannel.h"
#include "server/alerts/HTTPTransport.h"
#include "server/alerts/NtfyConfig.h"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/strand.hpp>

#include <deque>
#include <map>
#include <memory>
#include <mutex>

namespace tolly {

// Publishes every alert to an ntfy topic. Each alert is sent on its own, at
// once: a server that fails, hangs or rate-limits one alert never holds up
// the next camera's. A failed publish is retried with back-off (an answer's
// Retry-After when it gives one, at most `longestRetry`); an alert that
// cannot be sent after the last try, or that the server refuses, is dropped
// and becomes the problem. At most `pendingLimit` alerts are under way: the
// oldest gives way to a new one, and a new reminder replaces the camera's
// older unsent one. An alert that is `staleAfter` old when it goes out says
// how old it is and is no longer urgent; a reminder that old is dropped. A
// cry's "still crying" reminders carry the cry's sequence id, so servers
// that update notifications replace it instead of adding one.
//
// Its loop and sends run on its own strand; publish() may be called from
// any thread.
class NtfyPublisher final : public AlertChannel {
public:
  struct Options {
    double timeLimit = 10;    // Seconds per request.
    double firstRetry = 2;    // Seconds before the first retry; doubles each time.
    double longestRetry = 60; // Also caps a server's Retry-After.
    int attempts = 6;         // Tries per alert, the first included.
    std::size_t pendingLimit = 16;  // Alerts under way at once.
    double staleAfter = 180;  // Seconds: older alerts are late news.
  };

  NtfyPublisher(NtfyConfig config, std::unique_ptr<HTTPTransport> transport,
                std::shared_ptr<TollyClock> clock, asio::any_io_executor executor, Options options);
  NtfyPublisher(NtfyConfig config, std::unique_ptr<HTTPTransport> transport,
                std::shared_ptr<TollyClock> clock, asio::any_io_executor executor)
      : NtfyPublisher(std::move(config), std::move(transport), std::move(clock), std::move(executor),
                      Options{}) {}
  ~NtfyPublisher() override;  // Call stop() first if started.

  void start();                   // Does nothing when already started.
  asio::awaitable<void> stop();   // Alerts not yet sent are dropped.

  // Alerts being sent or waiting for a retry. On the strand; for tests.
  asio::awaitable<std::size_t> underWay();

  void publish(const Alert& alert) override;
  std::optional<std::string> problem() const override;
  std::string statusText() const override;  // "ntfy: on (TOPIC)".

  // The request for `alert`, whose notification has `sequenceID`, sent now.
  HTTPTransport::Request request(const Alert& alert, const std::string& sequenceID) const;

private:
  struct Outcome {
    bool done = false;      // Sent, or never worth retrying.
    double retryAfter = 0;  // The server's wait, when it asked for one.
    std::optional<std::string> problem;
  };
  struct Sending {
    Alert alert;
    Task task;
  };
  asio::awaitable<void> run();
  void begin(Alert alert);  // On the strand.
  asio::awaitable<void> send(Alert alert, std::string sequenceID);
  Outcome outcomeOf(const HTTPTransport::Result& result) const;
  std::string sequenceFor(const Alert& alert);
  void setProblem(std::optional<std::string> problem);

  // Constant after construction.
  const NtfyConfig config_;
  const std::unique_ptr<HTTPTransport> transport_;
  const std::shared_ptr<TollyClock> clock_;
  const Options options_;
  asio::strand<asio::any_io_executor> strand_;
  AsyncQueue<Alert> queue_;

  // On the strand.
  std::map<UUID, std::string> cryFor_;  // Camera → its current cry's sequence id.
  unsigned long sequence_ = 0;
  std::deque<Sending> sending_;  // Oldest first.

  mutable std::mutex lock_;  // Guards the fields below.
  Task loop_;
  bool started_ = false;
  std::optional<std::string> problem_;
};

}  // namespace tolly
