#pragma once

#include "core/model/WallClock.h"
#include "server/alerts/APNsConfig.h"
#include "server/alerts/HTTPTransport.h"
#include "server/alerts/ProviderToken.h"
#include "server/alerts/PushSender.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tolly {

// Sends alerts to the paired phones through the Apple Push Notification
// service: one HTTP/2 request per phone, all phones at once, authenticated
// by a provider token signed with the operator's key. Each answer becomes
// the phone's PushOutcome.
//
// send() may run while another send() is in flight, on any executor; the
// sender must outlive every send. The key and configuration never change.
class APNsPushSender final : public PushSender {
public:
  // Why the sender cannot be built; what() is the text shown to people and
  // names the key's path as configured, never the key.
  class LoadError : public std::runtime_error {
  public:
    enum class Kind { keyUnreadable, keyInvalid };
    static LoadError keyUnreadable(const std::string& keyPath);
    static LoadError keyInvalid();
    Kind kind() const { return kind_; }

  private:
    LoadError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
    Kind kind_;
  };

  struct Options {
    std::string productionURL = "https://api.push.apple.com";
    std::string sandboxURL = "https://api.sandbox.push.apple.com";
    double timeLimit = 15;  // Seconds per request.
    WallClock now = systemWallNow;  // For the provider token's issue time.
  };

  // Reads the key file named by the configuration (a leading "~" is the
  // home folder). Throws LoadError.
  APNsPushSender(APNsConfig config, std::unique_ptr<HTTPTransport> transport, Options options);
  // The same with the key's PEM text given. Throws LoadError (keyInvalid).
  APNsPushSender(APNsConfig config, std::string_view pem, std::unique_ptr<HTTPTransport> transport,
                 Options options);

  bool isConfigured() const override { return true; }
  std::string statusText() const override;  // "Push on (APNs key KEYID)".
  // Phones whose token cannot be one get invalidToken without a request.
  asio::awaitable<PushOutcomes> send(Alert alert, std::vector<PushTarget> targets) override;

  // 16 to 200 hexadecimal digits, either case.
  static bool isPlausibleToken(std::string_view token);
  // The notification's JSON, keys sorted so the bytes are stable.
  static std::string payload(const Alert& alert);
  // What an answer means for the phone: 200 delivered; 410 and dead-token
  // reasons invalidToken; anything else failed with the service's reason,
  // or "HTTP <status>" without one.
  static PushOutcome outcome(int status, std::string_view body);

  // The provider token to send now.
  std::string jwt() { return token_.current(); }
  // The request for one phone, authenticated by `bearer`.
  HTTPTransport::Request request(const Alert& alert, const PushTarget& target,
                                 const std::string& bearer) const;

private:
  asio::awaitable<PushOutcome> pushOne(Alert alert, PushTarget target);

  // Constant after construction.
  const APNsConfig config_;
  const Options options_;
  const std::unique_ptr<HTTPTransport> transport_;
  ProviderToken token_;  // Locks itself.
};

}  // namespace tolly
