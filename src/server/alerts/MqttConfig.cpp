/*
 * Loads the MQTT settings file into an MqttConfig, or returns one line naming the file and the
 * first problem found. Keys are checked in a fixed order: host, client id, prefixes, port, tls,
 * keepalive, CA file, username, password. A null value counts as absent and an empty string is
 * refused. A password is accepted only when privateFileProblem finds nothing wrong with the
 * settings file.
 */
#include "server/alerts/MqttConfig.h"

#include "core/model/WholeFile.h"
#include "server/alerts/PrivateFile.h"
#include "server/storage/SecureHash.h"

#include <nlohmann/json.hpp>

#include <fstream>

namespace tolly {
namespace {

// A prefix is published under: no wildcards, no empty levels.
bool isPlainTopic(const std::string& topic) {
  // Topics such as "a/b" pass, while "/a", "a/" and "a//b" are refused.
  if (topic.empty() || topic.front() == '/' || topic.back() == '/') return false;
  if (topic.find("//") != std::string::npos) return false;
  for (const char c : topic) {
    // MQTT wildcards and control characters would make the prefix subscribe-only or malformed.
    if (c == '+' || c == '#' || c == '\0' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  return true;
}

// One hub's own id: the machine (its machine id) and the data folder, so
// two hubs, on two machines or two users of one, differ; the same hub keeps
// its id across restarts.
std::string hubClientId(const std::filesystem::path& file) {
  std::string machine;
  std::ifstream id("/etc/machine-id");
  std::getline(id, machine);
  std::error_code ignored;
  const auto folder = std::filesystem::absolute(file, ignored).parent_path().string();
  // "tollymac-" plus 12 hex characters is 21, within the 23 that every broker accepts.
  return "tollymac-" + SecureHash::sha256Hex(machine + "\n" + folder).substr(0, 12);
}

}  // namespace

std::variant<MqttConfig, std::string> MqttConfig::load(const std::filesystem::path& file) {
  const std::string name = file.string();
  const auto text = WholeFile::readIfPossible(file);
  if (!text) return "MQTT: " + name + " cannot be read";
  // Parsing without exceptions gives a discarded value on bad JSON, which fails the object check
  // below.
  const auto json = nlohmann::json::parse(*text, nullptr, false);
  if (!json.is_object()) return "MQTT: " + name + " is not a JSON object";

  MqttConfig config;
  auto text_ = [&](const char* key, std::string& out, bool required) -> std::optional<std::string> {
    const auto it = json.find(key);
    if (it == json.end() || it->is_null()) {
      if (required) return "MQTT: " + name + " needs \"" + key + "\"";
      return std::nullopt;
    }
    if (!it->is_string()) return "MQTT: \"" + std::string(key) + "\" in " + name + " is not text";
    if (it->get<std::string>().empty()) return "MQTT: \"" + std::string(key) + "\" in " + name + " is empty";
    out = it->get<std::string>();
    return std::nullopt;
  };
  if (auto problem = text_("host", config.host, true)) return *problem;
  // The derived id is set first, so the file's "clientId" replaces it only when present.
  config.clientId = hubClientId(file);
  if (auto problem = text_("clientId", config.clientId, false)) return *problem;
  if (config.clientId.size() > kLongestClientId) {
    return "MQTT: \"clientId\" in " + name + " is longer than " + std::to_string(kLongestClientId) +
           " bytes; up to 23 characters suit every broker";
  }
  if (auto problem = text_("topicPrefix", config.topicPrefix, false)) return *problem;
  if (auto problem = text_("discoveryPrefix", config.discoveryPrefix, false)) return *problem;
  // Both prefixes are checked, whether they came from the file or were left at their defaults.
  for (const auto* prefix : {&config.topicPrefix, &config.discoveryPrefix}) {
    if (!isPlainTopic(*prefix)) return "MQTT: a prefix in " + name + " is not a plain topic: " + *prefix;
  }
  if (const auto it = json.find("port"); it != json.end() && !it->is_null()) {
    // Port 0, 65536 or a non-integer are all refused.
    if (!it->is_number_integer() || it->get<long long>() < 1 || it->get<long long>() > 65535) {
      return "MQTT: \"port\" in " + name + " is not a port number";
    }
    config.port = static_cast<std::uint16_t>(it->get<long long>());
  }
  if (const auto it = json.find("tls"); it != json.end() && !it->is_null()) {
    if (!it->is_boolean()) return "MQTT: \"tls\" in " + name + " is not true or false";
    config.tls = it->get<bool>();
  }
  if (const auto it = json.find("keepalive"); it != json.end() && !it->is_null()) {
    // libmosquitto refuses less than 5 s; the protocol's field holds 16 bits.
    if (!it->is_number_integer() || it->get<long long>() < 5 || it->get<long long>() > 65535) {
      return "MQTT: \"keepalive\" in " + name + " is not a number of seconds from 5 to 65535";
    }
    config.keepalive = static_cast<int>(it->get<long long>());
  }
  std::string caFile;
  if (auto problem = text_("caFile", caFile, false)) return *problem;
  if (!caFile.empty()) {
    // A CA file asks for TLS: never connect in the clear instead.
    if (!config.tls) return "MQTT: \"caFile\" in " + name + " needs \"tls\": true";
    // The CA file is opened only to prove it is readable now. A missing file stops the load
    // instead of failing at connect time.
    std::ifstream ca(caFile);
    if (!ca) return "MQTT: the CA file " + caFile + " named in " + name + " cannot be read";
    config.caFile = caFile;
  }
  std::string user;
  if (auto problem = text_("username", user, false)) return *problem;
  if (!user.empty()) config.username = user;
  std::string password;
  if (auto problem = text_("password", password, false)) return *problem;
  if (!password.empty()) {
    // The check is on the settings file that holds the password, not on the CA file.
    if (auto problem = privateFileProblem(file)) return "MQTT: " + *problem;
    config.password = password;
  }
  return config;
}

}  // namespace tolly
