#pragma once

#include "core/model/UUID.h"
#include "server/alerts/Alert.h"

#include <asio/awaitable.hpp>

#include <map>
#include <string>
#include <variant>
#include <vector>

namespace tolly {

// One paired phone that can be reached by push.
struct PushTarget {
  UUID deviceID;
  std::string apnsToken;  // As the phone registered it.
  bool sandbox = false;   // The token belongs to the push service's sandbox.

  friend bool operator==(const PushTarget&, const PushTarget&) = default;
};

// What became of one phone's push.
struct PushOutcome {
  enum class Kind {
    delivered,     // The push service accepted it.
    invalidToken,  // The token is dead: the phone must register again.
    failed,        // Anything else; `reason` says what.
  };
  Kind kind = Kind::delivered;
  std::string reason;  // Set only when failed.

  static PushOutcome delivered() { return {Kind::delivered, {}}; }
  static PushOutcome invalidToken() { return {Kind::invalidToken, {}}; }
  static PushOutcome failed(std::string reason) { return {Kind::failed, std::move(reason)}; }

  friend bool operator==(const PushOutcome&, const PushOutcome&) = default;
};

using PushOutcomes = std::map<UUID, PushOutcome>;

// Where alerts leave the hub: phones through a push service, or this
// computer's desktop.
class PushSender {
public:
  virtual ~PushSender() = default;
  virtual bool isConfigured() const = 0;       // Can reach phones.
  virtual std::string statusText() const = 0;  // One line for status displays.
  // Sends `alert` to `targets`; the outcome per device. A sender that does
  // not address devices returns an empty map. Never throws (but Cancelled).
  virtual asio::awaitable<PushOutcomes> send(Alert alert, std::vector<PushTarget> targets) = 0;
  // A problem the outcomes cannot tell (a desktop that did not show the
  // last alert); absent while none is known. Any thread.
  virtual std::optional<std::string> deliveryProblem() const { return std::nullopt; }
};

}  // namespace tolly
