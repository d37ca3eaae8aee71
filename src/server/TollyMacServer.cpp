#include "server/TollyMacServer.h"

#include "core/diagnostics/Log.h"
#include "server/alerts/LocalNotificationSender.h"
#include "server/http/HTTPServer.h"
#include "server/storage/Store.h"

#include <stdexcept>

namespace tolly {
namespace {

const Logger& serverLog() {
  static const Logger log("com.quarnel.tollymac", "server");
  return log;
}

}  // namespace

TollyMacServer::TollyMacServer(ServerConfig config, Dependencies deps)
    : config_(std::move(config)),
      context_(*deps.context),
      clock_(std::move(deps.clock)),
      wallNow_(deps.wallNow ? std::move(deps.wallNow) : WallClock(systemWallNow)),
      store_(std::make_unique<Store>(config_.dataDirectory, wallNow_)),
      push_(deps.push ? std::move(deps.push) : loadPush(store_->directory())),
      fallback_(deps.fallback ? std::move(deps.fallback)
                              : std::make_unique<LocalNotificationSender>(
                                    LocalNotificationSender::kNotConfigured)),
      reconcileLock_(context_.get_executor()) {}

TollyMacServer::~TollyMacServer() = default;

std::unique_ptr<PushSender> TollyMacServer::loadPush(const std::filesystem::path&) {
  // Push to phones arrives with the push sender; until then alerts stay local.
  return std::make_unique<LocalNotificationSender>(LocalNotificationSender::kNotConfigured);
}

const std::filesystem::path& TollyMacServer::dataDirectory() const { return store_->directory(); }

asio::awaitable<std::uint16_t> TollyMacServer::start() {
  HTTPServer::Options options;
  options.port = config_.port;
  options.bindAddress = config_.bindAddress;
  options.bonjourName = config_.bonjourName;
  auto http = std::make_unique<HTTPServer>(context_, options);
  const std::uint16_t port = co_await http->start();
  bool stopping = false;
  {
    std::lock_guard lock(lock_);
    stopping = stopping_;
    if (!stopping) http_ = std::move(http);
  }
  if (stopping) {
    // stop() ran while the listener was starting: it must not outlive it.
    co_await http->stop();
    throw std::runtime_error("Stopping");
  }
  serverLog().info("Tolly Mac listening on port " + std::to_string(port));
  co_return port;
}

asio::awaitable<void> TollyMacServer::stop() {
  bool first = false;
  {
    std::lock_guard lock(lock_);
    first = !std::exchange(stopping_, true);
  }
  if (first) {
    co_await runStop();
    stopped_.set();
  } else {
    co_await stopped_.wait();
  }
}

asio::awaitable<void> TollyMacServer::runStop() {
  std::unique_ptr<HTTPServer> http;
  {
    std::lock_guard lock(lock_);
    http = std::move(http_);
  }
  if (http) co_await http->stop();
}

RelayStatus TollyMacServer::relayStatus() const {
  RelayStatus status;
  status.rtspPort = config_.relay.rtspPort;
  if (!config_.relay.enabled) {
    status.state = RelayStatus::State::off;
    status.reason = "Relay is off";
  } else {
    // The relay service is not part of this build yet: no program to run.
    status.state = RelayStatus::State::unavailable;
    status.reason = "mediamtx not found";
  }
  return status;
}

asio::awaitable<HealthDTO> TollyMacServer::health() {
  HealthDTO health;
  health.status = "noCameras";
  health.pushConfigured = push_->isConfigured();
  health.push = push_->statusText();
  health.serverVersion = version;
  health.checkedAt = wallNow_();
  const RelayStatus relay = relayStatus();
  RelayHealthDTO relayHealth;
  relayHealth.state = stateName(relay.state);
  relayHealth.usable = relay.usable;
  relayHealth.port = relay.rtspPort;
  relayHealth.reason = relay.reason;
  relayHealth.restarts = relay.restarts;
  relayHealth.retryInSeconds = relay.retryInSeconds;
  health.relay = relayHealth;
  co_return health;
}

std::uint16_t TollyMacServer::port() const {
  std::lock_guard lock(lock_);
  return http_ ? http_->port() : 0;
}

bool TollyMacServer::bonjourAdvertised() const {
  std::lock_guard lock(lock_);
  return http_ ? http_->bonjourAdvertised() : false;
}

}  // namespace tolly
