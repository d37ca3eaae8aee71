/*
 * Turns the command line into LaunchOptions in one pass from left to right. Flags set their field
 * at once. Options that take a value consume the next argument and read it with parsePort or
 * expandTilde. Anything else is passed over. A repeated option overwrites the earlier value, and a
 * value that fails to parse leaves the field as it was.
 */
#include "app/LaunchOptions.h"

namespace tolly {


std::optional<std::uint16_t> parsePort(const std::string& text) {
  std::string_view digits = text;
  bool negative = false;
  // The sign is removed before the digits are read. A "-" is accepted only when the number turns
  // out to be zero, so "-0" gives 0 while "-5" gives nothing.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  unsigned long value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    // Checking after every digit stops the value from growing on long input: "70000" is rejected
    // at its fifth digit.
    if (value > 65535) return std::nullopt;
  }
  if (negative && value != 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::filesystem::path expandTilde(const std::string& text, const std::filesystem::path& home) {
  if (text == "~") return home;
  // rfind at position 0 is a prefix test, so "~user/x" and "a/~/b" are returned unchanged.
  if (text.rfind("~/", 0) == 0) return home / text.substr(2);
  return text;
}

LaunchOptions::LaunchOptions(const std::vector<std::string>& arguments,
                             const std::filesystem::path& home) {
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& arg = arguments[i];
    if (arg == "--headless") {
      headless = true;
      continue;
    }
    if (arg == "--move-secrets-to-keyring") {
      moveSecretsToKeyring = true;
      continue;
    }
    if (arg == "--no-bonjour") {
      bonjour = false;
      continue;
    }
    if (arg == "--no-relay") {
      relay.enabled = false;
      continue;
    }
    const bool takesValue = arg == "--port" || arg == "--relay-port" || arg == "--relay-api-port" ||
                            arg == "--mediamtx" || arg == "--data-dir" || arg == "--model" ||
                            arg == "--bind";
    if (!takesValue) continue;
    // Missing value example: with "--port" as the last argument the loop ends here, and the port
    // keeps its default.
    if (i + 1 >= arguments.size()) break;  // Missing value: scanning ends.
    const std::string& value = arguments[++i];
    if (arg == "--port") {
      // Port 0 is accepted here, while the two relay ports below keep their defaults when given 0.
      if (auto p = parsePort(value)) port = *p;
    } else if (arg == "--relay-port") {
      if (auto p = parsePort(value); p && *p != 0) relay.rtspPort = *p;
    } else if (arg == "--relay-api-port") {
      if (auto p = parsePort(value); p && *p != 0) relay.apiPort = *p;
    } else if (arg == "--mediamtx") {
      relay.binary = expandTilde(value, home);
    } else if (arg == "--data-dir") {
      dataDir = expandTilde(value, home);
    } else if (arg == "--model") {
      model = expandTilde(value, home);
    } else if (arg == "--bind") {
      bindAddress = value;
    }
  }
}

}  // namespace tolly
