/*
 * Answers the two pairing requests. start() asks PairingManager to open a code window, treating a
 * loopback caller as the menu and any other as a phone, and turns its refusals into 429 answers.
 * confirm() checks the JSON and the push token, spends one code guess, then makes a random token
 * and device record, stores the record with only the token's hash through the Store on the
 * blocking executor, and hands the token back once. Each refusal and wrong guess is logged with
 * the caller's address in printable form.
 */
#include "server/pairing/PairingEndpoints.h"

#include "core/diagnostics/Log.h"
#include "core/model/Base64.h"
#include "core/model/PrintableText.h"
#include "server/alerts/APNsPushSender.h"
#include "server/api/PairDTO.h"
#include "server/api/TollyAPI.h"
#include "server/pairing/PairingManager.h"
#include "server/storage/SecureHash.h"
#include "server/storage/Store.h"

#include <asio/co_spawn.hpp>
#include <asio/ip/address.hpp>
#include <asio/use_awaitable.hpp>

#include <cmath>

namespace tolly {
namespace {

const Logger& pairingLog() {
  static const Logger log("com.quarnel.tollymac", "pairing");
  return log;
}

constexpr const char* kNoPairing = "No pairing in progress. Start pairing again.";

bool isLoopback(const std::string& peer) {
  // A peer that does not parse as an address is not loopback, so it is treated as a phone.
  std::error_code ec;
  const auto address = asio::ip::make_address(peer, ec);
  return !ec && address.is_loopback();
}

}  // namespace

PairingEndpoints::PairingEndpoints(Setup setup) : setup_(std::move(setup)) {
  // confirm() answers with this name when no registered name is known, so it is never empty.
  if (setup_.serverName.empty()) setup_.serverName = "Tolly Mac";
}

HTTPResponse PairingEndpoints::start(const std::string& peer) {
  PairingManager::StartResult result;
  // An exception from PairingManager while making the code becomes a logged 503.
  try {
    result = setup_.pairing.start(isLoopback(peer) ? PairingManager::Caller::menu : PairingManager::Caller::phone);
  } catch (const std::exception& e) {
    pairingLog().error(std::string("no pairing code could be made: ") + e.what());
    return HTTPResponse::error(503, "Could not start pairing");
  }
  if (const auto* refusal = std::get_if<PairingManager::Refusal>(&result)) {
    // The start-rate limit answers 429 without Retry-After; the other refusal is the lockout after
    // wrong codes, which carries its time left.
    if (refusal->reason == PairingManager::Refusal::Reason::rateLimited) {
      pairingLog().notice("pairing start refused, too many starts, from " + printable(peer));
      return HTTPResponse::error(429, "Too many pairing attempts. Wait a minute.");
    }
    // Minutes rounded up for the message: 61 s gives (61 + 59) / 60 = 2 "minutes.", 60 s gives 1
    // "minute."; Retry-After keeps the exact seconds.
    const int minutes = (refusal->retryAfterSeconds + 59) / 60;
    pairingLog().notice("pairing start refused after wrong codes, " +
                        std::to_string(refusal->retryAfterSeconds) + " s left, from " + printable(peer));
    HTTPResponse response = HTTPResponse::error(
        429, "Too many wrong codes. Try again in " + std::to_string(minutes) +
                 (minutes == 1 ? " minute." : " minutes."));
    response.headers.emplace_back("Retry-After", std::to_string(refusal->retryAfterSeconds));
    return response;
  }
  // Not a refusal, so the result holds the window; its seconds left are rounded up, 119.2 giving
  // 120.
  const auto& window = std::get<PairingManager::Window>(result);
  pairingLog().info("pairing started from " + printable(peer));
  return HTTPResponse::json(PairStartDTO{
      static_cast<int>(std::ceil(window.expiresAt - setup_.clock.now())),
      setup_.headless ? kCodeInOutput : kCodeInMenuBar});
}

asio::awaitable<HTTPResponse> PairingEndpoints::confirm(HTTPRequest request) {
  const auto dto = TollyAPI::decode<PairConfirmDTO>(request.body);
  if (!dto) co_return HTTPResponse::error(400, "Bad JSON");
  // Before the code is tried, so a typo in the push token costs no guess.
  const bool hasPushToken = dto->apnsToken && !dto->apnsToken->empty();
  if (hasPushToken && !APNsPushSender::isPlausibleToken(*dto->apnsToken)) {
    co_return HTTPResponse::error(400, "Bad APNs token");
  }
  const std::string peer = printable(request.peer);
  // Each call spends one guess; only ok reaches the code below.
  switch (setup_.pairing.confirm(dto->code)) {
    // When current() is empty after this guess, the log adds that the window is closed.
    case PairingManager::ConfirmResult::wrongCode:
      // The address of every wrong guess is kept, so a guessing neighbour
      // shows up in the log.
      pairingLog().notice("wrong pairing code from " + peer +
                          (setup_.pairing.current() ? "" : "; the window is closed"));
      co_return HTTPResponse::error(403, "Wrong code");
    case PairingManager::ConfirmResult::noWindow:
      pairingLog().notice("pairing code without a window from " + peer);
      co_return HTTPResponse::error(403, kNoPairing);
    case PairingManager::ConfirmResult::ok:
      break;
  }

  std::string token;
  DeviceRecord device;
  try {
    // Made before anything is stored: if either random value fails, nothing is saved and the
    // answer is 503.
    token = makeToken();
    device.id = UUID::random();
  } catch (const std::exception& e) {
    pairingLog().error(std::string("no token could be made: ") + e.what());
    co_return HTTPResponse::error(503, "Could not save");
  }
  device.name = PairingManager::sanitizeDeviceName(dto->deviceName);
  // Only the SHA-256 of the token is stored; the token itself is sent once, in the answer below.
  device.tokenHash = SecureHash::sha256Hex(token);
  if (hasPushToken) device.apnsToken = dto->apnsToken;
  // An absent sandbox flag counts as false.
  device.apnsSandbox = dto->apnsSandbox.value_or(false);
  device.pairedAt = setup_.wallNow();

  // The file write blocks: off the event loop.
  auto add = asio::co_spawn(
      setup_.blocking,
      [&store = setup_.store, device]() -> asio::awaitable<bool> { co_return !store.addDevice(device).failed(); },
      asio::use_awaitable);
  // The lambda copies device and holds the Store by reference; the result is true only when
  // addDevice() did not fail.
  const bool saved = co_await std::move(add);
  // A token for a record that is not on disk would stop working at the next
  // start: the phone must not believe it is paired.
  if (!saved) co_return HTTPResponse::error(503, "Could not save");
  pairingLog().info("Paired device " + device.id.string() + " from " + peer);
  // The registered name is preferred, as it may differ from the configured one after a collision;
  // an absent function or empty name falls back to serverName.
  std::string serverName = setup_.registeredName ? setup_.registeredName() : std::string();
  if (serverName.empty()) serverName = setup_.serverName;
  co_return HTTPResponse::json(PairResultDTO{device.id, token, serverName});
}

// 32 random bytes, written in URL-safe Base64.
std::string PairingEndpoints::makeToken() { return base64UrlEncode(SecureHash::randomBytes(32)); }

}  // namespace tolly
