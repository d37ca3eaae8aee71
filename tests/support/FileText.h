#pragma once

#include "core/model/WholeFile.h"

#include <filesystem>
#include <string>

namespace tolly::test {

// The whole file as text; empty when it cannot be read.
inline std::string fileText(const std::filesystem::path& path) {
  return WholeFile::readIfPossible(path).value_or(std::string());
}

}  // namespace tolly::test
