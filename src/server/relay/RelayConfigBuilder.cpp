#include "server/relay/RelayConfigBuilder.h"

#include "core/model/AtomicFile.h"
#include "core/model/Base64.h"
#include "core/model/Redactor.h"
#include "server/api/CameraURL.h"
#include "server/relay/RelayPaths.h"
#include "server/storage/SecureHash.h"

#include <algorithm>
#include <cstdio>

namespace tolly::RelayConfigBuilder {
namespace {

std::string codePointEscape(unsigned codePoint) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "\\u%04X", codePoint);
  return buffer;
}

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

std::string q(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += codePointEscape(c);
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // C1 controls (U+0080 to U+009F): YAML readers fold or reject them raw.
      out += codePointEscape(static_cast<unsigned char>(text[++i]));
    } else if (c == 0xE2 && text.substr(i + 1, 2) == "\x80\xA8") {
      out += codePointEscape(0x2028), i += 2;  // Line separator: a line break to YAML.
    } else if (c == 0xE2 && text.substr(i + 1, 2) == "\x80\xA9") {
      out += codePointEscape(0x2029), i += 2;  // Paragraph separator.
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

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
  std::vector<std::string> lines = {
      "# Written by Tolly Mac. Do not edit: it is rewritten whenever cameras or devices change.",
      "# Holds camera logins, so it is mode 0600.",
      "logLevel: info",
      "logDestinations: [stdout]",
      "readTimeout: 10s",
      "writeTimeout: 10s",
      "api: yes",
      "apiAddress: " + q("127.0.0.1:" + std::to_string(options.apiPort)),
      "metrics: no",
      "pprof: no",
      "playback: no",
      "rtmp: no",
      "hls: no",
      // The bundled relay serves browsers through the hub (WHEP on its API
      // port); the relay's own WebRTC listener stays off.
      "webrtc: no",
      "webrtcLocalUDPAddress: " + q(options.bindAddress.value_or("") + ":" + std::to_string(options.webrtcFirstUDPPort)),
      "srt: no",
      "moq: no",
      "rtsp: yes",
      "rtspAddress: " + q(options.bindAddress.value_or("") + ":" + std::to_string(options.rtspPort)),
      "rtspTransports: [tcp]",
      "rtspEncryption: " + q("no"),
      "rtspAuthMethods: [basic]",
      "authMethod: internal",
      "authInternalUsers:",
      std::string("  - user: ") + q(internalUser),
      "    pass: " + q(hashed(SecureHash::sha256Hex(internalSecret))),
      "    ips: [" + q("127.0.0.1/32") + ", " + q("::1/128") + "]",
      "    permissions:",
      "      - action: read",
      "      - action: api",
  };

  std::vector<RelayReader> listed;
  std::copy_if(readers.begin(), readers.end(), std::back_inserter(listed), listedReader);
  std::stable_sort(listed.begin(), listed.end(),
                   [](const RelayReader& a, const RelayReader& b) { return a.user < b.user; });
  for (const auto& reader : listed) {
    lines.push_back("  - user: " + q(reader.user));
    lines.push_back("    pass: " + q(hashed(reader.secretSHA256Hex)));
    lines.push_back("    ips: []");
    lines.push_back("    permissions:");
    lines.push_back("      - action: read");
  }

  lines.push_back("pathDefaults:");
  lines.push_back("  overridePublisher: no");
  lines.push_back("  sourceOnDemand: no");

  if (sources.empty()) {
    lines.push_back("paths: {}");
  } else {
    lines.push_back("paths:");
    std::vector<const RelaySource*> sorted;
    for (const auto& source : sources) sorted.push_back(&source);
    // Upper-case UUID text order is the order of the identifier's bytes.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const RelaySource* a, const RelaySource* b) { return a->id < b->id; });
    for (const RelaySource* source : sorted) {
      lines.push_back("  " + q(RelayPaths::main(source->id)) + ":");
      lines.push_back("    source: " +
                      q(Redactor::injectCredentials(source->url, source->username, source->password)));
      lines.push_back("    rtspTransport: tcp");
      lines.push_back("    sourceOnDemand: no");
      if (source->substreamURL && !source->substreamURL->empty()) {
        // The login goes only to the main stream's own host and port, never to
        // another device named as the substream.
        lines.push_back("  " + q(RelayPaths::sub(source->id)) + ":");
        lines.push_back("    source: " + q(CameraURL::substreamSource(source->url, *source->substreamURL,
                                                                      source->username, source->password)));
        lines.push_back("    rtspTransport: tcp");
        lines.push_back("    sourceOnDemand: yes");
        lines.push_back("    sourceOnDemandCloseAfter: 15s");
      }
    }
  }

  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

std::optional<std::string> write(const std::filesystem::path& path, std::string_view text) {
  return atomicFile::write(path, text, 0600);
}

}  // namespace tolly::RelayConfigBuilder
