/*
 * Reads the relay's YAML configuration into a RelayFile, checking each setting and refusing with a
 * message that names the key, never its value. Small readers (required, text, flag, port,
 * passwordHash, seconds) throw Refusal; user() and path() build one entry each from them. parse()
 * turns a Refusal in a global setting into a refusal of the whole text, but one in a single user
 * or path into a LeftOut entry, so the remaining entries are still taken. A YAML syntax error is
 * reported by line only.
 */
#include "relay/RelayFile.h"

#include <openssl/evp.h>
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <stdexcept>

namespace tolly::relay {
namespace {

// A refusal naming the key at fault.
struct Refusal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// `where` is the prefix of the enclosing entry, such as "paths.cam1.", so the message names the
// full key.
YAML::Node required(const YAML::Node& map, const std::string& key, const std::string& where) {
  const YAML::Node value = map[key];
  if (!value) throw Refusal("'" + where + key + "' is missing");
  return value;
}

std::string text(const YAML::Node& node, const std::string& what) {
  // Maps and lists are refused; a scalar such as 8554 is returned as its text.
  if (!node.IsScalar()) throw Refusal("'" + what + "' must be a text");
  return node.Scalar();
}

bool flag(const YAML::Node& node, const std::string& what) {
  bool value = false;
  // Accepts only what yaml-cpp decodes as a boolean scalar; anything else, including a map, is
  // refused.
  if (!node.IsScalar() || !YAML::convert<bool>::decode(node, value)) {
    throw Refusal("'" + what + "' must be yes or no");
  }
  return value;
}

std::uint16_t port(std::string_view address, const std::string& what) {
  // The last colon separates the port, so "[::1]:9997" gives port 9997 and ":8554" gives 8554 with
  // an empty host.
  const std::size_t colon = address.rfind(':');
  unsigned value = 0;
  if (colon == std::string_view::npos) throw Refusal("'" + what + "' must be host:port");
  const auto digits = address.substr(colon + 1);
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The digits must fill the rest and lie in 1..65535: "x:0", "x:99999" and "x:80a" are all
  // refused, and from_chars reports overflow as an error.
  if (error != std::errc() || end != digits.data() + digits.size() || value == 0 || value > 65535) {
    throw Refusal("'" + what + "' has no valid port");
  }
  return static_cast<std::uint16_t>(value);
}

std::array<std::uint8_t, 32> passwordHash(const std::string& pass, const std::string& what) {
  static constexpr std::string_view kPrefix = "sha256:";
  // "sha256:" plus 44 Base64 characters, 51 characters in all.
  if (pass.rfind(kPrefix, 0) != 0 || pass.size() != kPrefix.size() + 44) {
    throw Refusal("'" + what + "' must be a sha256: hash");
  }
  unsigned char decoded[33];
  // EVP_DecodeBlock counts padding as decoded zero bytes, so its length alone cannot tell a
  // 32-byte digest from other lengths; the "=" checks below do that, and only the first 32 bytes
  // are kept.
  const int n = EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char*>(pass.data() + kPrefix.size()), 44);
  // 44 characters decode to 33 bytes; a 32-byte digest ends in one "=".
  if (n != 33 || pass.back() != '=' || pass[pass.size() - 2] == '=') {
    throw Refusal("'" + what + "' must be a sha256: hash");
  }
  std::array<std::uint8_t, 32> hash{};
  std::copy(decoded, decoded + 32, hash.begin());
  return hash;
}

int seconds(const std::string& duration, const std::string& what) {
  int value = 0;
  const auto [end, error] = std::from_chars(duration.data(), duration.data() + duration.size(), value);
  // The number must be positive and followed by exactly "s": "15s" gives 15, while "15", "0s" and
  // "15 s" are refused.
  if (error != std::errc() || value <= 0 || std::string_view(end) != "s") {
    throw Refusal("'" + what + "' must be a number of seconds such as 15s");
  }
  return value;
}

RelayFile::User user(const YAML::Node& node, std::size_t index) {
  // For the third entry this is "authInternalUsers[2]."; the map message drops the trailing dot.
  const std::string where = "authInternalUsers[" + std::to_string(index) + "].";
  if (!node.IsMap()) throw Refusal("'" + where.substr(0, where.size() - 1) + "' must be a map");
  RelayFile::User u;
  u.name = text(required(node, "user", where), where + "user");
  if (u.name.empty()) throw Refusal("'" + where + "user' is empty");
  u.passwordSHA256 = passwordHash(text(required(node, "pass", where), where + "pass"), where + "pass");
  const YAML::Node ips = required(node, "ips", where);
  if (!ips.IsSequence()) throw Refusal("'" + where + "ips' must be a list");
  // Each listed network must be a loopback one, and any such entry makes the user loopback-only;
  // an empty list leaves the user reachable from anywhere.
  for (const auto& ip : ips) {
    const std::string network = text(ip, where + "ips");
    if (network != "127.0.0.1/32" && network != "::1/128") {
      throw Refusal("'" + where + "ips' may only name the loopback networks");
    }
    u.loopbackOnly = true;
  }
  const YAML::Node permissions = required(node, "permissions", where);
  if (!permissions.IsSequence()) throw Refusal("'" + where + "permissions' must be a list");
  // "read" is required and "api" is optional; one unknown action refuses the whole user.
  bool mayRead = false;
  for (const auto& permission : permissions) {
    if (!permission.IsMap()) throw Refusal("'" + where + "permissions' must hold actions");
    const std::string action = text(required(permission, "action", where + "permissions[]."), where + "action");
    if (action == "read") mayRead = true;
    else if (action == "api") u.mayUseAPI = true;
    else throw Refusal("'" + where + "permissions' holds an unknown action");
  }
  if (!mayRead) throw Refusal("'" + where + "permissions' lacks read");
  return u;
}

RelayFile::Path path(const std::string& name, const YAML::Node& node) {
  const std::string where = "paths." + name + ".";
  if (name.empty()) throw Refusal("'paths' holds an empty name");
  if (!node.IsMap()) throw Refusal("'paths." + name + "' must be a map");
  RelayFile::Path p;
  p.name = name;
  p.source = text(required(node, "source", where), where + "source");
  // Schemes are case-insensitive ("RTSP://" is a camera URL too), but the
  // camera connection reads only the lower-case form.
  const std::size_t scheme = p.source.find("://");
  if (scheme != std::string::npos) {
    for (std::size_t i = 0; i < scheme; ++i) {
      if (p.source[i] >= 'A' && p.source[i] <= 'Z') p.source[i] = static_cast<char>(p.source[i] - 'A' + 'a');
    }
  }
  if (p.source.rfind("rtsp://", 0) != 0 && p.source.rfind("rtsps://", 0) != 0) {
    throw Refusal("'" + where + "source' must be an rtsp:// URL");
  }
  // The key may be absent; when present only "tcp" is accepted.
  if (const YAML::Node transport = node["rtspTransport"]; transport && text(transport, where + "rtspTransport") != "tcp") {
    throw Refusal("'" + where + "rtspTransport' must be tcp");
  }
  // Absent keys keep the defaults declared in RelayFile::Path: not on demand, closed after 10
  // seconds.
  if (const YAML::Node onDemand = node["sourceOnDemand"]) p.onDemand = flag(onDemand, where + "sourceOnDemand");
  if (const YAML::Node closeAfter = node["sourceOnDemandCloseAfter"]) {
    p.closeAfterSeconds = seconds(text(closeAfter, where + "sourceOnDemandCloseAfter"),
                                  where + "sourceOnDemandCloseAfter");
  }
  return p;
}

}  // namespace

