#pragma once

#include "core/model/TollyClock.h"

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tolly {

// The pairing code window: a 6-digit code that lives `ttl` seconds, ends
// after `maxFailures` wrong guesses, and may be opened at most
// `maxStartsPerMinute` times within any 60 s. Phones guessing wrong are held
// back further: wrong codes are counted since the last correct one, across
// windows (an expired window's guesses too), and every `maxFailures`-th one
// closes the window and refuses starts from phones for 1 minute, then 2, 4,
// 8 ... up to 60 minutes; a correct code ends the count and the lockout.
// Someone at the computer (the menu, or a request from the hub's own
// machine: Caller::menu) may always open a window.
//
// One per server. Every member may be called from any thread; one lock
// guards the state, and onChange runs after it is released, on the calling
// thread. Time comes from `clock`, which must outlive this object.
class PairingManager {
public:
  struct Window {
    std::string code;
    double expiresAt = 0;  // Clock seconds.
    int failures = 0;
    friend bool operator==(const Window&, const Window&) = default;
  };
  // Why no window was opened.
  struct Refusal {
    enum class Reason { rateLimited, lockedOut };
    Reason reason = Reason::rateLimited;
    int retryAfterSeconds = 0;  // For lockedOut: whole seconds left.
    friend bool operator==(const Refusal&, const Refusal&) = default;
  };
  using StartResult = std::variant<Window, Refusal>;
  enum class ConfirmResult { ok, wrongCode, noWindow };
  enum class Caller { menu, phone };

  static constexpr double kLockoutBase = 60;   // Seconds after the first closed window.
  static constexpr double kLockoutMax = 3600;  // The longest lockout.

  // `makeCode` defaults to randomCode. The server uses 120 s, 5 and 10.
  PairingManager(TollyClock& clock, double ttl = 120, int maxFailures = 5, int maxStartsPerMinute = 10,
                 std::function<std::string()> makeCode = {});
  PairingManager(const PairingManager&) = delete;
  PairingManager& operator=(const PairingManager&) = delete;

  // The open window unchanged (no start counted), or a new one. Throws
  // std::runtime_error when no secure random code can be made.
  StartResult start(Caller caller);
  // `code` is trimmed of spaces and tabs; a code that is not 6 characters
  // long counts as a wrong guess.
  ConfirmResult confirm(const std::string& code);
  struct Current {
    std::string code;
    int secondsLeft = 0;
  };
  // The open window's code and its whole seconds left, rounded up.
  std::optional<Current> current() const;
  void cancel();
  // Called whenever this object opens or closes a window. Set before use.
  void setOnChange(std::function<void()> onChange);

  // Six decimal digits, uniform, from the cryptographic random source;
  // throws std::runtime_error when that source fails.
  static std::string randomCode();
  // A name fit to show: the camera names' rule (UserText::cleanName) without
  // < > " &, at most 40 characters (320 bytes); "An iPhone" when no visible
  // character is left.
  static std::string sanitizeDeviceName(const std::optional<std::string>& name);

private:
  void notify();

  // Constant after construction.
  TollyClock& clock_;
  const double ttl_;
  const int maxFailures_;
  const int maxStartsPerMinute_;
  const std::function<std::string()> makeCode_;

  mutable std::mutex lock_;  // Guards the fields below.
  std::optional<Window> window_;
  std::vector<double> starts_;  // Clock times of the windows opened within the last 60 s.
  int wrongCodes_ = 0;          // Wrong codes since the last success, over all windows.
  int lockouts_ = 0;            // Lockouts since the last success.
  double lockedUntil_ = 0;      // Clock seconds; phones may start from then on.
  std::function<void()> onChange_;
};

}  // namespace tolly
