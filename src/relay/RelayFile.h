#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolly::relay {

// The configuration tolly-relay runs from, as read from the file the hub
// writes. A plain value; any thread.
struct RelayFile {
  struct User {
    std::string name;
    std::array<std::uint8_t, 32> passwordSHA256{};
    // Its "ips" name only the loopback networks: it is let in only from this
    // computer (loopback, or the relay's own address when it listens on one).
    bool loopbackOnly = false;
    bool mayUseAPI = false;
    friend bool operator==(const User&, const User&) = default;
  };
  struct Path {
    std::string name;
    std::string source;  // Camera URL, login included.
    bool onDemand = false;
    int closeAfterSeconds = 10;
    friend bool operator==(const Path&, const Path&) = default;
  };

  std::string apiHost = "127.0.0.1";
  std::uint16_t apiPort = 0;
  // A reader silent this long after connecting is dropped, and a camera
  // connection that brings no packet this long is made again.
  int readTimeoutSeconds = 10;
  std::string rtspHost;  // Empty: all interfaces.
  std::uint16_t rtspPort = 0;
  // Browsers' live sessions: the address their UDP is bound to (empty: all
  // interfaces) and the first port of the range they take.
  std::string webrtcHost;
  std::uint16_t webrtcFirstUDPPort = 8189;
  std::vector<User> users;
  std::vector<Path> paths;
  // A path or user that cannot be taken is left out, so one camera or phone
  // never stops the others: `path` names a path left out (empty for a user),
  // `reason` is the refusal line.
  struct LeftOut {
    std::string path;
    std::string reason;
    friend bool operator==(const LeftOut&, const LeftOut&) = default;
  };
  std::vector<LeftOut> leftOut;

  // The configuration, or the reason the whole text is refused (damaged, or
  // a setting every path depends on is wrong): a line naming the key at
  // fault, never a value, since values may be logins.
  static std::variant<RelayFile, std::string> parse(std::string_view text);

  friend bool operator==(const RelayFile&, const RelayFile&) = default;
};

}  // namespace tolly::relay
