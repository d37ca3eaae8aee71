/*
 * Checks a camera's byte stream one byte at a time with a small state machine whose state lasts
 * across feed() calls, so a message split over chunks is followed as one. Between messages, a '$'
 * starts an interleaved frame, an uppercase letter starts a head, line breaks are skipped and
 * anything else is refused. Head bytes are collected into line_ and handed to endLine line by
 * line. endLine checks the first line, spots a redirect and reads Content-Length; the blank line
 * then leads to the body or back to between. Body and frame payload bytes are skipped in bulk by
 * count.
 */
#include "relay/CameraStreamScanner.h"

#include <algorithm>
#include <charconv>
#include <utility>
#include <strings.h>

namespace tolly::relay {
namespace {

// substr clamps to the text's length, so a text shorter than the prefix simply gives false.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// "RTSP/1.0 200 OK", or a request the camera makes of its client
// ("GET_PARAMETER rtsp://… RTSP/1.0").
bool isStartLine(std::string_view line) {
  if (startsWith(line, "RTSP/1.")) return true;
  const std::size_t version = line.rfind(' ');
  return version != std::string_view::npos && line.find(' ') < version && startsWith(line.substr(version + 1), "RTSP/1.");
}

}  // namespace

CameraStreamScanner::Refusal CameraStreamScanner::invalid() {
  return {"invalidAnswer", "Camera's answer is not valid RTSP"};
}

CameraStreamScanner::Refusal CameraStreamScanner::endless() { return {"endlessAnswer", "Camera's answer never ended"}; }

CameraStreamScanner::Refusal CameraStreamScanner::redirect() {
  return {"redirect", "Camera sent the stream to another address, which the relay does not follow"};
}

std::optional<CameraStreamScanner::Refusal> CameraStreamScanner::feed(std::string_view bytes) {
  std::size_t at = 0;
  // The loop stops at the first refusal, and later calls return that same refusal without reading
  // anything.
  while (!refused_ && at < bytes.size()) {
    const char c = bytes[at];
    switch (state_) {
      case State::between:
        ++at;
        if (c == '\r' || c == '\n') break;
        if (c == '$') {
          state_ = State::frameHead;
          frameHeadBytes_ = 0;
        } else if (c >= 'A' && c <= 'Z') {
          // Every answer starts "RTSP/", every request with its method.
          state_ = State::head;
          // bodyLeft_ is reset for each new message, so the previous message's body length never
          // carries over.
          line_.assign(1, c);
          headBytes_ = 1;
          firstLine_ = true;
          bodyLeft_ = 0;
        } else {
          refused_ = invalid();
        }
        break;
      case State::frameHead:
        // After the '$' come three bytes: the channel, then the payload length, high byte first.
        frameHead_[frameHeadBytes_++] = static_cast<unsigned char>(c);
        ++at;
        if (frameHeadBytes_ == sizeof frameHead_) {
          // For example, length bytes 0x01 0x2C give a payload of 300 bytes; a length of 0 goes
          // straight back to between.
          payloadLeft_ = std::size_t{frameHead_[1]} << 8 | frameHead_[2];
          state_ = payloadLeft_ > 0 ? State::framePayload : State::between;
        }
        break;
      case State::framePayload: {
        // Skips as much of the body as this call holds; the rest is skipped on later calls.
        const std::size_t n = std::min(payloadLeft_, bytes.size() - at);
        at += n;
        payloadLeft_ -= n;
        if (payloadLeft_ == 0) state_ = State::between;
        break;
      }
      case State::body: {
        const std::size_t n = std::min(bodyLeft_, bytes.size() - at);
        at += n;
        bodyLeft_ -= n;
        if (bodyLeft_ == 0) state_ = State::between;
        break;
      }
      case State::head:
        ++at;
        // Every head byte counts here, CR and LF included, so byte 65537 of a head is refused.
        if (++headBytes_ > kMostHeadBytes) {
          refused_ = endless();
        } else if (c != '\n') {
          line_.push_back(c);
          // The bound is on the line without its CR.
          if (line_.size() > kMostLineBytes + (c == '\r' ? 1 : 0)) refused_ = endless();
        } else {
          if (!line_.empty() && line_.back() == '\r') line_.pop_back();
          // The blank line ends the head.
          if (line_.empty()) {
            state_ = bodyLeft_ > 0 ? State::body : State::between;
          } else {
            refused_ = endLine();
            line_.clear();
          }
        }
        break;
    }
  }
  return refused_;
}

std::optional<CameraStreamScanner::Refusal> CameraStreamScanner::endLine() {
  // std::exchange returns true only for a head's first line and clears the flag for the lines
  // after it.
  if (std::exchange(firstLine_, false)) {
    if (!isStartLine(line_)) return invalid();
    // "RTSP/1.0 302 Moved"
    redirecting_ = startsWith(line_, "RTSP/1.") && line_.size() > 9 && line_.find(' ') == 8 && line_[9] == '3';
    return std::nullopt;
  }
  static constexpr std::string_view kLocation = "location:";
  // Location is refused only in a 3xx head, and the header name is matched in any case.
  if (redirecting_ && line_.size() >= kLocation.size() &&
      strncasecmp(line_.data(), kLocation.data(), kLocation.size()) == 0) {
    return redirect();
  }
  static constexpr std::string_view kLength = "content-length:";
  // Every other header is passed without a look.
  if (line_.size() < kLength.size() || strncasecmp(line_.data(), kLength.data(), kLength.size()) != 0) {
    return std::nullopt;
  }
  std::string_view value(line_);
  value.remove_prefix(kLength.size());
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  std::size_t length = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
  // For an unsigned type, from_chars takes no sign, so "+5", "12abc", an empty value, an
  // overflowing value or anything above 1 MiB is refused.
  if (value.empty() || error != std::errc() || end != value.data() + value.size() || length > kMostBodyBytes) {
    return invalid();
  }
  // When a head repeats Content-Length, the largest value is the one followed.
  bodyLeft_ = std::max(bodyLeft_, length);
  return std::nullopt;
}

}  // namespace tolly::relay
