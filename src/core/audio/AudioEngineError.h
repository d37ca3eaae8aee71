#pragma once

#include <stdexcept>
#include <string>

namespace tolly {

// An audio engine could not start; what() is the engine's own description,
// shown to the user after "Audio could not start: ".
class AudioEngineError : public std::runtime_error {
public:
  explicit AudioEngineError(const std::string& description) : std::runtime_error(description) {}
};

}  // namespace tolly
