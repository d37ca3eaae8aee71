/*
 * Serves a small HTTP API on one address. start() binds the address and runs onConnection on
 * pooled threads, one request per connection. onConnection reads the head, and the body when one
 * is announced, then answer() routes it. Requests under the WHEP prefix go to answerWhep and
 * WhepEndpoint. GET /v3/paths/list returns each mount's state with its RTSP and WebRTC readers.
 * Both routes need Basic credentials of a user allowed the API. users_ and configError_ may be
 * replaced from other threads, so they are read under mutex_.
 */
#include "relay/RelayAPI.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace tolly::relay {
namespace {

std::string jsonText(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) {
      char escape[8];
      g_snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string header(const std::string& request, const std::string& name) {
  std::size_t pos = 0;
  // The search only looks just after each CRLF, so the request line is never taken for a header.
  // The first matching header wins, and an absent header gives an empty string.
  while ((pos = request.find("\r\n", pos)) != std::string::npos) {
    pos += 2;
    if (g_ascii_strncasecmp(request.c_str() + pos, (name + ":").c_str(), name.size() + 1) == 0) {
      std::size_t start = pos + name.size() + 1;
      while (start < request.size() && request[start] == ' ') ++start;
      // When no CRLF follows, the value runs to the end of the text.
      return request.substr(start, request.find("\r\n", start) - start);
    }
  }
  return {};
}

std::string response(int status, const char* reason, const std::string& body, bool challenge = false) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Type: application/json\r\nConnection: close\r\n" +
         (challenge ? "WWW-Authenticate: Basic realm=\"tolly\"\r\n" : "") +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

struct ReaderCount {
  std::string path;
  int readers = 0;
};

GstRTSPFilterResult countSessionMedia(GstRTSPSession*, GstRTSPSessionMedia* media, gpointer data) {
  auto* count = static_cast<ReaderCount*>(data);
  gint matched = 0;
  const std::string path = "/" + count->path;
  // Only a match over the whole of "/name" counts, so a media at a shorter path that begins it is
  // not counted for this path.
  if (gst_rtsp_session_media_matches(media, path.c_str(), &matched) && matched == static_cast<gint>(path.size())) {
    ++count->readers;
  }
  // Keep leaves each session and media in place: the filters only count.
  return GST_RTSP_FILTER_KEEP;
}

GstRTSPFilterResult countSession(GstRTSPSessionPool*, GstRTSPSession* session, gpointer data) {
  gst_rtsp_session_filter(session, countSessionMedia, data);
  return GST_RTSP_FILTER_KEEP;
}

}  // namespace

RelayAPI::RelayAPI(const RelayFile& file, GstRTSPServer* server, const RelayMounts& mounts)
    : host_(file.apiHost), port_(file.apiPort), server_(server), mounts_(mounts), users_(file.users) {}

RelayAPI::~RelayAPI() {
  if (service_) {
    g_socket_service_stop(service_);
    g_object_unref(service_);
  }
}

std::string RelayAPI::start() {
  // An offer holds its thread for seconds (the camera, the candidates): as
  // many more threads as there may be sessions, so the hub's polls are never
  // kept waiting behind them.
  service_ = g_threaded_socket_service_new(4 + static_cast<int>(WhepEndpoint::kMostSessions));
  // Brackets are removed from "[::1]" because an address string is parsed without them.
  const std::string host = host_ == "[::1]" ? "::1" : host_;
  GInetAddress* address = g_inet_address_new_from_string(host.c_str());
  GSocketAddress* socketAddress = g_inet_socket_address_new(address, port_);
  GError* error = nullptr;
  const gboolean ok = g_socket_listener_add_address(G_SOCKET_LISTENER(service_), socketAddress, G_SOCKET_TYPE_STREAM,
                                                    G_SOCKET_PROTOCOL_TCP, nullptr, nullptr, &error);
  g_object_unref(socketAddress);
  g_object_unref(address);
  if (!ok) {
    std::string reason = std::string("cannot listen for the API on port ") + std::to_string(port_) + ": " +
                         error->message;
    g_error_free(error);
    // A non-empty return is the reason the API could not listen; an empty one means it is serving.
    return reason;
  }
  g_signal_connect(service_, "run", G_CALLBACK(onConnection), this);
  g_socket_service_start(service_);
  return {};
}

void RelayAPI::setUsers(std::vector<RelayFile::User> users) {
  std::lock_guard lock(mutex_);
  users_ = std::move(users);
}

void RelayAPI::setConfigError(std::string reason) {
  std::lock_guard lock(mutex_);
  configError_ = std::move(reason);
}

gboolean RelayAPI::onConnection(GThreadedSocketService*, GSocketConnection* connection, GObject*, gpointer self) {
  GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(connection));
  GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection));
  // Reads and writes block for at most 10 seconds each.
  g_socket_set_timeout(g_socket_connection_get_socket(connection), 10);
  std::string request;
  char buffer[1024];
  // Reads until the head ends or 16 KiB have come. A head that never ends leaves no body, and the
  // whole text is treated as the head.
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 16384) {
    const gssize n = g_input_stream_read(in, buffer, sizeof buffer, nullptr, nullptr);
    // A closed or failed read drops the connection without a reply. Returning TRUE marks the
    // connection as handled.
    if (n <= 0) return TRUE;
    request.append(buffer, static_cast<std::size_t>(n));
  }
  // A body (a WHEP offer) follows the head when its length is given.
  const std::size_t headEnd = request.find("\r\n\r\n");
  std::string body;
  if (headEnd != std::string::npos) {
    body = request.substr(headEnd + 4);
    request.resize(headEnd + 4);
  }
  const std::string length = header(request, "Content-Length");
  // A Content-Length that does not parse as a number counts as 0.
  const std::size_t expected = length.empty() ? 0 : std::strtoul(length.c_str(), nullptr, 10);
  if (expected > WhepOffer::kMostBytes) {
    const std::string reply = response(413, "Payload Too Large", "{\"error\":\"The offer is too large\"}");
    g_output_stream_write_all(out, reply.data(), reply.size(), nullptr, nullptr, nullptr);
    return TRUE;
  }
  // Bytes already read past the head count toward the body.
  while (body.size() < expected) {
    const gssize n = g_input_stream_read(in, buffer, sizeof buffer, nullptr, nullptr);
    if (n <= 0) return TRUE;
    body.append(buffer, static_cast<std::size_t>(n));
  }
  // Anything sent beyond the announced length is dropped.
  body.resize(std::min(body.size(), expected));
  const std::string reply = static_cast<RelayAPI*>(self)->answer(request, body);
  g_output_stream_write_all(out, reply.data(), reply.size(), nullptr, nullptr, nullptr);
  return TRUE;
}

