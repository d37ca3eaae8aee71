#pragma once

#include <string>

namespace tolly {

// What a listener's sound status reads.
struct EffectiveSound {
  enum class Kind { playing, off, quiet, smartUnavailable };

  Kind kind = Kind::playing;
  std::string reason;  // Only for smartUnavailable; not part of the label.

  static EffectiveSound playing() { return {}; }
  static EffectiveSound off() { return {Kind::off, {}}; }
  static EffectiveSound quiet() { return {Kind::quiet, {}}; }
  static EffectiveSound smartUnavailable(std::string why) {
    return {Kind::smartUnavailable, std::move(why)};
  }

  // "Playing", "Sound off", "Smart: quiet", "Smart unavailable".
  const char* label() const;

  friend bool operator==(const EffectiveSound&, const EffectiveSound&) = default;
};

}  // namespace tolly
