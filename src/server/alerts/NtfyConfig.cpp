#include "server/alerts/NtfyConfig.h"

#include "server/alerts/PrivateFile.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <fstream>
#include <sstream>

namespace tolly {
namespace {

// ntfy's own rule for topic names.
bool isTopicName(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (const char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  }
  return true;
}

bool isHostPart(const std::string& host) {
  if (host.empty() || host.front() == ':') return false;
  for (const char c : host) {
    const auto u = static_cast<unsigned char>(c);
    if (!std::isalnum(u) && c != '.' && c != '-' && c != ':' && c != '[' && c != ']') return false;
  }
  return true;
}

}  // namespace

std::optional<NtfyConfig> NtfyConfig::fromURL(const std::string& url) {
  std::size_t afterScheme = 0;
  if (url.rfind("https://", 0) == 0) afterScheme = 8;
  else if (url.rfind("http://", 0) == 0) afterScheme = 7;
  else return std::nullopt;
  std::string rest = url.substr(afterScheme);
  while (!rest.empty() && rest.back() == '/') rest.pop_back();
  const auto slash = rest.find('/');
  if (slash == std::string::npos) return std::nullopt;
  if (!isHostPart(rest.substr(0, slash))) return std::nullopt;
  const auto last = rest.rfind('/');
  NtfyConfig config;
  config.server = url.substr(0, afterScheme) + rest.substr(0, last);
  config.topic = rest.substr(last + 1);
  if (!isTopicName(config.topic)) return std::nullopt;
  for (const char c : config.server) {
    // No user info, query, fragment or spaces: the URL is only a place.
    if (c == '@' || c == '?' || c == '#' || std::isspace(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return config;
}

std::variant<NtfyConfig, std::string> NtfyConfig::load(const std::filesystem::path& file) {
  const std::string name = file.string();
  std::ifstream in(file, std::ios::binary);
  if (!in) return "ntfy: " + name + " cannot be read";
  std::ostringstream text;
  text << in.rdbuf();
  const auto json = nlohmann::json::parse(text.str(), nullptr, false);
  if (!json.is_object()) return "ntfy: " + name + " is not a JSON object";
  const auto url = json.find("url");
  if (url == json.end() || !url->is_string()) return "ntfy: " + name + " needs \"url\", the topic's URL";
  auto config = fromURL(url->get<std::string>());
  if (!config) {
    return "ntfy: \"url\" in " + name + " is not a topic URL such as https://ntfy.example/nursery-alerts";
  }
  if (const auto token = json.find("token"); token != json.end() && !token->is_null()) {
    if (!token->is_string() || token->get<std::string>().empty()) {
      return "ntfy: \"token\" in " + name + " is not text";
    }
    if (auto problem = privateFileProblem(file)) return "ntfy: " + *problem;
    config->token = token->get<std::string>();
  }
  return *config;
}

}  // namespace tolly
