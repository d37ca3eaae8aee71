/*
 * Reads and checks the ntfy settings. fromURL() splits a topic URL into server and topic,
 * rejecting anything beyond scheme, host and path. load() reads the JSON file, validates "url"
 * through fromURL(), and accepts an optional token only when it is non-empty text without control
 * characters and the file passes privateFileProblem().
 */
#include "server/alerts/NtfyConfig.h"

#include "core/model/WholeFile.h"
#include "server/alerts/PrivateFile.h"

#include <nlohmann/json.hpp>

#include <cctype>

namespace tolly {
namespace {

// ntfy's own rule for topic names.
bool isTopicName(const std::string& name) {
  // A topic has 1 to 64 characters, each a letter, a digit, '-' or '_'.
  if (name.empty() || name.size() > 64) return false;
  for (const char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  }
  return true;
}

bool isHostPart(const std::string& host) {
  // A leading ':' would be a port with no host; the brackets allow an IPv6 literal.
  if (host.empty() || host.front() == ':') return false;
  for (const char c : host) {
    const auto u = static_cast<unsigned char>(c);
    if (!std::isalnum(u) && c != '.' && c != '-' && c != ':' && c != '[' && c != ']') return false;
  }
  return true;
}

// A token goes into a request header: a line break in it would start a
// header of its own.
bool hasControlCharacters(const std::string& text) {
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return true;
  }
  return false;
}

bool startsWithNoCase(const std::string& text, const std::string& prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    // Only the text is folded to lower case, so the prefix must be given in lower case.
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<NtfyConfig> NtfyConfig::fromURL(const std::string& url) {
  // Schemes are case-insensitive: "HTTP://" is "http://".
  std::string scheme;
  if (startsWithNoCase(url, "https://")) scheme = "https://";
  else if (startsWithNoCase(url, "http://")) scheme = "http://";
  else return std::nullopt;
  const std::size_t afterScheme = scheme.size();
  std::string rest = url.substr(afterScheme);
  while (!rest.empty() && rest.back() == '/') rest.pop_back();
  const auto slash = rest.find('/');
  if (slash == std::string::npos) return std::nullopt;
  if (!isHostPart(rest.substr(0, slash))) return std::nullopt;
  const auto last = rest.rfind('/');
  NtfyConfig config;
  config.server = scheme + rest.substr(0, last);
  config.topic = rest.substr(last + 1);
  if (!isTopicName(config.topic)) return std::nullopt;
  // The topic is already restricted by isTopicName(), so only the server part needs this check.
  for (const char c : config.server) {
    // No user info, query, fragment or spaces: the URL is only a place.
    if (c == '@' || c == '?' || c == '#' || std::isspace(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return config;
}

std::variant<NtfyConfig, std::string> NtfyConfig::load(const std::filesystem::path& file) {
  const std::string name = file.string();
  const auto text = WholeFile::readIfPossible(file);
  if (!text) return "ntfy: " + name + " cannot be read";
  // Parses without exceptions; bad JSON yields a discarded value, which is not an object.
  const auto json = nlohmann::json::parse(*text, nullptr, false);
  if (!json.is_object()) return "ntfy: " + name + " is not a JSON object";
  const auto url = json.find("url");
  if (url == json.end() || !url->is_string()) return "ntfy: " + name + " needs \"url\", the topic's URL";
  auto config = fromURL(url->get<std::string>());
  if (!config) {
    return "ntfy: \"url\" in " + name + " is not a topic URL such as https://ntfy.example/nursery-alerts";
  }
  // A null token counts as absent.
  if (const auto token = json.find("token"); token != json.end() && !token->is_null()) {
    if (!token->is_string() || token->get<std::string>().empty()) {
      return "ntfy: \"token\" in " + name + " is not text";
    }
    if (hasControlCharacters(token->get<std::string>())) {
      return "ntfy: \"token\" in " + name + " holds control characters such as line breaks";
    }
    // File permissions matter only when the file holds a token.
    if (auto problem = privateFileProblem(file)) return "ntfy: " + *problem;
    config->token = token->get<std::string>();
  }
  return *config;
}

}  // namespace tolly
