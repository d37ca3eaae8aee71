#pragma once

#include <string>
#include <string_view>

namespace tolly::test {

// Absolute paths of this checkout and its build, fixed when the build is
// configured. They live in one source file, so a checkout elsewhere recompiles
// that file only and every other test object comes from the compiler cache.
std::string sourcePath(std::string_view relative);
std::string buildDir();
std::string cmakeProgram();
std::string tollymacProgram();
std::string relayProgram();
// Whether tollymacProgram() links its own static FFmpeg (TOLLY_LEAN_FFMPEG).
bool hubHasItsOwnFFmpeg();

}  // namespace tolly::test
