// tolly-relay: serves each camera of the hub's relay configuration over
// RTSP/TCP to the hub and the paired phones, one upstream connection per
// camera shared by all its readers, passing media through without decoding.
//
//   tolly-relay CONFIG.yml
//
// Prints one line per event on standard output, problems starting with
// "ERR "; exits 1 with a line naming the fault when the configuration cannot
// be taken at all or a port cannot be opened, and 0 on SIGTERM or SIGINT. A
// path or user the file gets wrong is left out with a line of its own and
// the rest is served. A changed configuration file (or SIGHUP) is reloaded;
// when a new one cannot be taken at all, the cameras stay connected for this
// computer's readers (the hub), but every other reader is cut off until a
// file is taken: the refused file may be the one that revoked a phone.

#include "relay/RelayAPI.h"
#include "relay/RelayAuth.h"
#include "relay/RelayConfigWatch.h"
#include "relay/RelayFile.h"
#include "relay/RelayMounts.h"
#include "relay/RelayReaderClose.h"
#include "relay/RelaySay.h"
#include "relay/WhepEndpoint.h"

#include <glib-unix.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <variant>

namespace {

using tolly::relay::RelayAPI;
using tolly::relay::RelayFile;
using tolly::relay::RelayMounts;
using tolly::relay::say;
using tolly::relay::sayError;

// How long a reader's DESCRIBE waits for a camera that is being connected.
constexpr int kCameraWaitSeconds = 10;

std::optional<std::string> readText(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// GStreamer's and GLib's debug output would print camera URLs with their
// logins; the relay's own lines are its only output, however it is started.
void silenceDebugOutput() {
  for (const char* name : {"GST_DEBUG", "GST_DEBUG_FILE", "GST_DEBUG_DUMP_DOT_DIR", "GST_TRACE", "GST_TRACERS",
                           "GST_LEAKS_TRACER_SIG", "G_MESSAGES_DEBUG", "G_DEBUG"}) {
    unsetenv(name);
  }
}

struct Relay {
  std::string configPath;
  std::string configText;  // The newest text read, taken or refused.
  RelayFile file;
  GstRTSPServer* server = nullptr;
  GstRTSPAuth* auth = nullptr;
  RelayMounts* mounts = nullptr;
  RelayAPI* api = nullptr;
  tolly::relay::WhepEndpoint* whep = nullptr;
  GMainLoop* loop = nullptr;
};

void reportLeftOut(const RelayFile& file) {
  for (const auto& entry : file.leftOut) sayError(entry.reason);
}

// Only the users let in from this computer alone (the hub's own) keep
// reading; everyone else's connection is closed.
void serveOnlyThisComputer(Relay& relay) {
  std::vector<RelayFile::User> local;
  for (const auto& user : relay.file.users) {
    if (user.loopbackOnly) local.push_back(user);
  }
  tolly::relay::setRelayAuthUsers(relay.auth, local);
  relay.api->setUsers(local);
  relay.whep->keepOnly(local);
  if (const int dropped = tolly::relay::dropStaleReaders(relay.server, relay.auth); dropped > 0) {
    say("dropped " + std::to_string(dropped) + " reader(s) until a configuration is taken");
  }
}

void reload(Relay& relay) {
  const auto text = readText(relay.configPath);
  if (!text) {
    sayError("cannot read the new configuration; keeping the one in force");
    return;
  }
  if (*text == relay.configText) return;
  relay.configText = *text;
  auto parsed = RelayFile::parse(*text);
  if (const auto* refusal = std::get_if<std::string>(&parsed)) {
    sayError(*refusal + "; serving this computer's readers only until a configuration is taken");
    relay.api->setConfigError(*refusal);
    serveOnlyThisComputer(relay);
    return;
  }
  RelayFile next = std::get<RelayFile>(std::move(parsed));
  relay.api->setConfigError({});
  reportLeftOut(next);
  if (next.rtspPort != relay.file.rtspPort || next.rtspHost != relay.file.rtspHost ||
      next.apiPort != relay.file.apiPort || next.apiHost != relay.file.apiHost) {
    say("listener addresses changed: they take effect at the next start");
  }
  tolly::relay::setRelayAuthUsers(relay.auth, next.users);
  relay.api->setUsers(next.users);
  relay.mounts->apply(next.paths, next.readTimeoutSeconds, next.leftOut);
  relay.whep->keepOnly(next.users);
  if (const int dropped = tolly::relay::dropStaleReaders(relay.server, relay.auth); dropped > 0) {
    say("dropped " + std::to_string(dropped) + " reader(s) whose login was removed");
  }
  relay.file = std::move(next);
  say("configuration reloaded");
}

// A reader asking for a path whose camera is not streaming gets 503 at once
// while the camera waits for its retry, or after a bounded wait while it is
// being connected, instead of a session that never receives anything. (A
// reader without a valid login never gets here: RelayAuth answers 401.)
GstRTSPStatusCode onDescribe(GstRTSPClient* client, GstRTSPContext* ctx, gpointer data) {
  const auto* relay = static_cast<Relay*>(data);
  const auto* mounts = relay->mounts;
  if (!ctx->uri || !ctx->uri->abspath || ctx->uri->abspath[0] != '/') return GST_RTSP_STS_OK;
  const std::string path = ctx->uri->abspath + 1;
  const auto upstream = mounts->upstream(path);
  if (!upstream) return GST_RTSP_STS_OK;  // The server answers 404.
  RelayMounts::noteReader(client, path);
  tolly::relay::noteReaderContext(client);  // It may be dropped while it waits.
  return upstream->waitReady(kCameraWaitSeconds) ? GST_RTSP_STS_OK : GST_RTSP_STS_SERVICE_UNAVAILABLE;
}

// A reader that connects and never sends a request would hold a connection
// for ever: it is dropped after the read timeout.
void onRequest(GstRTSPClient* client, GstRTSPContext*, gpointer) {
  g_object_set_data(G_OBJECT(client), "tolly-spoke", GINT_TO_POINTER(1));
  tolly::relay::noteReaderContext(client);
}

gboolean onSilenceLimit(gpointer data) {
  auto* client = static_cast<GstRTSPClient*>(data);
  if (!g_object_get_data(G_OBJECT(client), "tolly-spoke")) tolly::relay::closeReader(client);
  return G_SOURCE_REMOVE;
}

void onClientConnected(GstRTSPServer*, GstRTSPClient* client, gpointer data) {
  auto* relay = static_cast<Relay*>(data);
  for (const char* request : {"options-request", "describe-request", "setup-request", "play-request",
                              "get-parameter-request", "set-parameter-request", "teardown-request",
                              "pause-request", "announce-request", "record-request"}) {
    g_signal_connect(client, request, G_CALLBACK(onRequest), nullptr);
  }
  g_signal_connect(client, "pre-describe-request", G_CALLBACK(onDescribe), relay);
  g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, static_cast<guint>(relay->file.readTimeoutSeconds), onSilenceLimit,
                             g_object_ref(client), g_object_unref);
}

gboolean onStopSignal(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tolly-relay CONFIG.yml\n");
    return 2;
  }
  Relay relay;
  relay.configPath = argv[1];
  const auto text = readText(relay.configPath);
  if (!text) {
    sayError("cannot read the configuration " + relay.configPath);
    return 1;
  }
  auto parsed = RelayFile::parse(*text);
  if (const auto* refusal = std::get_if<std::string>(&parsed)) {
    sayError(*refusal);
    return 1;
  }
  relay.configText = *text;
  relay.file = std::get<RelayFile>(std::move(parsed));
  reportLeftOut(relay.file);

