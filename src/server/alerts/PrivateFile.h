#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tolly {

// Why a file that holds a secret must not be trusted as it is: others can
// read it, or it belongs to another user. The text says how to fix it and
// never quotes the file. Absent when only its owner, this user, can read it.
std::optional<std::string> privateFileProblem(const std::filesystem::path& file);

}  // namespace tolly
