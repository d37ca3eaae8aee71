#include "server/pairing/PairingManager.h"

#include "core/media/Backoff.h"
#include "server/api/UserText.h"
#include "server/storage/SecureHash.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace tolly {

PairingManager::PairingManager(TollyClock& clock, double ttl, int maxFailures, int maxStartsPerMinute,
                               std::function<std::string()> makeCode)
    : clock_(clock),
      ttl_(ttl),
      maxFailures_(maxFailures),
      maxStartsPerMinute_(maxStartsPerMinute),
      makeCode_(makeCode ? std::move(makeCode) : std::function<std::string()>(randomCode)) {}

void PairingManager::setOnChange(std::function<void()> onChange) {
  std::lock_guard lock(lock_);
  onChange_ = std::move(onChange);
}

void PairingManager::notify() {
  std::function<void()> onChange;
  {
    std::lock_guard lock(lock_);
    onChange = onChange_;
  }
  if (onChange) onChange();
}

PairingManager::StartResult PairingManager::start(Caller caller) {
  Window opened;
  {
    std::lock_guard lock(lock_);
    const double now = clock_.now();
    // A phone retrying its start must not change the code on the screen.
    // During a lockout too: a window opened at the computer is there to be
    // used by the phone that asks (its guesses are counted all the same).
    if (window_ && now < window_->expiresAt) return *window_;
    if (caller == Caller::phone && now < lockedUntil_) {
      return Refusal{Refusal::Reason::lockedOut, static_cast<int>(std::ceil(lockedUntil_ - now))};
    }
    std::erase_if(starts_, [now](double t) { return now - t >= 60; });
    if (static_cast<int>(starts_.size()) >= maxStartsPerMinute_) return Refusal{};
    opened = Window{makeCode_(), now + ttl_, 0};
    starts_.push_back(now);
    window_ = opened;
  }
  notify();
  return opened;
}

PairingManager::ConfirmResult PairingManager::confirm(const std::string& code) {
  const auto first = code.find_first_not_of(" \t");
  const std::string trimmed =
      first == std::string::npos ? std::string() : code.substr(first, code.find_last_not_of(" \t") - first + 1);
  ConfirmResult result = ConfirmResult::ok;
  {
    std::lock_guard lock(lock_);
    const double now = clock_.now();
    if (!window_ || now >= window_->expiresAt) {
      window_.reset();
      return ConfirmResult::noWindow;
    }
    if (trimmed.size() == 6 && SecureHash::constantTimeEqual(trimmed, window_->code)) {
      window_.reset();
      wrongCodes_ = 0;
      lockouts_ = 0;
      lockedUntil_ = 0;
    } else {
      ++window_->failures;
      // Counted across windows: four guesses per window and letting it
      // expire must cost as much as five in one.
      if (++wrongCodes_ % maxFailures_ != 0) return ConfirmResult::wrongCode;
      result = ConfirmResult::wrongCode;
      window_.reset();
      // Each lockout doubles the time phones must wait.
      const double wait = Backoff{.initial = kLockoutBase, .maximum = kLockoutMax}.baseDelay(lockouts_ + 1);
      ++lockouts_;
      lockedUntil_ = now + wait;
    }
  }
  notify();
  return result;
}

std::optional<PairingManager::Current> PairingManager::current() const {
  std::lock_guard lock(lock_);
  const double now = clock_.now();
  if (!window_ || now >= window_->expiresAt) return std::nullopt;
  return Current{window_->code, static_cast<int>(std::ceil(window_->expiresAt - now))};
}

void PairingManager::cancel() {
  {
    std::lock_guard lock(lock_);
    window_.reset();
  }
  notify();
}

std::string PairingManager::randomCode() {
  for (;;) {
    const auto bytes = SecureHash::randomBytes(4);
    const std::uint32_t value = std::uint32_t(bytes[0]) | std::uint32_t(bytes[1]) << 8 |
                                std::uint32_t(bytes[2]) << 16 | std::uint32_t(bytes[3]) << 24;
    // 4294000000 is a multiple of 1000000: rejecting above it keeps every
    // code equally likely.
    if (value > 4293999999u) continue;
    char text[8];
    std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(value % 1000000));
    return text;
  }
}

std::string PairingManager::sanitizeDeviceName(const std::optional<std::string>& name) {
  if (!name) return "";
  std::string clean = UserText::cleanName(*name, 40, U"<>\"&");
  return clean.empty() ? "An iPhone" : clean;
}

}  // namespace tolly
