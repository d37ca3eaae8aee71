#pragma once

#include "server/relay/RelayOptions.h"
#include "server/relay/RelayReader.h"
#include "server/relay/RelaySource.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolly {

// Turns the relay options, the cameras and the paired phones into the relay
// program's whole configuration file. Pure except for write(); any thread.
// The file is regenerated from scratch on every change and never read back.
namespace RelayConfigBuilder {

// The relay user the hub itself reads and polls the API with.
inline constexpr const char* internalUser = "tollymac";

// The whole file. Readers with an empty user or a digest that is not 64
// characters long are left out; building never fails.
std::string yaml(const RelayOptions& options, std::string_view internalSecret,
                 const std::vector<RelaySource>& sources, const std::vector<RelayReader>& readers);

// "sha256:" + base64 of the bytes the hexadecimal text spells, read up to the
// first pair that is not hexadecimal.
std::string hashed(std::string_view sha256Hex);

// Writes `text` to `path` with mode 0600 (it holds camera logins), replacing
// the old file whole. Returns the reason on failure, nullopt on success.
std::optional<std::string> write(const std::filesystem::path& path, std::string_view text);

}  // namespace RelayConfigBuilder
}  // namespace tolly
