#pragma once

#include <string>

namespace tolly {

// Whether live listening can be heard. `interrupted` is part of the type but
// never reported on Linux.
struct OutputHealth {
  enum class Kind { running, stopped, failed, interrupted };

  Kind kind = Kind::stopped;
  std::string message;  // For failed and interrupted: the user-facing reason.

  static OutputHealth running() { return {Kind::running, {}}; }
  static OutputHealth stopped() { return {Kind::stopped, {}}; }
  static OutputHealth failed(std::string why) { return {Kind::failed, std::move(why)}; }
  static OutputHealth interrupted(std::string why) { return {Kind::interrupted, std::move(why)}; }

  friend bool operator==(const OutputHealth&, const OutputHealth&) = default;
};

// "running", "stopped", "failed(<message>)", "interrupted(<message>)".
std::string describe(const OutputHealth& health);

}  // namespace tolly
