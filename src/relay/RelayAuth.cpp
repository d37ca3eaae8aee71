#include "relay/RelayAuth.h"

#include "relay/RelayReaderClose.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

namespace tolly::relay {
namespace {

struct Users {
  std::mutex mutex;  // Guards list.
  std::vector<RelayFile::User> list;
};

struct TollyRelayAuth {
  GstRTSPAuth parent;
  Users* users;
};

// The login a reader was let in with, kept on its client: the user's name and
// the hash it matched, so a reload can tell whether it still holds.
constexpr const char* kLoginTag = "tolly-login";
struct TollyRelayAuthClass {
  GstRTSPAuthClass parent_class;
};

GType tollyRelayAuthType();

// An IPv4 address as a dual-stack socket shows it ("::ffff:a.b.c.d") in
// its plain form.
std::string plainAddress(std::string address) {
  static constexpr std::string_view kMapped = "::ffff:";
  if (address.rfind(kMapped, 0) == 0 && address.find('.') != std::string::npos) address.erase(0, kMapped.size());
  return address;
}

// Whether the reader is on this computer: a loopback address, or the very
// address the relay was reached at (a hub bound to one address reads the
// relay there, from there). Linux drops packets that arrive from outside with
// one of its own addresses as their source, so neither can come from
// another machine.
bool fromThisComputer(GstRTSPContext* ctx) {
  const gchar* ip = ctx->conn ? gst_rtsp_connection_get_ip(ctx->conn) : nullptr;
  if (!ip) return false;
  const std::string peer = plainAddress(ip);
  if (peer.rfind("127.", 0) == 0 || peer == "::1") return true;
  GSocket* socket = gst_rtsp_connection_get_read_socket(ctx->conn);
  GSocketAddress* local = socket ? g_socket_get_local_address(socket, nullptr) : nullptr;
  if (!local) return false;
  gchar* text = g_inet_address_to_string(g_inet_socket_address_get_address(G_INET_SOCKET_ADDRESS(local)));
  const bool same = text && plainAddress(text) == peer;
  g_free(text);
  g_object_unref(local);
  return same;
}

const RelayFile::User* check(const std::vector<RelayFile::User>& users, const std::string& credentials,
                             bool loopback) {
  const std::size_t colon = credentials.find(':');
  if (colon == std::string::npos) return nullptr;
  const std::string name = credentials.substr(0, colon);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(credentials.data() + colon + 1), credentials.size() - colon - 1,
         digest);
  for (const auto& user : users) {
    if (user.name != name) continue;
    if (user.loopbackOnly && !loopback) return nullptr;
    return CRYPTO_memcmp(digest, user.passwordSHA256.data(), sizeof digest) == 0 ? &user : nullptr;
  }
  return nullptr;
}

// The login the request carries, when the configuration accepts it: the
// user's name and the hash it matched.
std::optional<std::string> acceptedLogin(TollyRelayAuth* self, GstRTSPContext* ctx) {
  gchar* header = nullptr;
  if (!ctx->request ||
      gst_rtsp_message_get_header(ctx->request, GST_RTSP_HDR_AUTHORIZATION, &header, 0) != GST_RTSP_OK) {
    return std::nullopt;
  }
  static constexpr std::string_view kBasic = "Basic ";
  if (g_ascii_strncasecmp(header, kBasic.data(), kBasic.size()) != 0) return std::nullopt;
  gsize length = 0;
  guchar* decoded = g_base64_decode(header + kBasic.size(), &length);
  const std::string credentials(reinterpret_cast<const char*>(decoded), length);
  g_free(decoded);
  const bool local = fromThisComputer(ctx);
  std::lock_guard lock(self->users->mutex);
  const RelayFile::User* user = check(self->users->list, credentials, local);
  if (!user) return std::nullopt;
  return user->name + '\0' + std::string(user->passwordSHA256.begin(), user->passwordSHA256.end());
}

gboolean authenticate(GstRTSPAuth* auth, GstRTSPContext* ctx) {
  auto login = acceptedLogin(reinterpret_cast<TollyRelayAuth*>(auth), ctx);
  if (!login) return FALSE;
  g_object_set_data_full(G_OBJECT(ctx->client), kLoginTag, new std::string(std::move(*login)),
                         [](gpointer data) { delete static_cast<std::string*>(data); });
  ctx->token = gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING, kReaderRole, nullptr);
  // The context does not own the token it is handed here; keep it alive with the client.
  g_object_set_data_full(G_OBJECT(ctx->client), "tolly-relay-token", ctx->token,
                         reinterpret_cast<GDestroyNotify>(gst_rtsp_token_unref));
  return TRUE;
}

