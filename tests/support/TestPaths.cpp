/*
 * Returns the values of macros fixed at build configuration; `TOLLY_SOURCE_DIR "/"` relies on that
 * macro being a string literal joined at compile time.
 */
#include "support/TestPaths.h"

namespace tolly::test {

std::string sourcePath(std::string_view relative) {
  std::string path = TOLLY_SOURCE_DIR "/";
  path += relative;
  return path;
}
std::string buildDir() { return TOLLY_BUILD_DIR; }
std::string cmakeProgram() { return TOLLY_CMAKE; }
std::string tollymacProgram() { return TOLLYMAC_PATH; }
std::string relayProgram() { return TOLLY_RELAY_PATH; }
bool hubHasItsOwnFFmpeg() { return TOLLY_HUB_OWN_FFMPEG; }

}  // namespace tolly::test
