#pragma once

#include "core/model/AsyncEvent.h"
#include "core/model/AsyncSerial.h"
#include "core/model/TollyClock.h"
#include "core/model/WallClock.h"
#include "server/ServerConfig.h"
#include "server/alerts/PushSender.h"
#include "server/api/HealthDTO.h"
#include "server/relay/RelayStatus.h"

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include <cstdint>
#include <memory>
#include <mutex>

namespace tolly {

class HTTPServer;
class Store;

// The hub: owns and wires every server component for the life of the
// process. It builds, starts and stops them in order and holds no feature
// logic of its own. Every public member may be called from any thread.
class TollyMacServer {
public:
  static constexpr const char* version = "3.0.0";

  // What the server is built on. Components arrive here as they are added.
  struct Dependencies {
    asio::io_context* context = nullptr;  // The process event loop. Required.
    std::shared_ptr<TollyClock> clock;    // Required.
    WallClock wallNow = systemWallNow;
    std::unique_ptr<PushSender> push;      // Absent: loaded from the data folder.
    std::unique_ptr<PushSender> fallback;  // Where alerts go when no phone answers.
  };

  // Opens the store on the data folder; throws StoreError when the folder
  // cannot be used. Nothing is started by construction.
  TollyMacServer(ServerConfig config, Dependencies dependencies);
  ~TollyMacServer();
  TollyMacServer(const TollyMacServer&) = delete;
  TollyMacServer& operator=(const TollyMacServer&) = delete;

  // Starts every component; returns the port the phone API listens on.
  // Throws when the listener cannot start; the caller then calls stop().
  asio::awaitable<std::uint16_t> start();

  // Stops every component in order. Idempotent: a second call waits for the
  // stop already under way. Never throws.
  asio::awaitable<void> stop();

  asio::awaitable<HealthDTO> health();
  RelayStatus relayStatus() const;

  // The push sender's choice for this data folder ("apns.json").
  static std::unique_ptr<PushSender> loadPush(const std::filesystem::path& dataDirectory);

  const ServerConfig& config() const { return config_; }
  const std::filesystem::path& dataDirectory() const;
  Store& store() const { return *store_; }
  const PushSender& push() const { return *push_; }
  TollyClock& clock() const { return *clock_; }
  std::uint16_t port() const;        // 0 while no listener runs.
  bool bonjourAdvertised() const;    // False while no listener runs.

private:
  asio::awaitable<void> runStop();

  // Constant after construction.
  const ServerConfig config_;
  asio::io_context& context_;
  const std::shared_ptr<TollyClock> clock_;
  const WallClock wallNow_;
  const std::unique_ptr<Store> store_;
  const std::unique_ptr<PushSender> push_;
  const std::unique_ptr<PushSender> fallback_;
  AsyncSerial reconcileLock_;

  mutable std::mutex lock_;  // Guards the fields below; taken before the HTTP server's lock.
  std::unique_ptr<HTTPServer> http_;
  bool stopping_ = false;
  AsyncEvent stopped_;
};

}  // namespace tolly
