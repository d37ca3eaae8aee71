/*
 * Starts the hostile camera tool under python3 with options taken from the chosen Answer and
 * Options, and reads its URL from the READY line. Every line read goes through readLine into
 * seen_, so seen_ grows for the object's whole life. waitFor scans forward to a prefix, and
 * linesSoFar sends "mark" and waits for "MARK". The counting methods then parse seen_, and
 * bytesSent looks in seen_ before it waits.
 */
#include "support/HostileCamera.h"
#include "support/TestKeys.h"
#include "support/TestPaths.h"

#include <algorithm>
#include <set>
#include <sstream>
#include <stdexcept>

namespace tolly::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPython = "/usr/bin/python3";
const std::string kScript = tolly::test::sourcePath("tools/hostile-camera/hostile_camera.py");

// Maps each Answer to the spelling the tool's --answer option takes: hugeBody becomes "huge-body"
// and unauthorized becomes "401".
const char* option(HostileCamera::Answer answer) {
  switch (answer) {
    case HostileCamera::Answer::silent: return "silent";
    case HostileCamera::Answer::garbage: return "garbage";
    case HostileCamera::Answer::endless: return "endless";
    case HostileCamera::Answer::hugeBody: return "huge-body";
    case HostileCamera::Answer::unauthorized: return "401";
    case HostileCamera::Answer::flood: return "flood";
    case HostileCamera::Answer::stall: return "stall";
    case HostileCamera::Answer::junk: return "junk";
    case HostileCamera::Answer::redirect: return "redirect";
  }
  // Reached only for a value outside the enumerators, which falls back to the silent camera.
  return "silent";
}

}  // namespace

HostileCamera::HostileCamera(Answer answer, Options options) {
  std::vector<std::string> command{kPython, kScript, "--answer", option(answer)};
  if (!options.at.empty()) command.insert(command.end(), {"--at", options.at});
  if (!options.location.empty()) command.insert(command.end(), {"--location", options.location});
  // The certificate folder is held in certificate_, so the PEM file lasts as long as the process
  // that reads it.
  if (options.tls) {
    certificate_ = std::make_unique<TempFolder>();
    const auto pem = certificate_->path() / "camera.pem";
    writeSelfSignedCertificate(pem);
    command.insert(command.end(), {"--tls-certificate", pem.string()});
  }
  process_ = std::make_unique<ChildProcess>(command);
  const std::string ready = waitFor("READY ", 10s);
  // The ready line is "READY " followed by the URL, so dropping its six characters leaves just the
  // URL.
  url_ = ready.substr(6);
}

HostileCamera::HostileCamera(Answer answer) : HostileCamera(answer, Options{}) {}

HostileCamera::~HostileCamera() = default;  // ~ChildProcess ends the process.

std::string HostileCamera::readLine(std::chrono::milliseconds bound, const std::string& waitingFor) {
  auto line = process_->readLine(bound);
  if (!line) {
    std::string why = process_->outputEnded() ? "hostile camera exited" : "hostile camera silent";
    why += " while waiting for \"" + waitingFor + "\"";
    const std::string errors = process_->errorOutput();
    if (!errors.empty()) why += "; its stderr:\n" + errors;
    throw std::runtime_error(why);
  }
  seen_.push_back(*line);
  return *line;
}

std::string HostileCamera::waitFor(const std::string& prefix, std::chrono::milliseconds bound) {
  // One deadline bounds the whole wait, not each line. Non-matching lines use up part of bound,
  // and once the deadline has passed std::max passes 0ms rather than a negative duration.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    std::string line = readLine(std::max(left, 0ms), prefix);
    if (line.starts_with(prefix)) return line;
  }
}

const std::vector<std::string>& HostileCamera::linesSoFar() {
  // Waiting for MARK reads into seen_ every line the tool printed before it read "mark", and
  // pop_back drops the MARK line itself. Lines from earlier calls stay, so counts cover the
  // camera's whole life.
  if (!process_->writeLine("mark")) throw std::runtime_error("hostile camera no longer reads");
  waitFor("MARK", 10s);
  seen_.pop_back();
  return seen_;
}

int HostileCamera::connections() {
  const auto& lines = linesSoFar();
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("CONNECTION ");
  }));
}

int HostileCamera::connectionsWithLogin(const std::string& agentPrefix) {
  std::set<std::string> numbers;
  std::set<std::string> agentMatches;
  for (const auto& line : linesSoFar()) {
    // "REQUEST <n> <METHOD> login [AUTHORIZATION]" or "... no-login";
    // "AGENT <n> <user agent>"
    std::istringstream words(line);
    std::string kind, number, method, login;
    if (!(words >> kind >> number)) continue;
    if (kind == "AGENT") {
      std::string agent;
      std::getline(words >> std::ws, agent);
      if (agent.starts_with(agentPrefix)) agentMatches.insert(number);
      continue;
    }
    // Only REQUEST lines whose fourth word is login count. The set keeps each connection number
    // once, so a DESCRIBE and a SETUP with login on connection 3 give 1.
    if (kind != "REQUEST" || !(words >> method >> login) || login != "login") continue;
    numbers.insert(number);
  }
  // With no prefix, AGENT lines play no part. With a prefix, a connection counts only if it has
  // both a login request and a matching AGENT line.
  if (agentPrefix.empty()) return static_cast<int>(numbers.size());
  return static_cast<int>(std::count_if(numbers.begin(), numbers.end(),
                                        [&](const std::string& n) { return agentMatches.contains(n); }));
}

std::int64_t HostileCamera::bytesSent(int n) {
  // The trailing space keeps n = 2 from matching "CLOSED 12 SENT ...". std::stoll then reads 4096
  // from "CLOSED 2 SENT 4096".
  const std::string closed = "CLOSED " + std::to_string(n) + " SENT ";
  for (const auto& line : seen_) {
    if (line.starts_with(closed)) return std::stoll(line.substr(closed.size()));
  }
  // The line has not been seen yet, so this waits up to the default 30 seconds for it.
  return std::stoll(waitFor(closed).substr(closed.size()));
}

}  // namespace tolly::test
