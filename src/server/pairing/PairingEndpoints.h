#pragma once

#include "core/model/TollyClock.h"
#include "core/model/WallClock.h"
#include "server/http/HTTPRequest.h"
#include "server/http/HTTPResponse.h"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <functional>
#include <string>

namespace tolly {

class PairingManager;
class Store;

// The two requests a phone pairs with: POST /v1/pair/start opens (or shows
// again) the code window, POST /v1/pair/confirm trades the code for a device
// record and a bearer token. Only the token's hash is stored; the token is
// in the one answer and nowhere else.
//
// Every reference must outlive this object. Any thread; store writes run on
// `blocking`.
class PairingEndpoints {
public:
  struct Setup {
    PairingManager& pairing;
    Store& store;
    TollyClock& clock;
    WallClock wallNow;
    asio::any_io_executor blocking;
    std::string serverName;  // Told to the phone; "Tolly Mac" when empty.
    // No menu bar shows the code: the hub prints it (its output, the journal).
    bool headless = false;
    // The DNS-SD name actually registered (another after a collision), told
    // to the phone in place of serverName when it returns one. Any thread.
    std::function<std::string()> registeredName = {};
  };

  static constexpr const char* kCodeInMenuBar = "Type the 6 digit code shown in the Tolly Mac menu bar.";
  static constexpr const char* kCodeInOutput =
      "Type the 6 digit code the Tolly Mac hub prints in its output and journal.";

  explicit PairingEndpoints(Setup setup);

  // A start from the hub's own machine (a loopback peer) counts as someone
  // at the computer: no lockout after wrong codes, so a headless hub can
  // pair even while a neighbour guesses.
  HTTPResponse start(const std::string& peer);
  asio::awaitable<HTTPResponse> confirm(HTTPRequest request);

  // 32 secure random bytes in URL-safe Base64 without padding: 43 characters.
  static std::string makeToken();

private:
  Setup setup_;
};

}  // namespace tolly