// Every DESCRIBE is authenticated before anything else: a stranger gets 401
// at once, whatever the path, and never makes the relay look for a camera.
// The other checks are the server's own.
gboolean check(GstRTSPAuth* auth, GstRTSPContext* ctx, const gchar* what) {
  auto* parent = GST_RTSP_AUTH_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(auth)));
  if (g_str_equal(what, GST_RTSP_AUTH_CHECK_URL) && ctx->method == GST_RTSP_DESCRIBE && !ctx->token &&
      !authenticate(auth, ctx)) {
    gst_rtsp_message_init_response(ctx->response, GST_RTSP_STS_UNAUTHORIZED,
                                   gst_rtsp_status_as_text(GST_RTSP_STS_UNAUTHORIZED), ctx->request);
    GST_RTSP_AUTH_GET_CLASS(auth)->generate_authenticate_header(auth, ctx);
    gst_rtsp_client_send_message(ctx->client, ctx->session, ctx->response);
    return FALSE;
  }
  return parent->check(auth, ctx, what);
}

void finalize(GObject* object) {
  delete reinterpret_cast<TollyRelayAuth*>(object)->users;
  G_OBJECT_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(object)))->finalize(object);
}

void classInit(gpointer klass, gpointer) {
  GST_RTSP_AUTH_CLASS(klass)->authenticate = authenticate;
  GST_RTSP_AUTH_CLASS(klass)->check = check;
  G_OBJECT_CLASS(klass)->finalize = finalize;
}

GType tollyRelayAuthType() {
  static GType type = g_type_register_static_simple(
      GST_TYPE_RTSP_AUTH, "TollyRelayAuth", sizeof(TollyRelayAuthClass), classInit, sizeof(TollyRelayAuth),
      nullptr, GTypeFlags(0));
  return type;
}

}  // namespace

GstRTSPAuth* newRelayAuth(std::vector<RelayFile::User> users) {
  auto* auth = static_cast<TollyRelayAuth*>(g_object_new(tollyRelayAuthType(), nullptr));
  auth->users = new Users;
  auth->users->list = std::move(users);
  gst_rtsp_auth_set_supported_methods(&auth->parent, GST_RTSP_AUTH_BASIC);
  gst_rtsp_auth_set_realm(&auth->parent, "tolly");
  return &auth->parent;
}

void setRelayAuthUsers(GstRTSPAuth* auth, std::vector<RelayFile::User> users) {
  auto* self = reinterpret_cast<TollyRelayAuth*>(auth);
  std::lock_guard lock(self->users->mutex);
  self->users->list = std::move(users);
}

int dropStaleReaders(GstRTSPServer* server, GstRTSPAuth* auth) {
  struct Search {
    std::vector<std::string> accepted;
    std::vector<GstRTSPClient*> stale;  // References.
  } search;
  {
    auto* self = reinterpret_cast<TollyRelayAuth*>(auth);
    std::lock_guard lock(self->users->mutex);
    for (const auto& user : self->users->list) {
      search.accepted.push_back(user.name + '\0' +
                                std::string(user.passwordSHA256.begin(), user.passwordSHA256.end()));
    }
  }
  gst_rtsp_server_client_filter(
      server,
      [](GstRTSPServer*, GstRTSPClient* client, gpointer data) {
        auto* search = static_cast<Search*>(data);
        const auto* login = static_cast<const std::string*>(g_object_get_data(G_OBJECT(client), kLoginTag));
        if (login && std::find(search->accepted.begin(), search->accepted.end(), *login) == search->accepted.end()) {
          search->stale.push_back(GST_RTSP_CLIENT(g_object_ref(client)));
        }
        return GST_RTSP_FILTER_KEEP;
      },
      &search);
  for (GstRTSPClient* client : search.stale) {
    closeReader(client);
    g_object_unref(client);
  }
  return static_cast<int>(search.stale.size());
}

}  // namespace tolly::relay