std::string RelayAPI::answer(const std::string& request, const std::string& body) const {
  const std::string line = request.substr(0, request.find("\r\n"));
  // Any request line holding " " followed by the prefix goes to WHEP, whatever its method.
  if (whep_ && line.find(std::string(" ") + WhepEndpoint::kPrefix) != std::string::npos) {
    return answerWhep(line, request, body);
  }
  const std::string target = line.rfind("GET ", 0) == 0 ? line.substr(4, line.find(' ', 4) - 4) : "";
  // The query is ignored; everything else is 404 before credentials are even checked.
  if (target.substr(0, target.find('?')) != "/v3/paths/list") {
    return response(404, "Not Found", "{\"error\":\"not found\"}");
  }
  if (!allowed(request)) return response(401, "Unauthorized", "{\"error\":\"authentication error\"}", true);
  return response(200, "OK", pathsJSON());
}

bool RelayAPI::allowed(const std::string& request) const {
  const std::string authorization = header(request, "Authorization");
  bool ok = false;
  if (g_ascii_strncasecmp(authorization.c_str(), "Basic ", 6) == 0) {
    gsize length = 0;
    // The decoded credentials are split at the first colon, so the password may itself contain
    // colons.
    guchar* decoded = g_base64_decode(authorization.c_str() + 6, &length);
    const std::string credentials(reinterpret_cast<const char*>(decoded), length);
    g_free(decoded);
    const std::size_t colon = credentials.find(':');
    if (colon != std::string::npos) {
      unsigned char digest[SHA256_DIGEST_LENGTH];
      // Only the SHA-256 of the password is compared with the stored digest. CRYPTO_memcmp takes
      // the same time wherever the digests differ.
      SHA256(reinterpret_cast<const unsigned char*>(credentials.data() + colon + 1),
             credentials.size() - colon - 1, digest);
      // Held while reading users_, because setUsers may replace the list from another thread.
      std::lock_guard lock(mutex_);
      // The loop runs over every user without stopping at a match.
      for (const auto& user : users_) {
        if (user.name == credentials.substr(0, colon) && user.mayUseAPI &&
            CRYPTO_memcmp(digest, user.passwordSHA256.data(), sizeof digest) == 0) {
          ok = true;
        }
      }
    }
  }
  return ok;
}