std::variant<RelayFile, std::string> RelayFile::parse(std::string_view source) {
  try {
    const YAML::Node root = YAML::Load(std::string(source));
    if (!root.IsMap()) throw Refusal("the file is not a map of settings");
    RelayFile file;
    const std::string api = text(required(root, "apiAddress", ""), "apiAddress");
    file.apiPort = port(api, "apiAddress");
    file.apiHost = api.substr(0, api.rfind(':'));
    if (file.apiHost != "127.0.0.1" && file.apiHost != "[::1]") {
      throw Refusal("'apiAddress' must be a loopback address");
    }
    const std::string rtsp = text(required(root, "rtspAddress", ""), "rtspAddress");
    file.rtspPort = port(rtsp, "rtspAddress");
    // Any host is accepted here; ":8554" leaves it empty.
    file.rtspHost = rtsp.substr(0, rtsp.rfind(':'));
    if (const YAML::Node udp = root["webrtcLocalUDPAddress"]) {
      const std::string address = text(udp, "webrtcLocalUDPAddress");
      file.webrtcFirstUDPPort = port(address, "webrtcLocalUDPAddress");
      file.webrtcHost = address.substr(0, address.rfind(':'));
    }
    if (const YAML::Node readTimeout = root["readTimeout"]) {
      file.readTimeoutSeconds = seconds(text(readTimeout, "readTimeout"), "readTimeout");
    }
    const YAML::Node users = required(root, "authInternalUsers", "");
    // An empty list refuses the whole file, but a file whose every user is refused below is still
    // returned, with no users.
    if (!users.IsSequence() || users.size() == 0) throw Refusal("'authInternalUsers' must be a non-empty list");
    for (std::size_t i = 0; i < users.size(); ++i) {
      try {
        file.users.push_back(user(users[i], i));
      } catch (const Refusal& refusal) {
        // A refused user is recorded with an empty path, which RelayMounts leaves out of its path
        // list.
        file.leftOut.push_back({"", std::string("refused user: ") + refusal.what()});
      }
    }
    const YAML::Node paths = required(root, "paths", "");
    if (!paths.IsMap()) throw Refusal("'paths' must be a map");
    for (const auto& entry : paths) {
      std::string name;
      try {
        // If the key itself is not text, `name` is still empty when the refusal is recorded.
        name = text(entry.first, "paths");
        file.paths.push_back(path(name, entry.second));
      } catch (const Refusal& refusal) {
        file.leftOut.push_back({name, std::string("refused path: ") + refusal.what()});
      }
    }
    return file;
  } catch (const Refusal& refusal) {
    // Only global settings reach here, since per-entry refusals are caught inside the loops.
    return std::string("refused configuration: ") + refusal.what();
  } catch (const YAML::Exception& error) {
    // The mark locates the damage without quoting the text, which may hold logins.
    return "refused configuration: not valid YAML at line " + std::to_string(error.mark.line + 1);
  }
}

}  // namespace tolly::relay
