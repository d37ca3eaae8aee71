#include "support/FakeNtfyServer.h"
#include "support/TestPaths.h"

#include <stdexcept>

namespace tolly::test {

FakeNtfyServer::FakeNtfyServer() {
  server_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/bin/python3", tolly::test::sourcePath("tools/fake-ntfy/fake_ntfy.py")});
  const auto ready = server_->readLine(std::chrono::seconds(20));
  if (!ready || ready->rfind("READY ", 0) != 0) {
    throw std::runtime_error("the stand-in ntfy server did not get ready: " + server_->errorOutput());
  }
  // A line such as "READY 8123" gives substr(6) = "8123"; stoi throws if the rest does not start
  // with a number.
  port_ = static_cast<std::uint16_t>(std::stoi(ready->substr(6)));
}

FakeNtfyServer::~FakeNtfyServer() {
  server_->closeInput();
  // It ends at end of input; the child's own destructor ends it otherwise.
  server_->waitForExit(std::chrono::seconds(5));
}

std::string FakeNtfyServer::url(const std::string& topic) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + topic;
}

void FakeNtfyServer::answerNext(const std::string& how) {
  if (!server_->writeLine("ANSWER " + how)) throw std::runtime_error("the ntfy server is gone");
  const auto line = server_->readLine(std::chrono::seconds(20));
  if (!line || *line != "OK") {
    throw std::runtime_error("the ntfy server did not take the answer: " + server_->errorOutput());
  }
}

std::vector<nlohmann::json> FakeNtfyServer::requests() {
  if (!server_->writeLine("REQUESTS")) throw std::runtime_error("the ntfy server is gone");
  std::vector<nlohmann::json> out;
  for (;;) {
    auto line = server_->readLine(std::chrono::seconds(20));
    if (!line) throw std::runtime_error("the ntfy server stopped answering: " + server_->errorOutput());
    if (*line == "END") return out;
    if (line->rfind("REQUEST ", 0) != 0) throw std::runtime_error("unexpected line: " + *line);
    auto request = nlohmann::json::parse(line->substr(8));
    // The body is parsed without exceptions, so a body that is not JSON stays the string the
    // server recorded and only a JSON body is replaced by its parsed value.
    auto body = nlohmann::json::parse(request["body"].get<std::string>(), nullptr, false);
    if (!body.is_discarded()) request["body"] = body;
    out.push_back(std::move(request));
  }
}

}  // namespace tolly::test
