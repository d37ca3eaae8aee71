#include "support/FakePushService.h"
#include "support/TestPaths.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace tolly::test {

std::optional<std::string> FakePushService::unavailableReason() {
  // The import check runs through the shell, so any nonzero status counts as unavailable,
  // including python3 itself being absent.
  if (std::system("/usr/bin/python3 -c 'import h2, cryptography' >/dev/null 2>&1") != 0) {
    return "/usr/bin/python3 with python3-h2 and python3-cryptography is missing "
           "(scripts/setup installs them)";
  }
  return std::nullopt;
}

FakePushService::FakePushService(const std::string& publicKeyPEM, const std::string& keyID,
                                 const std::string& teamID) {
  const auto publicKey = folder_.path() / "public.pem";
  // The key is written into this object's own folder before the child starts, and the child is
  // given only its path.
  std::ofstream(publicKey) << publicKeyPEM;
  service_ = std::make_unique<ChildProcess>(std::vector<std::string>{
      "/usr/bin/python3", tolly::test::sourcePath("tools/fake-push/fake_push.py"), "--cert-out", caFile(),
      "--public-key", publicKey.string(), "--kid", keyID, "--team", teamID});
  const auto ready = service_->readLine(std::chrono::seconds(20));
  if (!ready || ready->rfind("READY ", 0) != 0) {
    throw std::runtime_error("the stand-in push service did not get ready: " +
                             service_->errorOutput());
  }
  port_ = static_cast<std::uint16_t>(std::stoi(ready->substr(6)));
}

FakePushService::~FakePushService() {
  service_->closeInput();
  // It ends at end of input; the child's own destructor ends it otherwise.
  service_->waitForExit(std::chrono::seconds(5));
}

std::string FakePushService::caFile() const { return (folder_.path() / "service.pem").string(); }

std::vector<std::string> FakePushService::connectTo() const {
  const std::string to = ":443:127.0.0.1:" + std::to_string(port_);
  return {"api.push.apple.com" + to, "api.sandbox.push.apple.com" + to};
}

std::string FakePushService::expectOk(const std::string& command) {
  if (!service_->writeLine(command)) throw std::runtime_error("the push service is gone");
  auto line = service_->readLine(std::chrono::seconds(20));
  // Any reply other than "OK", or none within 20 seconds, throws with the command, the reply (or
  // "no answer") and the child's error output.
  if (!line || *line != "OK") {
    throw std::runtime_error("the push service did not take \"" + command +
                             "\": " + line.value_or("no answer") + " " + service_->errorOutput());
  }
  return *line;
}

void FakePushService::answer(const std::string& token, const std::string& how) {
  expectOk("ANSWER " + token + " " + how);
}

std::vector<nlohmann::json> FakePushService::requests() {
  if (!service_->writeLine("REQUESTS")) throw std::runtime_error("the push service is gone");
  std::vector<nlohmann::json> out;
  for (;;) {
    auto line = service_->readLine(std::chrono::seconds(20));
    if (!line) throw std::runtime_error("the push service stopped answering: " + service_->errorOutput());
    if (*line == "END") return out;
    if (line->rfind("REQUEST ", 0) != 0) throw std::runtime_error("unexpected line: " + *line);
    out.push_back(nlohmann::json::parse(line->substr(8)));
  }
}

}  // namespace tolly::test
