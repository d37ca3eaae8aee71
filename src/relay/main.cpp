// tolly-relay: serves each camera of the hub's relay configuration over
// RTSP/TCP to the hub and the paired phones, one upstream connection per
// camera shared by all its readers, passing media through without decoding.
//
//   tolly-relay CONFIG.yml
//
// Prints one line per event on standard output; exits 1 with a line naming
// the fault when the configuration is damaged or a port cannot be opened.

#include "relay/RelayAPI.h"
#include "relay/RelayAuth.h"
#include "relay/RelayFile.h"
#include "relay/RelayPassthrough.h"

#include <glib-unix.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <variant>

namespace {

using tolly::relay::RelayAPI;
using tolly::relay::RelayFile;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

struct SourceFactory {
  GstRTSPMediaFactory parent;
};
struct SourceFactoryClass {
  GstRTSPMediaFactoryClass parent_class;
};

// Each pad rtspsrc adds carries one stream's RTP packets as the camera sent
// them: it becomes a stream of the media through a passthrough element, since
// the server needs an element to stand as the stream's payloader.
void onSourcePad(GstElement*, GstPad* pad, gpointer bin) {
  GstElement* identity = tolly::relay::newRelayPassthrough();
  gst_bin_add(GST_BIN(bin), identity);
  gst_element_sync_state_with_parent(identity);
  GstPad* sink = gst_element_get_static_pad(identity, "sink");
  gst_pad_link(pad, sink);
  gst_object_unref(sink);
  GstPad* src = gst_element_get_static_pad(identity, "src");
  GstPad* ghost = gst_ghost_pad_new(nullptr, src);
  gst_object_unref(src);
  gst_pad_set_active(ghost, TRUE);
  gst_element_add_pad(GST_ELEMENT(bin), ghost);
}

void onSourceNoMorePads(GstElement*, gpointer bin) { gst_element_no_more_pads(GST_ELEMENT(bin)); }

// The camera's streams, passed through without decoding: rtspsrc inside
// the bin the server treats as a dynamic payloader ("dynpay0").
GstElement* createSourceElement(GstRTSPMediaFactory* factory, const GstRTSPUrl*) {
  const auto* source = static_cast<const char*>(g_object_get_data(G_OBJECT(factory), "tolly-source"));
  GstElement* top = gst_bin_new(nullptr);
  GstElement* dynpay = gst_bin_new("dynpay0");
  GstElement* rtspsrc = gst_element_factory_make("rtspsrc", nullptr);
  if (!rtspsrc) {
    gst_object_unref(top);
    gst_object_unref(dynpay);
    return nullptr;
  }
  g_object_set(rtspsrc, "location", source, "protocols", GST_RTSP_LOWER_TRANS_TCP, "latency", 200u, "timeout",
               G_GUINT64_CONSTANT(10000000), nullptr);
  gst_bin_add(GST_BIN(dynpay), rtspsrc);
  gst_bin_add(GST_BIN(top), dynpay);
  g_signal_connect(rtspsrc, "pad-added", G_CALLBACK(onSourcePad), dynpay);
  g_signal_connect(rtspsrc, "no-more-pads", G_CALLBACK(onSourceNoMorePads), dynpay);
  return top;
}

void sourceFactoryClassInit(gpointer klass, gpointer) {
  GST_RTSP_MEDIA_FACTORY_CLASS(klass)->create_element = createSourceElement;
}

GType sourceFactoryType() {
  static GType type = g_type_register_static_simple(GST_TYPE_RTSP_MEDIA_FACTORY, "TollyRelaySourceFactory",
                                                    sizeof(SourceFactoryClass), sourceFactoryClassInit,
                                                    sizeof(SourceFactory), nullptr, GTypeFlags(0));
  return type;
}

struct PathContext {
  std::string name;
};

void onMediaPrepared(GstRTSPMedia*, gpointer data) {
  const auto* path = static_cast<PathContext*>(data);
  RelayAPI::setReady(path->name, true);
  say("[path " + path->name + "] stream ready");
}

void onMediaUnprepared(GstRTSPMedia*, gpointer data) {
  const auto* path = static_cast<PathContext*>(data);
  RelayAPI::setReady(path->name, false);
  say("[path " + path->name + "] stream closed");
}

void onMediaConstructed(GstRTSPMediaFactory*, GstRTSPMedia* media, gpointer data) {
  g_signal_connect(media, "prepared", G_CALLBACK(onMediaPrepared), data);
  g_signal_connect(media, "unprepared", G_CALLBACK(onMediaUnprepared), data);
}

GstRTSPMediaFactory* factoryFor(const RelayFile::Path& path) {
  auto* factory = static_cast<GstRTSPMediaFactory*>(g_object_new(sourceFactoryType(), nullptr));
  g_object_set_data_full(G_OBJECT(factory), "tolly-source", g_strdup(path.source.c_str()), g_free);
  gst_rtsp_media_factory_set_shared(factory, TRUE);  // One upstream connection for all readers.
  gst_rtsp_media_factory_set_protocols(factory, GST_RTSP_LOWER_TRANS_TCP);
  gst_rtsp_media_factory_add_role(factory, tolly::relay::kReaderRole, GST_RTSP_PERM_MEDIA_FACTORY_ACCESS,
                                  G_TYPE_BOOLEAN, TRUE, GST_RTSP_PERM_MEDIA_FACTORY_CONSTRUCT, G_TYPE_BOOLEAN,
                                  TRUE, nullptr);
  g_signal_connect_data(factory, "media-constructed", G_CALLBACK(onMediaConstructed), new PathContext{path.name},
                        [](gpointer data, GClosure*) { delete static_cast<PathContext*>(data); },
                        GConnectFlags(0));
  return factory;
}

// A reader that connects and never sends a request would hold a connection
// for ever: it is dropped after the read timeout.
void onRequest(GstRTSPClient* client, GstRTSPContext*, gpointer) {
  g_object_set_data(G_OBJECT(client), "tolly-spoke", GINT_TO_POINTER(1));
}

gboolean onSilenceLimit(gpointer data) {
  auto* client = static_cast<GstRTSPClient*>(data);
  if (!g_object_get_data(G_OBJECT(client), "tolly-spoke")) gst_rtsp_client_close(client);
  return G_SOURCE_REMOVE;
}

void onClientConnected(GstRTSPServer*, GstRTSPClient* client, gpointer limit) {
  for (const char* request : {"options-request", "describe-request", "setup-request", "play-request",
                              "get-parameter-request", "set-parameter-request", "teardown-request",
                              "pause-request", "announce-request", "record-request"}) {
    g_signal_connect(client, request, G_CALLBACK(onRequest), nullptr);
  }
  g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, GPOINTER_TO_UINT(limit), onSilenceLimit, g_object_ref(client),
                             g_object_unref);
}

