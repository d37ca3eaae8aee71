#pragma once

// The hub run as a program in end-to-end tests: started headless on a data
// folder with the bundled relay on free loopback ports, its API found from
// the line it prints, and phones paired with the code it prints.

#include "support/ChildProcess.h"
#include "support/PhoneClient.h"
#include "support/TempFolder.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolly::test {

// `tollymac --headless` on `data`, bound to 127.0.0.1, relay RTSP on
// `rtspPort`, plus `more` options; HOME is `tmp`, no session bus, no sound
// model. Returns once it printed its relay line: `lines` holds every line
// up to it (empty when it never came; the hub's stderr says why).
std::unique_ptr<ChildProcess> startHeadlessHub(const TempFolder& tmp, const std::filesystem::path& data,
                                               std::uint16_t rtspPort, std::vector<std::string>& lines,
                                               const std::vector<std::string>& more = {});

// "http://127.0.0.1:<port>" of the API, from the hub's first line.
std::string hubBase(const std::vector<std::string>& lines);

struct PairedPhone {
  std::string deviceId;
  std::string token;
};

// Pairs `phone` as `name` with the code the hub prints; absent on failure.
std::optional<PairedPhone> pairPhone(ChildProcess& hub, const PhoneClient& phone, const std::string& name);

}  // namespace tolly::test