  silenceDebugOutput();
  gst_init(nullptr, nullptr);
  relay.loop = g_main_loop_new(nullptr, FALSE);
  relay.server = gst_rtsp_server_new();
  // Every interface: IPv6 and IPv4 on one socket (GLib makes IPv6 sockets
  // dual-stack), as the hub listens, or IPv4 alone without IPv6.
  std::string host = relay.file.rtspHost.empty() ? "::" : relay.file.rtspHost;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  gst_rtsp_server_set_address(relay.server, host.c_str());
  gst_rtsp_server_set_service(relay.server, std::to_string(relay.file.rtspPort).c_str());
  // A thread per reader: a DESCRIBE waiting for its camera holds up no one else.
  GstRTSPThreadPool* pool = gst_rtsp_server_get_thread_pool(relay.server);
  gst_rtsp_thread_pool_set_max_threads(pool, -1);
  g_object_unref(pool);
  relay.auth = tolly::relay::newRelayAuth(relay.file.users);
  gst_rtsp_server_set_auth(relay.server, relay.auth);

  RelayMounts mounts(relay.server);
  relay.mounts = &mounts;
  g_signal_connect(relay.server, "client-connected", G_CALLBACK(onClientConnected), &relay);

  GError* error = nullptr;
  GSource* listener = gst_rtsp_server_create_source(relay.server, nullptr, &error);
  if (!listener && relay.file.rtspHost.empty()) {
    g_clear_error(&error);
    host = "0.0.0.0";
    gst_rtsp_server_set_address(relay.server, host.c_str());
    listener = gst_rtsp_server_create_source(relay.server, nullptr, &error);
  }
  if (!listener) {
    sayError("cannot listen for RTSP on port " + std::to_string(relay.file.rtspPort) + ": " + error->message);
    g_error_free(error);
    return 1;
  }
  g_source_attach(listener, nullptr);