gboolean onStopSignal(gpointer loop) {
  say("stopping");
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tolly-relay CONFIG.yml\n");
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    say(std::string("cannot read the configuration ") + argv[1]);
    return 1;
  }
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = RelayFile::parse(text.str());
  if (const auto* refusal = std::get_if<std::string>(&parsed)) {
    say(*refusal);
    return 1;
  }
  const RelayFile file = std::get<RelayFile>(std::move(parsed));

  gst_init(nullptr, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  GstRTSPServer* server = gst_rtsp_server_new();
  const std::string host = file.rtspHost.empty() ? "0.0.0.0" : file.rtspHost;
  gst_rtsp_server_set_address(server, host.c_str());
  gst_rtsp_server_set_service(server, std::to_string(file.rtspPort).c_str());
  GstRTSPAuth* auth = tolly::relay::newRelayAuth(file.users);
  gst_rtsp_server_set_auth(server, auth);
  g_object_unref(auth);

  g_signal_connect(server, "client-connected", G_CALLBACK(onClientConnected),
                   GUINT_TO_POINTER(static_cast<guint>(file.readTimeoutSeconds)));

  GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(server);
  for (const auto& path : file.paths) {
    gst_rtsp_mount_points_add_factory(mounts, ("/" + path.name).c_str(), factoryFor(path));
  }
  g_object_unref(mounts);

  GError* error = nullptr;
  GSource* listener = gst_rtsp_server_create_source(server, nullptr, &error);
  if (!listener) {
    say("cannot listen for RTSP on port " + std::to_string(file.rtspPort) + ": " + error->message);
    g_error_free(error);
    return 1;
  }
  g_source_attach(listener, nullptr);
  g_source_unref(listener);

  RelayAPI api(file, server);
  if (const std::string reason = api.start(); !reason.empty()) {
    say(reason);
    return 1;
  }
  g_unix_signal_add(SIGTERM, onStopSignal, loop);
  g_unix_signal_add(SIGINT, onStopSignal, loop);
  say("[RTSP] listener opened on " + host + ":" + std::to_string(file.rtspPort) + " (TCP)");
  say("[API] listener opened on " + file.apiHost + ":" + std::to_string(file.apiPort));
  g_main_loop_run(loop);
  g_object_unref(server);
  g_main_loop_unref(loop);
  return 0;
}
