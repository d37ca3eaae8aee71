/*
 * Sends one RTSP DESCRIBE to an rtsp URL and reads the answer's head, returning a message only
 * when the answer is not RTSP, never ends or announces too large a body. Every other outcome, such
 * as another scheme, an unparsable URL, a failed connect or write, or a closed or silent camera,
 * gives nullopt.
 */
#include "relay/CameraPreflight.h"

#include <gio/gio.h>

#include <charconv>
#include <memory>
#include <string_view>

namespace tolly::relay::CameraPreflight {
namespace {

constexpr const char* kInvalid = "Camera's answer is not valid RTSP";
constexpr const char* kEndless = "Camera's answer never ended";

template <typename T>
struct Unref {
  void operator()(T* object) const { g_object_unref(object); }
};
template <typename T>
using Ref = std::unique_ptr<T, Unref<T>>;

// The announced body length of a head, -1 when it announces none.
long long contentLength(std::string_view head) {
  std::size_t at = 0;
  // Matching starts only after a CRLF, so the status line is never taken for a header; the name is
  // compared without regard to case.
  while ((at = head.find("\r\n", at)) != std::string_view::npos) {
    at += 2;
    static constexpr std::string_view kName = "content-length:";
    if (head.size() - at < kName.size() || g_ascii_strncasecmp(head.data() + at, kName.data(), kName.size()) != 0) {
      continue;
    }
    std::size_t start = at + kName.size();
    while (start < head.size() && head[start] == ' ') ++start;
    long long value = 0;
    const auto [end, error] = std::from_chars(head.data() + start, head.data() + head.size(), value);
    // A value that is not a number counts as 0, so it never exceeds the body limit.
    return error == std::errc() ? value : 0;
  }
  return -1;
}

}  // namespace

std::optional<std::string> check(const std::string& url) {
  if (g_ascii_strncasecmp(url.c_str(), "rtsp://", 7) != 0) return std::nullopt;
  GUri* parsed = g_uri_parse(url.c_str(), G_URI_FLAGS_ENCODED, nullptr);
  if (!parsed) return std::nullopt;
  // The request names the stream without its login.
  gchar* bare = g_uri_to_string_partial(parsed, G_URI_HIDE_USERINFO);
  const std::string target = bare;
  g_free(bare);
  g_uri_unref(parsed);

  Ref<GSocketClient> client(g_socket_client_new());
  g_socket_client_set_timeout(client.get(), kSeconds);
  Ref<GSocketConnection> connection(
      g_socket_client_connect_to_uri(client.get(), url.c_str(), 554, nullptr, nullptr));
  if (!connection) return std::nullopt;
  GSocket* socket = g_socket_connection_get_socket(connection.get());
  g_socket_set_timeout(socket, kSeconds);
  const std::string request =
      "DESCRIBE " + target + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\nUser-Agent: tolly-relay\r\n\r\n";
  if (!g_output_stream_write_all(g_io_stream_get_output_stream(G_IO_STREAM(connection.get())), request.data(),
                                 request.size(), nullptr, nullptr, nullptr)) {
    return std::nullopt;
  }
  GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(connection.get()));
  // One deadline for the whole head, in microseconds, checked only between reads.
  const gint64 deadline = g_get_monotonic_time() + gint64{kSeconds} * G_USEC_PER_SEC;
  std::string head;
  char buffer[4096];
  while (true) {
    if (const auto end = head.find("\r\n\r\n"); end != std::string::npos) {
      // Keeps the final header's CRLF and drops the blank line.
      head.resize(end + 2);
      break;
    }
    // A line that never ends, or a head without end.
    const std::size_t lineStart = head.rfind("\r\n");
    // Bytes of the unfinished last line: after "RTSP/1.0 200 OK\r\nCSeq: 1" this is 7.
    const std::size_t line = head.size() - (lineStart == std::string::npos ? 0 : lineStart + 2);
    if (line > kMostLineBytes || head.size() > kMostHeadBytes) return std::string(kEndless);
    if (g_get_monotonic_time() > deadline) return std::string(kEndless);
    const gssize n = g_input_stream_read(in, buffer, sizeof buffer, nullptr, nullptr);
    if (n <= 0) {
      // Closed or silent: nothing to tell, unless what came was not RTSP.
      if (!head.empty() && head.rfind("RTSP/1.", 0) != 0) return std::string(kInvalid);
      return std::nullopt;
    }
    head.append(buffer, static_cast<std::size_t>(n));
    // Once seven bytes are in, the head must begin with "RTSP/1."; fewer bytes are judged only
    // when the stream ends.
    if (head.size() >= 7 && head.rfind("RTSP/1.", 0) != 0) return std::string(kInvalid);
  }
  // Only the announced length is checked; the body itself is never read.
  if (contentLength(head) > kMostBodyBytes) return std::string(kInvalid);
  return std::nullopt;
}

}  // namespace tolly::relay::CameraPreflight
