/*
 * Builds every alert destination from the data folder once, at construction, and then answers
 * status questions about them. Push comes from "apns.json" or falls back to a
 * LocalNotificationSender, and the fallback is the caller's sender or the desktop. The ntfy and
 * MQTT publishers are made only when their files exist and load. A file that fails leaves its
 * publisher null and keeps the reason as that channel's status line. start() and stop() bracket
 * the publishers' lifetimes, and stop() must finish before destruction because it uses raw
 * pointers into the members.
 */
#include "server/alerts/AlertChannels.h"

#include "core/diagnostics/Log.h"
#include "server/alerts/APNsConfig.h"
#include "server/alerts/APNsPushSender.h"
#include "server/alerts/LocalNotificationSender.h"
#include "server/alerts/MqttPublisher.h"
#include "server/alerts/NtfyPublisher.h"
#include "server/platform/CurlHTTPTransport.h"

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

namespace tolly {
namespace {

const Logger& serverLog() {
  static const Logger log("com.quarnel.tollymac", "server");
  return log;
}

}  // namespace

// clock_ and executor_ are declared first, so they are set before the body hands them to the ntfy
// and MQTT publishers.
AlertChannels::AlertChannels(Setup setup)
    : clock_(std::move(setup.clock)),
      executor_(std::move(setup.executor)),
      push_(setup.push ? std::move(setup.push) : loadPush(setup.dataDirectory, setup.desktop)),
      fallback_(setup.fallback ? std::move(setup.fallback)
                               : std::make_unique<LocalNotificationSender>(LocalNotificationSender::kNotConfigured,
                                                                           setup.desktop)) {
  loadNtfy(setup.dataDirectory);
  loadMqtt(setup.dataDirectory);
}

AlertChannels::~AlertChannels() = default;

// Static, so callers can pick a push sender for a folder without building the other channels.
std::unique_ptr<PushSender> AlertChannels::loadPush(const std::filesystem::path& dataDirectory,
                                                    std::shared_ptr<DesktopNotifier> desktop) {
  const auto file = dataDirectory / "apns.json";
  auto config = APNsConfig::read(file);
  if (auto* problem = std::get_if<std::string>(&config)) {
    // The status stays the plain "not configured"; a file that is there but
    // cannot be taken says why in the log, where whoever wrote it looks.
    std::error_code ec;
    if (std::filesystem::exists(file, ec)) serverLog().error(*problem);
    return std::make_unique<LocalNotificationSender>(LocalNotificationSender::kNotConfigured,
                                                     std::move(desktop));
  }
  // Building the sender can throw LoadError, for example when the key file named in the config is
  // unusable. The catch turns that into a desktop-only sender whose status carries the reason.
  try {
    return std::make_unique<APNsPushSender>(std::get<APNsConfig>(config), std::make_unique<CurlHTTPTransport>(),
                                            APNsPushSender::Options{});
  } catch (const APNsPushSender::LoadError& e) {
    // The reason names the key's path, never its contents.
    return std::make_unique<LocalNotificationSender>(std::string("Push not configured: ") + e.what(),
                                                     std::move(desktop));
  }
}

void AlertChannels::loadNtfy(const std::filesystem::path& dataDirectory) {
  const auto file = dataDirectory / NtfyConfig::kFileName;
  std::error_code ec;
  // The error_code overload never throws: a folder that cannot be inspected counts as no file, so
  // ntfy stays off with no status line.
  if (!std::filesystem::exists(file, ec)) return;  // Not wanted: nothing changes.
  auto loaded = NtfyConfig::load(file);
  if (auto* problem = std::get_if<std::string>(&loaded)) {
    // The reason names the file, never the token.
    ntfyStatus_ = *problem;
    serverLog().error(*problem);
    return;
  }
  CurlHTTPTransport::Options transport;
  transport.anyHTTP = true;  // A server at home is often plain HTTP.
  ntfy_ = std::make_unique<NtfyPublisher>(std::get<NtfyConfig>(std::move(loaded)),
                                          std::make_unique<CurlHTTPTransport>(transport), clock_, executor_);
}

void AlertChannels::loadMqtt(const std::filesystem::path& dataDirectory) {
  const auto file = dataDirectory / MqttConfig::kFileName;
  std::error_code ec;
  // As with ntfy, a missing file leaves both mqtt_ and mqttStatus_ unset, so mqttStatus() returns
  // nothing.
  if (!std::filesystem::exists(file, ec)) return;  // Not wanted: nothing changes.
  auto loaded = MqttConfig::load(file);
  if (auto* problem = std::get_if<std::string>(&loaded)) {
    // The reason names the file, never the password.
    mqttStatus_ = *problem;
    serverLog().error(*problem);
    return;
  }
  MqttPublisher::Options options;
  options.clock = clock_;
  mqtt_ = std::make_unique<MqttPublisher>(std::get<MqttConfig>(std::move(loaded)), options);
}

// The pointers are owned here and stay valid only while this object lives. The order is ntfy then
// MQTT, and the list is empty when neither loaded.
std::vector<AlertChannel*> AlertChannels::channels() const {
  std::vector<AlertChannel*> channels;
  if (ntfy_) channels.push_back(ntfy_.get());
  if (mqtt_) channels.push_back(mqtt_.get());
  return channels;
}

std::optional<std::string> AlertChannels::desktopProblem() const {
  // Only a LocalNotificationSender fallback can report a desktop problem. A caller-supplied sender
  // of another type yields absent.
  const auto* local = dynamic_cast<const LocalNotificationSender*>(fallback_.get());
  return local ? local->desktopProblem() : std::nullopt;
}

std::optional<std::string> AlertChannels::ntfyStatus() const {
  // A running publisher's live status takes precedence. Otherwise the stored load problem is
  // returned, which is absent when there was no file.
  if (ntfy_) return ntfy_->statusText();
  return ntfyStatus_;
}

std::optional<std::string> AlertChannels::mqttStatus() const {
  if (mqtt_) return mqtt_->statusText();
  return mqttStatus_;
}

std::vector<std::string> AlertChannels::statusLines() const {
  std::vector<std::string> lines;
  if (auto ntfy = ntfyStatus()) lines.push_back(*ntfy);
  if (auto mqtt = mqttStatus()) lines.push_back(*mqtt);
  return lines;
}

void AlertChannels::start() {
  if (ntfy_) ntfy_->start();
  if (mqtt_) mqtt_->start();
}

// ntfy is stopped on the calling executor first, then MQTT on `blocking`. The two stops run one
// after the other, never together.
asio::awaitable<void> AlertChannels::stop(asio::any_io_executor blocking) {
  if (ntfy_) co_await ntfy_->stop();
  if (mqtt_) {
    // Joins the connection's thread, which may be in a name lookup or
    // sending its last words: off the event loop.
    auto stopMqtt = asio::co_spawn(
        blocking,
        [mqtt = mqtt_.get()]() -> asio::awaitable<void> {
          mqtt->stop();
          co_return;
        },
        asio::use_awaitable);
    // Awaited to completion so mqtt_ is not destroyed while its stop still runs on the other
    // executor.
    co_await std::move(stopMqtt);
  }
}

}  // namespace tolly
