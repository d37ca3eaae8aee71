#pragma once

#include "core/model/UUID.h"

#include <cstdint>
#include <string>

namespace tolly {

// The names under which the relay serves a camera, and the URL a reader opens.
namespace RelayPaths {

std::string main(const UUID& id);  // Lower-case UUID with hyphens.
std::string sub(const UUID& id);   // main(id) + "-sub".
// "rtsp://host:port/path"; an IPv6 literal host is put between brackets.
std::string url(const std::string& host, std::uint16_t port, const std::string& path);

}  // namespace RelayPaths
}  // namespace tolly
