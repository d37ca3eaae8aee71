#pragma once

#include <filesystem>
#include <string>

namespace tolly::test {

// Paths of the shared model and recordings (outside the repository).
inline std::string sharedPath(const std::string& relative) {
  return std::string(TOLLY_SHARED_DIR) + "/" + relative;
}
inline std::string yamnetModelPath() { return sharedPath("models/yamnet.tflite"); }
inline bool haveYamnetModel() { return std::filesystem::exists(yamnetModelPath()); }

}  // namespace tolly::test
