/*
 * Launches the headless hub as a child on loopback with test-owned data, relay ports and an
 * isolated environment, and returns it with its startup lines. hubBase turns the first of those
 * lines into the hub's HTTP address, and pairPhone runs the two-step pairing through a phone
 * client while reading the code the hub prints.
 */
#include "support/HeadlessHub.h"

#include "support/FreePort.h"
#include "support/TestPaths.h"

#include <nlohmann/json.hpp>

namespace tolly::test {

std::unique_ptr<ChildProcess> startHeadlessHub(const TempFolder& tmp, const std::filesystem::path& data,
                                               std::uint16_t rtspPort, std::vector<std::string>& lines,
                                               const std::vector<std::string>& more) {
  // "--port 0" leaves the HTTP port to the hub, which reports it in its first line; the relay API
  // port is one that was free a moment ago.
  std::vector<std::string> command{tollymacProgram(), "--headless", "--port", "0", "--bind", "127.0.0.1",
                                   "--no-bonjour", "--data-dir", data.string(), "--relay-port",
                                   std::to_string(rtspPort), "--relay-api-port", std::to_string(freeLoopbackPort()),
                                   "--mediamtx", relayProgram()};
  command.insert(command.end(), more.begin(), more.end());
  // The session bus address points at a path in the temp folder that nothing creates, and the
  // system bus address and model variable are set empty.
  auto hub = std::make_unique<ChildProcess>(
      command, std::vector<std::string>{"HOME=" + tmp.path().string(),
                                        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (tmp.path() / "none").string(),
                                        "DBUS_SYSTEM_BUS_ADDRESS=", "TOLLY_YAMNET_MODEL="});
  lines = hub->readUntil("Relay: ", true);
  return hub;
}

std::string hubBase(const std::vector<std::string>& lines) {
  const std::string listening = "listening on port ";
  if (lines.empty()) return {};
  const auto at = lines.front().find(listening);
  if (at == std::string::npos) return {};
  return "http://127.0.0.1:" + lines.front().substr(at + listening.size());
}

std::optional<PairedPhone> pairPhone(ChildProcess& hub, const PhoneClient& phone, const std::string& name) {
  using nlohmann::json;
  if (phone.send("POST", "/v1/pair/start").status != 200) return std::nullopt;
  const std::string shownAs = "Pairing code: ";
  // The code is the text after "Pairing code: " on the last line read, e.g. "Pairing code: 123456"
  // gives "123456".
  const auto shown = hub.readUntil(shownAs, true);
  if (shown.empty()) return std::nullopt;
  const auto paired = phone.send("POST", "/v1/pair/confirm",
                                 json{{"code", shown.back().substr(shownAs.size())}, {"deviceName", name}}.dump());
  if (paired.status != 200) return std::nullopt;
  const json reply = json::parse(paired.body, nullptr, /*allow_exceptions=*/false);
  // Every failing step returns nullopt instead of throwing, including a reply that is not JSON or
  // lacks either string.
  if (!reply.is_object() || !reply["deviceId"].is_string() || !reply["token"].is_string()) return std::nullopt;
  return PairedPhone{reply["deviceId"], reply["token"]};
}

}  // namespace tolly::test
