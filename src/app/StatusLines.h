#pragma once

#include "server/api/HealthDTO.h"
#include "server/relay/RelayStatus.h"

#include <cstdint>
#include <string>

namespace tolly {

// The headless face's status lines, exactly as printed.
namespace statusLines {

std::string listening(std::uint16_t port);
std::string relay(const RelayStatus& status);
std::string bonjour(bool advertised);
std::string health(const HealthDTO& health);

}  // namespace statusLines

// Writes whole lines to standard output; lines from several threads never
// interleave, and each is flushed at once.
void printLine(const std::string& line);

}  // namespace tolly
