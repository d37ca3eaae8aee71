#pragma once

namespace tolly {

// Exponential back-off with a random share on top, and a fixed long wait
// after a rejected login.
struct Backoff {
  double initial = 2;
  double maximum = 60;
  double jitterFraction = 0.2;
  double needsLoginDelay = 60;

  // 0 for no failures; else min(initial * 2^(n-1), maximum) plus up to
  // jitterFraction of it, scaled by `unit` in 0...1.
  double delay(int failures, double unit) const;
  double baseDelay(int failures) const;

  friend bool operator==(const Backoff&, const Backoff&) = default;
};

}  // namespace tolly