  // Browsers' UDP goes where phones reach the relay, from a fixed range a
  // firewall can open.
  std::string webrtcHost = relay.file.webrtcHost;
  if (webrtcHost.size() > 2 && webrtcHost.front() == '[' && webrtcHost.back() == ']') {
    webrtcHost = webrtcHost.substr(1, webrtcHost.size() - 2);
  }
  const auto lastUDPPort = static_cast<std::uint16_t>(
      std::min<unsigned>(65535u, relay.file.webrtcFirstUDPPort + tolly::relay::WhepEndpoint::kUDPPorts - 1));
  tolly::relay::WhepEndpoint whep(mounts, {webrtcHost, relay.file.webrtcFirstUDPPort, lastUDPPort});
  whep.keepOnly(relay.file.users);
  relay.whep = &whep;
  RelayAPI api(relay.file, relay.server, mounts);
  api.setWhep(&whep);
  relay.api = &api;
  if (const std::string reason = api.start(); !reason.empty()) {
    sayError(reason);
    return 1;
  }
  mounts.apply(relay.file.paths, relay.file.readTimeoutSeconds, relay.file.leftOut);
  tolly::relay::RelayConfigWatch watch(relay.configPath, [&relay] { reload(relay); });
  if (!watch.problem().empty()) say("configuration changes need SIGHUP: " + watch.problem());
  g_unix_signal_add(SIGTERM, onStopSignal, relay.loop);
  g_unix_signal_add(SIGINT, onStopSignal, relay.loop);
  say("[RTSP] listener opened on " + host + ":" + std::to_string(relay.file.rtspPort) + " (TCP)");
  say("[API] listener opened on " + relay.file.apiHost + ":" + std::to_string(relay.file.apiPort));
  g_main_loop_run(relay.loop);

  // Stop taking readers, close the ones there are and the camera
  // connections, then leave without tearing down objects the client and
  // streaming threads may still be finishing with: the exit status is 0
  // however many readers were closing.
  say("stopping");
  g_source_destroy(listener);
  g_source_unref(listener);
  GList* clients = gst_rtsp_server_client_filter(relay.server, nullptr, nullptr);  // References.
  for (GList* c = clients; c; c = c->next) gst_rtsp_client_close(GST_RTSP_CLIENT(c->data));
  g_list_free_full(clients, g_object_unref);
  whep.stop();
  mounts.stop();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}
