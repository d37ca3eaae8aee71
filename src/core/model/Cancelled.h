#pragma once

#include <stdexcept>

namespace tolly {

// Thrown by an awaited operation (a clock sleep, an event wait) when the task
// awaiting it is cancelled. Tasks let it propagate; callers that treat a
// cancelled wait as "carry on" catch it explicitly.
class Cancelled : public std::runtime_error {
public:
  Cancelled() : std::runtime_error("cancelled") {}
};

}  // namespace tolly
