#pragma once

namespace tolly {

// The one doubling wait of the hub: a camera's reconnect (with a random
// share on top, and a fixed long wait after a rejected login), the relay's
// restart, MQTT's reconnect and the pairing lockout all read their waits
// here. A plain value; any thread.
struct Backoff {
  double initial = 2;
  double maximum = 60;
  double jitterFraction = 0.2;
  double needsLoginDelay = 60;

  // 0 for no failures; else min(initial * 2^(n-1), maximum) plus up to
  // jitterFraction of it, scaled by `unit` in 0...1.
  double delay(int failures, double unit) const;
  // The same without the random share.
  double baseDelay(int failures) const;

  friend bool operator==(const Backoff&, const Backoff&) = default;
};

}  // namespace tolly
