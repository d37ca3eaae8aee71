/*
 * Builds a factory whose make ignores both callbacks and returns a failure with the given reason
 * every time.
 */
#include "core/detection/SoundClassifierFactory.h"

namespace tolly {

SoundClassifierFactory SoundClassifierFactory::unavailable(std::string reason) {
  return {[reason = std::move(reason)](OnResult, OnError) -> Made {
    return SoundClassifierFailure{reason};
  }};
}

}  // namespace tolly
