#include "relay/RelayAPI.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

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
  while ((pos = request.find("\r\n", pos)) != std::string::npos) {
    pos += 2;
    if (g_ascii_strncasecmp(request.c_str() + pos, (name + ":").c_str(), name.size() + 1) == 0) {
      std::size_t start = pos + name.size() + 1;
      while (start < request.size() && request[start] == ' ') ++start;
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
  if (gst_rtsp_session_media_matches(media, path.c_str(), &matched) && matched == static_cast<gint>(path.size())) {
    ++count->readers;
  }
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
  service_ = g_threaded_socket_service_new(4);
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
  g_socket_set_timeout(g_socket_connection_get_socket(connection), 10);
  std::string request;
  char buffer[1024];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 16384) {
    const gssize n = g_input_stream_read(in, buffer, sizeof buffer, nullptr, nullptr);
    if (n <= 0) return TRUE;
    request.append(buffer, static_cast<std::size_t>(n));
  }
  const std::string reply = static_cast<RelayAPI*>(self)->answer(request);
  g_output_stream_write_all(out, reply.data(), reply.size(), nullptr, nullptr, nullptr);
  return TRUE;
}

std::string RelayAPI::answer(const std::string& request) const {
  const std::string line = request.substr(0, request.find("\r\n"));
  const std::string target = line.rfind("GET ", 0) == 0 ? line.substr(4, line.find(' ', 4) - 4) : "";
  if (target.substr(0, target.find('?')) != "/v3/paths/list") {
    return response(404, "Not Found", "{\"error\":\"not found\"}");
  }
  const std::string authorization = header(request, "Authorization");
  bool allowed = false;
  if (g_ascii_strncasecmp(authorization.c_str(), "Basic ", 6) == 0) {
    gsize length = 0;
    guchar* decoded = g_base64_decode(authorization.c_str() + 6, &length);
    const std::string credentials(reinterpret_cast<const char*>(decoded), length);
    g_free(decoded);
    const std::size_t colon = credentials.find(':');
    if (colon != std::string::npos) {
      unsigned char digest[SHA256_DIGEST_LENGTH];
      SHA256(reinterpret_cast<const unsigned char*>(credentials.data() + colon + 1),
             credentials.size() - colon - 1, digest);
      std::lock_guard lock(mutex_);
      for (const auto& user : users_) {
        if (user.name == credentials.substr(0, colon) && user.mayUseAPI &&
            CRYPTO_memcmp(digest, user.passwordSHA256.data(), sizeof digest) == 0) {
          allowed = true;
        }
      }
    }
  }
  if (!allowed) return response(401, "Unauthorized", "{\"error\":\"authentication error\"}", true);
  return response(200, "OK", pathsJSON());
}

std::string RelayAPI::pathsJSON() const {
  const auto paths = mounts_.states();
  GstRTSPSessionPool* pool = gst_rtsp_server_get_session_pool(server_);
  std::string items;
  for (const auto& [name, ready, failure] : paths) {
    ReaderCount count{name};
    gst_rtsp_session_pool_filter(pool, countSession, &count);
    std::string readers;
    for (int i = 0; i < count.readers; ++i) {
      readers += std::string(readers.empty() ? "" : ",") + "{\"type\":\"rtspSession\"}";
    }
    if (!items.empty()) items += ",";
    items += "{\"name\":" + jsonText(name) + ",\"ready\":" + (ready ? "true" : "false") +
             ",\"readers\":[" + readers + "]";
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
  return "{\"pageCount\":1,\"itemCount\":" + std::to_string(paths.size()) + ",\"items\":[" + items + "]" +
         configError + "}";
}

}  // namespace tolly::relay
