#include "relay/RelayAuth.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <mutex>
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

bool fromLoopback(GstRTSPContext* ctx) {
  const gchar* ip = ctx->conn ? gst_rtsp_connection_get_ip(ctx->conn) : nullptr;
  if (!ip) return false;
  const std::string address(ip);
  return address == "127.0.0.1" || address == "::1" || address == "::ffff:127.0.0.1";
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

gboolean authenticate(GstRTSPAuth* auth, GstRTSPContext* ctx) {
  auto* self = reinterpret_cast<TollyRelayAuth*>(auth);
  gchar* header = nullptr;
  if (!ctx->request ||
      gst_rtsp_message_get_header(ctx->request, GST_RTSP_HDR_AUTHORIZATION, &header, 0) != GST_RTSP_OK) {
    return FALSE;
  }
  static constexpr std::string_view kBasic = "Basic ";
  if (g_ascii_strncasecmp(header, kBasic.data(), kBasic.size()) != 0) return FALSE;
  gsize length = 0;
  guchar* decoded = g_base64_decode(header + kBasic.size(), &length);
  const std::string credentials(reinterpret_cast<const char*>(decoded), length);
  g_free(decoded);
  const RelayFile::User* user = nullptr;
  std::string login;
  {
    std::lock_guard lock(self->users->mutex);
    user = check(self->users->list, credentials, fromLoopback(ctx));
    if (user) login = user->name + '\0' + std::string(user->passwordSHA256.begin(), user->passwordSHA256.end());
  }
  if (!user) return FALSE;
  g_object_set_data_full(G_OBJECT(ctx->client), kLoginTag, new std::string(std::move(login)),
                         [](gpointer data) { delete static_cast<std::string*>(data); });
  ctx->token = gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING, kReaderRole, nullptr);
  // The context does not own the token it is handed here; keep it alive with the client.
  g_object_set_data_full(G_OBJECT(ctx->client), "tolly-relay-token", ctx->token,
                         reinterpret_cast<GDestroyNotify>(gst_rtsp_token_unref));
  return TRUE;
}

void finalize(GObject* object) {
  delete reinterpret_cast<TollyRelayAuth*>(object)->users;
  G_OBJECT_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(object)))->finalize(object);
}

void classInit(gpointer klass, gpointer) {
  GST_RTSP_AUTH_CLASS(klass)->authenticate = authenticate;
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
    gst_rtsp_client_close(client);
    g_object_unref(client);
  }
  return static_cast<int>(search.stale.size());
}

}  // namespace tolly::relay
