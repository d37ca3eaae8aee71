#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tolly::relay {

// A browser's WHEP offer, read before anything is built for it: the payload
// types it gave the codecs the relay sends. A plain value; any thread.
struct WhepOffer {
  // An offer larger than this is refused unread: a real one is a few KiB.
  static constexpr std::size_t kMostBytes = 32 * 1024;

  int opusPayloadType = 111;
  // The offer's H.264 payload type taking packetization mode 1, when it
  // offers video the relay can send.
  std::optional<int> h264PayloadType;
  bool hasVideo = false;  // A video section, whether or not H.264 fits.

  // Why an offer is refused: an HTTP status and the message for the page.
  struct Refusal {
    int status = 400;
    std::string message;
    friend bool operator==(const Refusal&, const Refusal&) = default;
  };

  static std::variant<WhepOffer, Refusal> parse(std::string_view sdp);

  friend bool operator==(const WhepOffer&, const WhepOffer&) = default;
};

}  // namespace tolly::relay
