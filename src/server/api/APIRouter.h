#pragma once

#include "core/model/TollyClock.h"
#include "core/model/WallClock.h"
#include "server/api/CameraDTO.h"
#include "server/api/HealthDTO.h"
#include "server/api/StateDTO.h"
#include "server/http/HTTPRequest.h"
#include "server/http/HTTPResponse.h"
#include "server/relay/RelayStatus.h"
#include "server/storage/DeviceRecord.h"
#include "server/watch/WatcherSnapshot.h"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tolly {

class CameraEditor;
class GuardedSecretStore;
class HistoryEndpoint;
class LiveEndpoints;
class PairingEndpoints;
class Store;

// Answers the phone API: the HTTP server calls preflight() with each head
// and handle() with each complete request. Three requests are public (the
// health check and the two pairing steps); everything under /v1 needs the
// bearer token of a paired phone, checked against the stored token hashes.
// The router keeps no state of its own.
//
// Every reference in Setup must outlive the router. preflight() runs on the
// HTTP strand and only hashes and scans the device list; handle() may run
// on any thread, several at once, and never throws.
class APIRouter {
public:
  struct Setup {
    Store& store;
    GuardedSecretStore& secrets;
    PairingEndpoints& pairing;
    CameraEditor& cameras;
    TollyClock& clock;
    WallClock wallNow;
    asio::any_io_executor blocking;  // For store writes, which block.
    std::function<asio::awaitable<std::vector<WatcherSnapshot>>()> snapshots;  // Supervisor order.
    std::function<asio::awaitable<HealthDTO>()> health;
    std::function<asio::awaitable<void>(DeviceRecord)> noteSeen;
    std::function<RelayStatus()> relayStatus;
    std::function<std::optional<std::string>()> lanIP;  // The address phones reach us by.
    std::uint16_t relayPort = 8096;
    // The one address the relay listens on, when it is bound to one: the
    // only host its URLs can name.
    std::optional<std::string> relayBindAddress = {};
    // GET /v1/history and /v1/history.csv; absent: 404.
    const HistoryEndpoint* history = nullptr;
    // Live sound and picture through the relay (WHEP); none: 404.
    LiveEndpoints* live = nullptr;
  };

  explicit APIRouter(Setup setup);

  // GET /healthz, POST /v1/pair/start, POST /v1/pair/confirm.
  static bool isPublic(const HTTPRequestHead& head);
  // A refusal decided by the head alone: 401 for /v1 without a known token,
  // 404 outside /v1.
  std::optional<HTTPResponse> preflight(const HTTPRequestHead& head, const std::string& peer) const;
  asio::awaitable<HTTPResponse> handle(HTTPRequest request);

  // The host the phone reached the API by, so it reaches the relay the same
  // way; `lanIP` for a loopback or missing Host.
  static std::optional<std::string> relayHost(const std::optional<std::string>& hostHeader,
                                              const std::optional<std::string>& lanIP);
  // Every stored camera, in stored order; relay URLs only for a device and
  // while the relay is usable.
  asio::awaitable<std::vector<CameraDTO>> cameraDTOs(std::optional<std::string> hostHeader,
                                                     std::optional<DeviceRecord> device);
  asio::awaitable<StateDTO> state();

private:
  asio::awaitable<HTTPResponse> route(HTTPRequest request, DeviceRecord device);
  asio::awaitable<HTTPResponse> handlePublic(HTTPRequest request);
  HTTPResponse events(const std::optional<std::string>& since);
  HTTPResponse devices() const;
  asio::awaitable<HTTPResponse> setPushToken(const DeviceRecord& device, std::string body);
  asio::awaitable<HTTPResponse> removeDevice(std::string idText);
  asio::awaitable<HTTPResponse> history(HTTPRequestHead head, bool csv);

  Setup setup_;  // Constant after construction.
};

}  // namespace tolly
