#include "server/relay/RelayConfigBuilder.h"

#include "core/model/AtomicFile.h"
#include "core/model/Base64.h"
#include "core/model/Redactor.h"
#include "server/api/CameraURL.h"
#include "server/relay/RelayPaths.h"
#include "server/storage/SecureHash.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>

namespace tolly::RelayConfigBuilder {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool listedReader(const RelayReader& reader) {
  return !reader.user.empty() && reader.secretSHA256Hex.size() == 64;
}

}  // namespace

std::string hashed(std::string_view sha256Hex) {
  std::vector<unsigned char> bytes;
  for (std::size_t i = 0; i + 1 < sha256Hex.size(); i += 2) {
    const int high = hexValue(sha256Hex[i]);
    const int low = hexValue(sha256Hex[i + 1]);
    if (high < 0 || low < 0) break;
    bytes.push_back(static_cast<unsigned char>(high * 16 + low));
  }
  return "sha256:" + base64Encode(bytes);
}

std::string yaml(const RelayOptions& options, std::string_view internalSecret,
                 const std::vector<RelaySource>& sources, const std::vector<RelayReader>& readers) {
  YAML::Emitter out;
  // Every character beyond ASCII written as an escape, so no reader can take
  // a separator or control inside a login or URL for a line break.
  out.SetOutputCharset(YAML::EscapeNonAscii);
  out.SetBoolFormat(YAML::YesNoBool);
  out.SetBoolFormat(YAML::LowerCase);
  const auto text = [&out](const char* key, std::string_view value) {
    out << YAML::Key << key << YAML::Value << YAML::DoubleQuoted << std::string(value);
  };
  const auto word = [&out](const char* key, const char* value) { out << YAML::Key << key << YAML::Value << value; };
  const auto flag = [&out](const char* key, bool value) { out << YAML::Key << key << YAML::Value << value; };
  const auto list = [&out](const char* key, const std::vector<std::string>& values, bool quoted) {
    out << YAML::Key << key << YAML::Value << YAML::Flow << YAML::BeginSeq;
    for (const auto& value : values) {
      if (quoted) out << YAML::DoubleQuoted;
      out << value;
    }
    out << YAML::EndSeq;
  };
  const auto user = [&](std::string_view name, std::string_view sha256Hex, const std::vector<std::string>& ips,
                        const std::vector<const char*>& actions) {
    out << YAML::BeginMap;
    text("user", name);
    text("pass", hashed(sha256Hex));
    list("ips", ips, true);
    out << YAML::Key << "permissions" << YAML::Value << YAML::BeginSeq;
    for (const char* action : actions) out << YAML::BeginMap << YAML::Key << "action" << YAML::Value << action << YAML::EndMap;
    out << YAML::EndSeq << YAML::EndMap;
  };

  out << YAML::Comment("Written by Tolly Mac. Do not edit: it is rewritten whenever cameras or devices change.")
      << YAML::Newline << YAML::Comment("Holds camera logins, so it is mode 0600.");
  out << YAML::BeginMap;
  word("logLevel", "info");
  list("logDestinations", {"stdout"}, false);
  word("readTimeout", "10s");
  word("writeTimeout", "10s");
  flag("api", true);
  text("apiAddress", "127.0.0.1:" + std::to_string(options.apiPort));
  for (const char* off : {"metrics", "pprof", "playback", "rtmp", "hls"}) flag(off, false);
  // The bundled relay serves browsers through the hub (WHEP on its API
  // port); the relay's own WebRTC listener stays off.
  flag("webrtc", false);
  text("webrtcLocalUDPAddress", options.bindAddress.value_or("") + ":" + std::to_string(options.webrtcFirstUDPPort));
  flag("srt", false);
  flag("moq", false);
  flag("rtsp", true);
  text("rtspAddress", options.bindAddress.value_or("") + ":" + std::to_string(options.rtspPort));
  list("rtspTransports", {"tcp"}, false);
  text("rtspEncryption", "no");
  list("rtspAuthMethods", {"basic"}, false);
  word("authMethod", "internal");

  out << YAML::Key << "authInternalUsers" << YAML::Value << YAML::BeginSeq;
  user(internalUser, SecureHash::sha256Hex(internalSecret), {"127.0.0.1/32", "::1/128"}, {"read", "api"});
  std::vector<RelayReader> listed;
  std::copy_if(readers.begin(), readers.end(), std::back_inserter(listed), listedReader);
  std::stable_sort(listed.begin(), listed.end(),
                   [](const RelayReader& a, const RelayReader& b) { return a.user < b.user; });
  for (const auto& reader : listed) user(reader.user, reader.secretSHA256Hex, {}, {"read"});
  out << YAML::EndSeq;

  out << YAML::Key << "pathDefaults" << YAML::Value << YAML::BeginMap;
  flag("overridePublisher", false);
  flag("sourceOnDemand", false);
  out << YAML::EndMap;

  out << YAML::Key << "paths" << YAML::Value;
  if (sources.empty()) out << YAML::Flow;
  out << YAML::BeginMap;
  std::vector<const RelaySource*> sorted;
  for (const auto& source : sources) sorted.push_back(&source);
  // Upper-case UUID text order is the order of the identifier's bytes.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const RelaySource* a, const RelaySource* b) { return a->id < b->id; });
  for (const RelaySource* source : sorted) {
    out << YAML::Key << YAML::DoubleQuoted << RelayPaths::main(source->id) << YAML::Value << YAML::BeginMap;
    text("source", Redactor::injectCredentials(source->url, source->username, source->password));
    word("rtspTransport", "tcp");
    flag("sourceOnDemand", false);
    out << YAML::EndMap;
    if (source->substreamURL && !source->substreamURL->empty()) {
      // The login goes only to the main stream's own host and port, never to
      // another device named as the substream.
      out << YAML::Key << YAML::DoubleQuoted << RelayPaths::sub(source->id) << YAML::Value << YAML::BeginMap;
      text("source",
           CameraURL::substreamSource(source->url, *source->substreamURL, source->username, source->password));
      word("rtspTransport", "tcp");
      flag("sourceOnDemand", true);
      word("sourceOnDemandCloseAfter", "15s");
      out << YAML::EndMap;
    }
  }
  out << YAML::EndMap << YAML::EndMap;
  return std::string(out.c_str()) + "\n";
}

std::optional<std::string> write(const std::filesystem::path& path, std::string_view text) {
  return atomicFile::write(path, text, 0600);
}

}  // namespace tolly::RelayConfigBuilder
