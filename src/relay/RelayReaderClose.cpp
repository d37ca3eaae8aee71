/*
 * Each RTSP client remembers the main context that was dispatching when noteReaderContext ran, as
 * object data holding a reference that GLib drops with the client, and closeReader later runs the
 * close on that context.
 */
#include "relay/RelayReaderClose.h"

namespace tolly::relay {
namespace {

constexpr const char* kContextTag = "tolly-context";

}  // namespace

void noteReaderContext(GstRTSPClient* client) {
  // Only the first context noted counts; later requests keep it.
  if (g_object_get_data(G_OBJECT(client), kContextTag)) return;
  // The source dispatching now is the client's watch, on its own context.
  GSource* source = g_main_current_source();
  GMainContext* context = source ? g_source_get_context(source) : nullptr;
  if (!context) return;
  g_object_set_data_full(G_OBJECT(client), kContextTag, g_main_context_ref(context),
                         [](gpointer data) { g_main_context_unref(static_cast<GMainContext*>(data)); });
}

void closeReader(GstRTSPClient* client) {
  auto* context = static_cast<GMainContext*>(g_object_get_data(G_OBJECT(client), kContextTag));
  if (!context) {
    gst_rtsp_client_close(client);
    return;
  }
  // The client stays referenced until the close runs or is dropped; if the calling thread owns or
  // can acquire that context, the close runs before this returns.
  g_main_context_invoke_full(
      context, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        gst_rtsp_client_close(GST_RTSP_CLIENT(data));
        return G_SOURCE_REMOVE;
      },
      g_object_ref(client), g_object_unref);
}

}  // namespace tolly::relay
