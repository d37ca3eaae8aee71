/*
 * Sends alerts to phones through the APNs provider API, signing each request with a provider token
 * made from a .p8 key. Construction reads the key, from the configured path or from given PEM
 * text, and throws LoadError when the key cannot be read or parsed. send() sets aside targets
 * whose tokens are implausible and runs pushOne() for each remaining phone as a child coroutine.
 * It then gathers one PushOutcome per device. pushOne() builds the request, sends it through the
 * transport and maps the status and the body's "reason" to an outcome.
 */
#include "server/alerts/APNsPushSender.h"

#include "core/model/AsyncEvent.h"
#include "core/model/Cancelled.h"
#include "core/model/JsonText.h"
#include "core/model/ValidUtf8.h"
#include "core/model/WholeFile.h"
#include "server/platform/UserFolders.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>

#include <nlohmann/json.hpp>

#include <cctype>
#include <mutex>
#include <optional>

namespace tolly {
namespace {

std::string expandHome(const std::string& path) {
  // Only a leading "~" is replaced, so "~/keys/a.p8" becomes the home folder followed by
  // "/keys/a.p8"; any other path is used as written.
  if (path.empty() || path[0] != '~') return path;
  return homeFolder().string() + path.substr(1);
}

std::optional<std::string> readText(const std::string& path) {
  auto text = WholeFile::readIfPossible(path);
  // The file counts as unreadable unless validUtf8 returns its text unchanged.
  if (!text || validUtf8(*text) != *text) return std::nullopt;
  return text;
}

ES256Key keyFrom(std::string_view pem) {
  auto key = ES256Key::fromPEM(pem);
  if (!key) throw APNsPushSender::LoadError::keyInvalid();
  return std::move(*key);
}

std::string pemAt(const std::string& keyPath) {
  auto text = readText(expandHome(keyPath));
  // The message quotes the path as configured, before "~" is expanded.
  if (!text) throw APNsPushSender::LoadError::keyUnreadable(keyPath);
  return std::move(*text);
}

// The refusals after which a freshly signed token may succeed.
bool isProviderTokenRefusal(std::string_view reason) {
  return reason == "ExpiredProviderToken" || reason == "InvalidProviderToken";
}

std::optional<std::string> reasonIn(std::string_view body) {
  const auto json = nlohmann::json::parse(body, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  const auto it = json.find("reason");
  if (it == json.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

APNsPushSender::LoadError APNsPushSender::LoadError::keyUnreadable(const std::string& keyPath) {
  return {Kind::keyUnreadable, "APNs key not readable at " + keyPath};
}

APNsPushSender::LoadError APNsPushSender::LoadError::keyInvalid() {
  return {Kind::keyInvalid, "APNs key is not a valid .p8 (P-256) key"};
}

APNsPushSender::APNsPushSender(APNsConfig config, std::unique_ptr<HTTPTransport> transport,
                               Options options)
    : APNsPushSender(config, pemAt(config.keyPath), std::move(transport), std::move(options)) {}

APNsPushSender::APNsPushSender(APNsConfig config, std::string_view pem,
                               std::unique_ptr<HTTPTransport> transport, Options options)
    : config_(std::move(config)),
      options_(std::move(options)),
      transport_(std::move(transport)),
      token_(keyFrom(pem), config_.keyID, config_.teamID, options_.now) {}

std::string APNsPushSender::statusText() const { return "Push on (APNs key " + config_.keyID + ")"; }

bool APNsPushSender::isPlausibleToken(std::string_view token) {
  // A token must be 16 to 200 characters, all hexadecimal: a 64-character hex token passes, while
  // an empty string or one containing "-" fails.
  if (token.size() < 16 || token.size() > 200) return false;
  for (const char c : token) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::string APNsPushSender::payload(const Alert& alert) {
  const std::string camera = alert.cameraID.string();
  // "thread-id" groups a camera's alerts on the phone; "cameraId" and "kind" are extra keys beside
  // "aps" for the app to read.
  const nlohmann::json body = {
      {"aps",
       {{"alert", {{"title", alert.title}, {"body", alert.body}}},
        {"sound", "default"},
        {"interruption-level", "time-sensitive"},
        {"thread-id", camera}}},
      {"cameraId", camera},
      {"kind", std::string(rawValue(alert.kind))},
  };
  return jsonText(body);
}

PushOutcome APNsPushSender::outcome(int status, std::string_view body) {
  if (status == 200) return PushOutcome::delivered();
  // The body's "reason" is preferred; without one, a 500 with an empty body becomes failed("HTTP
  // 500").
  const std::string reason = reasonIn(body).value_or("HTTP " + std::to_string(status));
  // A 410, or a reason naming a bad, unregistered or wrong-topic token, marks the token invalid.
  // For example, a 400 with "BadDeviceToken" gives invalidToken, while a 400 with
  // "PayloadTooLarge" gives failed("PayloadTooLarge").
  if (status == 410 || reason == "BadDeviceToken" || reason == "Unregistered" ||
      reason == "DeviceTokenNotForTopic") {
    return PushOutcome::invalidToken();
  }
  return PushOutcome::failed(reason);
}

HTTPTransport::Request APNsPushSender::request(const Alert& alert, const PushTarget& target,
                                               const std::string& bearer) const {
  HTTPTransport::Request r;
  r.method = "POST";
  r.url = (target.sandbox ? options_.sandboxURL : options_.productionURL) + "/3/device/" +
          target.apnsToken;
  r.timeLimit = options_.timeLimit;
  r.headers = {
      {"authorization", "bearer " + bearer},
      {"apns-topic", config_.resolvedTopic()},
      {"apns-push-type", "alert"},
      {"apns-priority", "10"},
      {"apns-collapse-id", alert.cameraID.string()},
      {"content-type", "application/json"},
  };
  r.body = payload(alert);
  return r;
}

asio::awaitable<PushOutcome> APNsPushSender::pushOne(Alert alert, PushTarget target) {
  // At most two attempts: the loop runs a second time only after a 403 whose reason is a
  // provider-token refusal.
  for (bool retried = false;; retried = true) {
    const std::string bearer = jwt();
    auto sending = transport_->send(request(alert, target, bearer));
    HTTPTransport::Result result = co_await std::move(sending);
    if (const auto* failure = std::get_if<HTTPTransport::Failure>(&result)) {
      // A transport failure, such as no connection or the time limit, is never retried.
      co_return PushOutcome::failed(failure->reason);
    }
    const auto& response = std::get<HTTPTransport::Response>(result);
    if (!retried && response.status == 403) {
      // The service refused the token itself (expired, or it never took
      // it): one more try with a freshly signed one.
      const auto reason = reasonIn(response.body);
      if (reason && isProviderTokenRefusal(*reason)) {
        // The refused bearer is handed back so that the next jwt() call is not answered with it. A
        // second refusal falls through to outcome() as failed("ExpiredProviderToken").
        token_.discard(bearer);
        continue;
      }
    }
    co_return outcome(response.status, response.body);
  }
}

asio::awaitable<PushOutcomes> APNsPushSender::send(Alert alert, std::vector<PushTarget> targets) {
  std::vector<PushTarget> plausible;
  for (const auto& t : targets) {
    if (isPlausibleToken(t.apnsToken)) plausible.push_back(t);
  }

  // Every phone's request runs as its own child; the results are gathered
  // as they finish. Cancelling send() cancels the children.
  struct Gather {
    explicit Gather(std::size_t n) : signals(n), left(n) {}
    std::vector<asio::cancellation_signal> signals;  // On the executor.
    std::mutex mutex;  // Guards the two below: children may end on any thread.
    std::vector<std::pair<UUID, PushOutcome>> results;
    std::size_t left;
    AsyncEvent done;
  };
  // The callbacks share ownership of Gather, so it outlives send() when send() is cancelled and
  // its children finish later.
  auto gather = std::make_shared<Gather>(plausible.size());
  const auto executor = co_await asio::this_coro::executor;
  for (std::size_t i = 0; i < plausible.size(); ++i) {
    const UUID device = plausible[i].deviceID;
    asio::co_spawn(executor, pushOne(alert, plausible[i]),
                   asio::bind_cancellation_slot(
                       gather->signals[i].slot(),
                       [gather, device](std::exception_ptr error, PushOutcome result) {
                         // A child that throws still reports a failed outcome, so the count of
                         // children left always reaches zero.
                         if (error) {
                           try {
                             std::rethrow_exception(error);
                           } catch (const std::exception& e) {
                             result = PushOutcome::failed(e.what());
                           } catch (...) {
                             result = PushOutcome::failed("Push failed");
                           }
                         }
                         bool last = false;
                         {
                           std::lock_guard lock(gather->mutex);
                           gather->results.emplace_back(device, std::move(result));
                           // Only the callback that takes left to zero sets done.
                           last = --gather->left == 0;
                         }
                         if (last) gather->done.set();
                       }));
  }
  // With no plausible targets, no child exists to set done, so waiting would never end.
  if (!plausible.empty()) {
    try {
      auto finished = gather->done.wait();
      co_await std::move(finished);
    } catch (const Cancelled&) {
      // Each child is told to stop before the cancellation is passed on.
      for (auto& signal : gather->signals) signal.emit(asio::cancellation_type::terminal);
      throw;
    }
  }

  PushOutcomes outcomes;
  std::lock_guard lock(gather->mutex);
  // A device listed twice keeps the outcome of whichever of its requests finished last.
  for (auto& [device, result] : gather->results) outcomes.insert_or_assign(device, std::move(result));
  for (const auto& t : targets) {
    // An implausible token is reported as invalidToken without any request. It overwrites an
    // outcome already gathered for the same device.
    if (!isPlausibleToken(t.apnsToken)) outcomes.insert_or_assign(t.deviceID, PushOutcome::invalidToken());
  }
  co_return outcomes;
}

}  // namespace tolly
