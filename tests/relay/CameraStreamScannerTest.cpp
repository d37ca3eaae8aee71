#include "relay/CameraStreamScanner.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace tolly::relay {

void PrintTo(const CameraStreamScanner::Refusal& refusal, std::ostream* out) {
  *out << refusal.kind << ": " << refusal.text;
}

namespace {

using Refusal = CameraStreamScanner::Refusal;

std::string frame(unsigned char channel, std::size_t length) {
  std::string bytes = {'$', static_cast<char>(channel), static_cast<char>(length >> 8), static_cast<char>(length & 0xFF)};
  return bytes + std::string(length, '\x80');
}

// Short header lines filling at most `bytes`.
std::string floodOf(std::size_t bytes) {
  std::string lines;
  while (lines.size() + 12 <= bytes) lines += "X-Flood: 1\r\n";
  return lines;
}

const std::string kDescribed =
    "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Type: application/sdp\r\nContent-Length: 5\r\n\r\nv=0\r\n";

// Fed in one piece and a byte at a time, so no bound depends on how the
// bytes were split by the network.
std::optional<Refusal> scan(const std::string& bytes, bool byteByByte) {
  CameraStreamScanner scanner;
  if (!byteByByte) return scanner.feed(bytes);
  for (char c : bytes) {
    if (auto refusal = scanner.feed(std::string_view(&c, 1))) return refusal;
  }
  return std::nullopt;
}

TEST(CameraStreamScannerTest, TakesWhatCamerasSend) {
  const struct { const char* name; std::string bytes; } kCases[] = {
      {"answers, a body, packets", "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n" + kDescribed + frame(0, 1400) + frame(1, 80)},
      {"a packet with its body bytes looking like RTSP", frame(0, 12) + "RTSP/1.0 200"},
      {"an empty packet, stray line breaks", frame(2, 0) + "\r\n\n" + kDescribed},
      {"a Location outside a redirect", "RTSP/1.0 200 OK\r\nLocation: rtsp://cam/x\r\n\r\n"},
      {"the camera's own request", "GET_PARAMETER rtsp://cam/x RTSP/1.0\r\nCSeq: 9\r\n\r\n" + frame(0, 4)},
      {"bare line feeds, spaced Content-Length",
       "RTSP/1.0 200 OK\nCSeq: 2\ncontent-length:\t3 \n\nv=0" + frame(0, 4)},
      {"a line at its bound", "RTSP/1.0 200 OK\r\nX: " + std::string(CameraStreamScanner::kMostLineBytes - 3, 'a') + "\r\n\r\n"},
      {"a head at its bound", "RTSP/1.0 200 OK\r\n" + floodOf(CameraStreamScanner::kMostHeadBytes - 19) + "\r\n"},
      {"a body at its bound", "RTSP/1.0 200 OK\r\nContent-Length: 1048576\r\n\r\n" + std::string(1048576, '$')},
  };
  for (const auto& c : kCases) {
    for (bool byteByByte : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (byteByByte ? ", a byte at a time" : ""));
      EXPECT_EQ(scan(c.bytes, byteByByte), std::nullopt);
    }
  }
}

TEST(CameraStreamScannerTest, RefusesWhatNoCameraShouldSend) {
  const auto invalid = CameraStreamScanner::invalid();
  const auto endless = CameraStreamScanner::endless();
  const struct { const char* name; std::string bytes; Refusal want; } kCases[] = {
      {"a header line that never ends", "RTSP/1.0 200 OK\r\nX-Note: " + std::string(9000, 'x'), endless},
      {"a flood of short header lines", "RTSP/1.0 200 OK\r\n" + floodOf(CameraStreamScanner::kMostHeadBytes), endless},
      {"a body announced past its bound", "RTSP/1.0 200 OK\r\nContent-Length: 1500000000\r\n", invalid},
      {"a Content-Length that is not a number", "RTSP/1.0 200 OK\r\nContent-Length: -1\r\n", invalid},
      {"a start line that is not RTSP", "HTTP/1.1 200 OK\r\n", invalid},
      {"junk between packets", frame(0, 8) + "\x17\x03\x03junk", invalid},
      {"junk after an answer", kDescribed + "garbage", invalid},
      {"a redirect", "RTSP/1.0 302 Moved Temporarily\r\nCSeq: 2\r\nlocation: rtsp://10.0.0.9/x\r\n",
       CameraStreamScanner::redirect()},
  };
  for (const auto& c : kCases) {
    for (bool byteByByte : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (byteByByte ? ", a byte at a time" : ""));
      EXPECT_EQ(scan(c.bytes, byteByByte), c.want);
    }
  }
}

// The owner times a message only while one is under way: a camera that
// stops between messages is not stuck mid-answer, one that stops inside a
// head, a body or a packet is.
TEST(CameraStreamScannerTest, SaysWhenAMessageIsUnderWay) {
  CameraStreamScanner scanner;
  EXPECT_FALSE(scanner.midMessage());
  const std::string whole = kDescribed + frame(0, 100);
  for (std::size_t at = 0; at < whole.size(); ++at) {
    scanner.feed(whole.substr(at, 1));
    const bool ended = at + 1 == kDescribed.size() || at + 1 == whole.size();
    EXPECT_EQ(scanner.midMessage(), !ended) << "after byte " << at;
  }
  scanner.feed("\r\n");
  EXPECT_FALSE(scanner.midMessage());
}

TEST(CameraStreamScannerTest, ARefusalStays) {
  CameraStreamScanner scanner;
  EXPECT_EQ(scanner.feed("<html>"), CameraStreamScanner::invalid());
  EXPECT_EQ(scanner.feed(frame(0, 4)), CameraStreamScanner::invalid());
}

}  // namespace
}  // namespace tolly::relay
