#pragma once

#include <string>

namespace tolly::test {

// The sound model and the recordings the tests use; both are in the
// repository, so a missing one is a failure, never a reason to skip.
inline std::string testDataPath(const std::string& relative) {
  return std::string(TOLLY_SOURCE_DIR "/tests/data/") + relative;
}
inline std::string yamnetModelPath() { return TOLLY_SOURCE_DIR "/models/yamnet.tflite"; }
inline std::string yamnetClassMapPath() { return TOLLY_SOURCE_DIR "/models/yamnet_class_map.csv"; }


}  // namespace tolly::test