std::string RelayAPI::answerWhep(const std::string& line, const std::string& request, const std::string& body) const {
  if (!allowed(request)) return response(401, "Unauthorized", "{\"error\":\"authentication error\"}", true);
  const std::size_t space = line.find(' ');
  const std::string method = line.substr(0, space);
  const std::string target = line.substr(space + 1, line.find(' ', space + 1) - space - 1);
  const std::size_t query = target.find('?');
  // rest is the target after the prefix, without its query.
  const std::string rest = target.substr(std::strlen(WhepEndpoint::kPrefix), query == std::string::npos ? std::string::npos
                                                                                   : query - std::strlen(WhepEndpoint::kPrefix));
  const std::string device = header(request, "X-Tolly-Device");
  const std::size_t slash = rest.find('/');
  WhepEndpoint::Reply reply;
  if (method == "POST" && slash == std::string::npos && !rest.empty()) {
    // Video is off only when "video=0" appears in the query.
    const bool video = query == std::string::npos || target.find("video=0", query) == std::string::npos;
    reply = whep_->post(rest, device, video, body);
  } else if (method == "DELETE" && slash != std::string::npos) {
    // The part before the slash goes to remove() as the first argument and everything after it as
    // the second.
    reply = whep_->remove(rest.substr(0, slash), rest.substr(slash + 1), device);
  } else {
    return response(405, "Method Not Allowed", "{\"error\":\"Method not allowed\"}");
  }
  if (reply.status != 201) {
    // A 204 is sent with an empty body; any other non-201 status gets the reason "Refused" and
    // WhepEndpoint's body.
    return response(reply.status, reply.status == 204 ? "No Content" : "Refused", reply.status == 204 ? "" : reply.body);
  }
  // Only 201 carries SDP, along with the Location of the session it created.
  return "HTTP/1.1 201 Created\r\nContent-Type: application/sdp\r\nLocation: " + reply.location +
         "\r\nConnection: close\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n" + reply.body;
}

std::string RelayAPI::pathsJSON() const {
  const auto paths = mounts_.states();
  // The pool is returned with a reference of its own, which is dropped after the loop.
  GstRTSPSessionPool* pool = gst_rtsp_server_get_session_pool(server_);
  std::string items;
  const auto browsers = whep_ ? whep_->sessionsPerPath() : std::map<std::string, int>{};
  for (const auto& [name, ready, failure] : paths) {
    ReaderCount count{name};
    gst_rtsp_session_pool_filter(pool, countSession, &count);
    std::string readers;
    // Each matching RTSP session media adds one rtspSession reader, and each WebRTC session on the
    // path then adds one webRTCSession.
    for (int i = 0; i < count.readers; ++i) {
      readers += std::string(readers.empty() ? "" : ",") + "{\"type\":\"rtspSession\"}";
    }
    if (const auto at = browsers.find(name); at != browsers.end()) {
      for (int i = 0; i < at->second; ++i) {
        readers += std::string(readers.empty() ? "" : ",") + "{\"type\":\"webRTCSession\"}";
      }
    }
    if (!items.empty()) items += ",";
    items += "{\"name\":" + jsonText(name) + ",\"ready\":" + (ready ? "true" : "false") +
             ",\"readers\":[" + readers + "]";
    // sourceError appears only for a path that has a failure.
    if (failure) {
      items += ",\"sourceError\":{\"kind\":" + jsonText(failure->kind) + ",\"text\":" + jsonText(failure->text) + "}";
    }
    items += "}";
  }
  g_object_unref(pool);
  std::string configError;
  {
    std::lock_guard lock(mutex_);
    if (!configError_.empty()) configError = ",\"configError\":" + jsonText(configError_);
  }
  // Every path is one item on a single page, so itemCount is the number of paths; configError is
  // added only when it is set.
  return "{\"pageCount\":1,\"itemCount\":" + std::to_string(paths.size()) + ",\"items\":[" + items + "]" +
         configError + "}";
}

}  // namespace tolly::relay
