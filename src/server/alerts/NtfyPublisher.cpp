#include "server/alerts/NtfyPublisher.h"

#include "core/model/Cancelled.h"
#include "core/model/JsonText.h"
#include "core/model/ThreadContract.h"
#include "core/diagnostics/Log.h"

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>

namespace tolly {
namespace {

const Logger& ntfyLog() {
  static const Logger log("com.quarnel.tollymac", "ntfy");
  return log;
}

// Tags the apps show as emoji before the title.
std::vector<std::string> tagsOf(const Alert& alert) {
  switch (alert.kind) {
    case Alert::Kind::cry:
      return {alert.cause == EpisodeCause::voice ? "speech_balloon" : "baby", "cry"};
    case Alert::Kind::stillCrying:
      return {"baby", "still-crying"};
    case Alert::Kind::cameraDown:
      return {"warning", "camera-down"};
    case Alert::Kind::classifierStalled:
      return {"warning", "detector-stalled"};
  }
  return {};
}

// ntfy's 5 ("urgent") for a child that needs someone, and for a hub that can
// no longer tell; 4 ("high") for the rest; 3 ("default") for late news, which
// must not sound like a child crying now.
int priorityOf(Alert::Kind kind, bool late) {
  if (late) return 3;
  return kind == Alert::Kind::cry || kind == Alert::Kind::classifierStalled ? 5 : 4;
}

std::string ago(double seconds) {
  const long minutes = static_cast<long>(seconds / 60);
  return minutes == 1 ? "1 minute ago" : std::to_string(minutes) + " minutes ago";
}

}  // namespace

NtfyPublisher::NtfyPublisher(NtfyConfig config, std::unique_ptr<HTTPTransport> transport,
                             std::shared_ptr<TollyClock> clock, asio::any_io_executor executor,
                             Options options)
    : config_(std::move(config)),
      transport_(std::move(transport)),
      clock_(std::move(clock)),
      options_(options),
      strand_(asio::make_strand(executor)) {}

NtfyPublisher::~NtfyPublisher() = default;

void NtfyPublisher::start() {
  std::lock_guard lock(lock_);
  if (started_) return;
  started_ = true;
  loop_ = Task::spawn(strand_, run());
}

asio::awaitable<void> NtfyPublisher::stop() {
  Task loop;
  {
    std::lock_guard lock(lock_);
    loop = loop_;
  }
  loop.cancel();
  co_await loop.join();
  // The loop has ended, so no send begins any more.
  auto taken = asio::co_spawn(
      strand_, [this]() -> asio::awaitable<std::deque<Sending>> { co_return std::exchange(sending_, {}); },
      asio::use_awaitable);
  std::deque<Sending> sends = co_await std::move(taken);
  for (auto& s : sends) s.task.cancel();
  for (auto& s : sends) co_await s.task.join();
}

asio::awaitable<std::size_t> NtfyPublisher::underWay() {
  auto count = asio::co_spawn(
      strand_,
      [this]() -> asio::awaitable<std::size_t> {
        std::erase_if(sending_, [](const Sending& s) { return s.task.finished(); });
        co_return sending_.size();
      },
      asio::use_awaitable);
  co_return co_await std::move(count);
}

void NtfyPublisher::publish(const Alert& alert) { queue_.push(alert); }

std::optional<std::string> NtfyPublisher::problem() const {
  std::lock_guard lock(lock_);
  return problem_;
}

std::string NtfyPublisher::statusText() const {
  const auto trouble = problem();
  return "ntfy: on (" + config_.topic + ")" + (trouble ? ", " + *trouble : "");
}

HTTPTransport::Request NtfyPublisher::request(const Alert& alert, const std::string& sequenceID) const {
  HTTPTransport::Request r;
  r.method = "POST";
  // JSON publishing goes to the server's root, so titles and names may be
  // any text (headers would have to be ASCII).
  r.url = config_.server + "/";
  r.timeLimit = options_.timeLimit;
  r.headers = {{"Content-Type", "application/json"}};
  if (config_.token) r.headers.emplace_back("Authorization", "Bearer " + *config_.token);
  // A cry sent late says so: a parent must not run to a room for a cry of a
  // quarter of an hour ago as if it were now.
  const double age = clock_->now() - alert.at;
  const bool late = age >= options_.staleAfter;
  std::vector<std::string> tags = tagsOf(alert);
  if (late) tags.emplace_back("late");
  nlohmann::json body = {
      {"topic", config_.topic},
      {"title", alert.title},
      {"message", late ? "Sent late, from " + ago(age) + ": " + alert.body : alert.body},
      {"priority", priorityOf(alert.kind, late)},
      {"tags", tags},
      {"sequence_id", sequenceID},
      {"camera", alert.cameraName},
      {"cameraId", alert.cameraID.string()},
      {"kind", std::string(rawValue(alert.kind))},
  };
  r.body = jsonText(body);
  return r;
}

std::string NtfyPublisher::sequenceFor(const Alert& alert) {
  // A reminder updates its cry's notification; anything else is its own.
  if (alert.kind == Alert::Kind::stillCrying) {
    if (auto it = cryFor_.find(alert.cameraID); it != cryFor_.end()) return it->second;
  }
  std::string id = "tolly-" + alert.cameraID.string().substr(0, 8) + "-" + std::to_string(++sequence_);
  if (alert.kind == Alert::Kind::cry || alert.kind == Alert::Kind::stillCrying) {
    cryFor_[alert.cameraID] = id;
  }
  return id;
}

NtfyPublisher::Outcome NtfyPublisher::outcomeOf(const HTTPTransport::Result& result) const {
  if (const auto* failure = std::get_if<HTTPTransport::Failure>(&result)) {
    return {false, 0, "ntfy publish failed: " + failure->reason};
  }
  const auto& response = std::get<HTTPTransport::Response>(result);
  const int status = response.status;
  if (status >= 200 && status < 300) return {true, 0, std::nullopt};
  const std::string http = " (HTTP " + std::to_string(status) + ")";
  if (status == 401 || status == 403) {
    return {true, 0, "ntfy refused the token" + http + "; check \"token\" in ntfy.json"};
  }
  if (status == 429) {
    double wait = 0;
    const std::string& header = response.retryAfter;
    long seconds = 0;
    if (std::from_chars(header.data(), header.data() + header.size(), seconds).ec == std::errc() &&
        seconds > 0) {
      // Capped by the caller: a day's wait would outlive every alert.
      wait = static_cast<double>(seconds);
    }
    return {false, wait, "ntfy is rate limiting this hub" + http};
  }
  if (status >= 500) return {false, 0, "ntfy server error" + http};
  return {true, 0, "ntfy rejected the alert" + http};
}

void NtfyPublisher::setProblem(std::optional<std::string> problem) {
  bool changed = false;
  {
    std::lock_guard lock(lock_);
    changed = problem_ != problem;
    problem_ = problem;
  }
  if (!changed) return;
  // Said once per change, not once per try.
  if (problem) ntfyLog().error(*problem);
  else ntfyLog().notice("ntfy publishing works again");
}

asio::awaitable<void> NtfyPublisher::send(Alert alert, std::string sequenceID) {
  double backOff = options_.firstRetry;
  for (int attempt = 1;; ++attempt) {
    if (alert.kind == Alert::Kind::stillCrying && clock_->now() - alert.at >= options_.staleAfter) {
      // An old "still crying" tells nothing true about now.
      ntfyLog().info("ntfy: dropped a reminder that could not be sent in time");
      co_return;
    }
    auto sending = transport_->send(request(alert, sequenceID));
    const HTTPTransport::Result result = co_await std::move(sending);
    const Outcome outcome = outcomeOf(result);
    setProblem(outcome.problem);
    if (outcome.done || attempt >= options_.attempts) co_return;
    const double wait =
        std::min(outcome.retryAfter > 0 ? outcome.retryAfter : backOff, options_.longestRetry);
    backOff = std::min(backOff * 2, options_.longestRetry);
    co_await clock_->sleep(wait);
  }
}

void NtfyPublisher::begin(Alert alert) {
  TOLLY_ASSERT_THREAD(strand_.running_in_this_thread());
  std::erase_if(sending_, [](const Sending& s) { return s.task.finished(); });
  if (alert.kind == Alert::Kind::stillCrying) {
    // The newer reminder carries the news of the older one still trying.
    std::erase_if(sending_, [&](const Sending& s) {
      const bool older = s.alert.kind == Alert::Kind::stillCrying && s.alert.cameraID == alert.cameraID;
      if (older) s.task.cancel();
      return older;
    });
  }
  while (sending_.size() >= std::max<std::size_t>(options_.pendingLimit, 1)) {
    // Newest first: what is happening now matters more than what failed to go out.
    sending_.front().task.cancel();
    sending_.pop_front();
    ntfyLog().error("ntfy: dropped an unsent alert; too many are waiting for the server");
  }
  std::string sequenceID = sequenceFor(alert);
  Task task = Task::spawn(strand_, send(alert, std::move(sequenceID)));
  sending_.push_back({std::move(alert), std::move(task)});
}

asio::awaitable<void> NtfyPublisher::run() {
  for (;;) {
    Alert alert = co_await queue_.pop();
    begin(std::move(alert));
  }
}

}  // namespace tolly
