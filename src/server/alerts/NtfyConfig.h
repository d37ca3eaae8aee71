#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace tolly {

// Where alerts are published as push notifications through an ntfy server
// ("ntfy.json" in the data folder): the topic's URL, and an access token
// when the server wants one. Plain value.
struct NtfyConfig {
  static constexpr const char* kFileName = "ntfy.json";

  std::string server;  // "http[s]://host[:port]" with any path before the topic.
  std::string topic;   // The URL's last path segment.
  std::optional<std::string> token;

  std::string url() const { return server + "/" + topic; }

  // Splits a topic URL such as "https://ntfy.example/nursery-alerts";
  // absent when it is not an http(s) URL ending in a topic name.
  static std::optional<NtfyConfig> fromURL(const std::string& url);

  // The configuration in `file`, or the reason it cannot be used, for
  // people: not JSON, "url" missing or not a topic URL, a token in a file
  // others can read. The reason never quotes the token.
  static std::variant<NtfyConfig, std::string> load(const std::filesystem::path& file);

  friend bool operator==(const NtfyConfig&, const NtfyConfig&) = default;
};

}  // namespace tolly
