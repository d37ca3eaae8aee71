#pragma once

#include <string>
#include "support/TestPaths.h"

namespace tolly::test {

// The sound model and the recordings the tests use; both are in the
// repository, so a missing one is a failure, never a reason to skip.
inline std::string testDataPath(const std::string& relative) {
  return std::string(tolly::test::sourcePath("tests/data/")) + relative;
}
inline std::string yamnetModelPath() { return tolly::test::sourcePath("models/yamnet.tflite"); }
inline std::string yamnetClassMapPath() { return tolly::test::sourcePath("models/yamnet_class_map.csv"); }


}  // namespace tolly::test
