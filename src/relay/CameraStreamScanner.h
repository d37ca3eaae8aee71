#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tolly::relay {

// What a camera sends on its RTSP connection (over TCP, after any TLS), read
// message by message without keeping any: answers and the camera's own
// requests (a head, then a body of its Content-Length), and interleaved
// packets ('$', channel, 16-bit length, payload), with line breaks allowed
// between them. A line longer than kMostLineBytes or a head longer than
// kMostHeadBytes is an answer that never ends; a body announced larger than
// kMostBodyBytes, or bytes where a message should start that cannot start
// one, are not RTSP. The same bounds as the first look at the camera
// (CameraPreflight), now over the whole connection. An answer that sends the
// client elsewhere (3xx with a Location) is refused too: the client would
// follow it on a connection of its own, outside these bounds.
//
// No sockets and no clock: the owner feeds bytes and, while midMessage(),
// times the message it is in. Memory: one line, at most kMostLineBytes.
// Not thread-safe; one per connection.
class CameraStreamScanner {
public:
  static constexpr std::size_t kMostLineBytes = 8 * 1024;
  static constexpr std::size_t kMostHeadBytes = 64 * 1024;
  static constexpr std::size_t kMostBodyBytes = 1024 * 1024;

  // Why the camera is cut: `kind` as the relay reports a camera's failure
  // ("invalidAnswer", "endlessAnswer"), `text` the words the hub shows.
  struct Refusal {
    std::string kind;
    std::string text;
    friend bool operator==(const Refusal&, const Refusal&) = default;
  };

  static Refusal invalid();  // "Camera's answer is not valid RTSP"
  static Refusal endless();  // "Camera's answer never ended"
  static Refusal redirect();  // "Camera sent the stream to another address, which the relay does not follow"

  // The next bytes from the camera: nullopt while they keep within the
  // bounds, else why not (and every later call says the same).
  std::optional<Refusal> feed(std::string_view bytes);

  // A message has begun and not yet ended.
  bool midMessage() const { return state_ != State::between; }

private:
  enum class State { between, frameHead, framePayload, head, body };

  std::optional<Refusal> endLine();

  State state_ = State::between;
  std::optional<Refusal> refused_;
  std::string line_;           // The head's line being read, without its CR LF.
  std::size_t headBytes_ = 0;  // Of the head being read.
  bool firstLine_ = true;
  bool redirecting_ = false;   // The head is a 3xx answer's.
  std::size_t bodyLeft_ = 0;   // Announced by the head, until the body ends.
  unsigned char frameHead_[3] = {};
  std::size_t frameHeadBytes_ = 0;
  std::size_t payloadLeft_ = 0;
};

}  // namespace tolly::relay
