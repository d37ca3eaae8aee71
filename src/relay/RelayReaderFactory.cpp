#include "relay/RelayReaderFactory.h"

#include "relay/RelayAuth.h"
#include "relay/RelayPassthrough.h"

#include <gst/app/gstappsrc.h>

#include <string>
#include <vector>

namespace tolly::relay {
namespace {

struct ReaderFactory {
  GstRTSPMediaFactory parent;
  std::shared_ptr<RelayUpstream>* upstream;
};
struct ReaderFactoryClass {
  GstRTSPMediaFactoryClass parent_class;
};

// A reader slower than the camera loses its oldest packets instead of
// growing the relay's memory.
constexpr guint64 kReaderBacklogBytes = 2 * 1024 * 1024;

GstElement* createElement(GstRTSPMediaFactory* factory, const GstRTSPUrl*) {
  const auto& upstream = *reinterpret_cast<ReaderFactory*>(factory)->upstream;
  const std::vector<GstCaps*> caps = upstream->caps();
  if (caps.empty()) return nullptr;  // The camera went away since DESCRIBE was let through.
  GstElement* top = gst_bin_new(nullptr);
  std::vector<GstElement*> sources;
  for (std::size_t i = 0; i < caps.size(); ++i) {
    GstElement* source = gst_element_factory_make("appsrc", nullptr);
    g_object_set(source, "caps", caps[i], "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE,
                 "block", FALSE, "max-bytes", kReaderBacklogBytes, "leaky-type", GST_APP_LEAKY_TYPE_DOWNSTREAM,
                 nullptr);
    gst_caps_unref(caps[i]);
    GstElement* pay = newRelayPassthrough();
    gst_object_set_name(GST_OBJECT(pay), ("pay" + std::to_string(i)).c_str());
    gst_bin_add_many(GST_BIN(top), source, pay, nullptr);
    gst_element_link(source, pay);
    sources.push_back(GST_ELEMENT(gst_object_ref(source)));
  }
  auto handle = upstream->attach(std::make_unique<RelayUpstream::Outlet>(std::move(sources)));
  // The reader stops receiving when its media lets go of the element.
  g_object_set_data_full(G_OBJECT(top), "tolly-outlet", new std::shared_ptr<void>(std::move(handle)),
                         [](gpointer data) { delete static_cast<std::shared_ptr<void>*>(data); });
  return top;
}

// One media per path whatever the URL's spelling (host, query), so every
// reader of the path shares it.
gchar* genKey(GstRTSPMediaFactory*, const GstRTSPUrl*) { return g_strdup("path"); }

void finalize(GObject* object) {
  delete reinterpret_cast<ReaderFactory*>(object)->upstream;
  G_OBJECT_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(object)))->finalize(object);
}

void classInit(gpointer klass, gpointer) {
  GST_RTSP_MEDIA_FACTORY_CLASS(klass)->create_element = createElement;
  GST_RTSP_MEDIA_FACTORY_CLASS(klass)->gen_key = genKey;
  G_OBJECT_CLASS(klass)->finalize = finalize;
}

GType readerFactoryType() {
  static GType type = g_type_register_static_simple(GST_TYPE_RTSP_MEDIA_FACTORY, "TollyRelayReaderFactory",
                                                    sizeof(ReaderFactoryClass), classInit, sizeof(ReaderFactory),
                                                    nullptr, GTypeFlags(0));
  return type;
}

}  // namespace

GstRTSPMediaFactory* newRelayReaderFactory(std::shared_ptr<RelayUpstream> upstream) {
  auto* factory = static_cast<ReaderFactory*>(g_object_new(readerFactoryType(), nullptr));
  factory->upstream = new std::shared_ptr<RelayUpstream>(std::move(upstream));
  auto* base = &factory->parent;
  // Shared: one set of appsrcs, one rtpbin and one set of streaming threads
  // per path instead of per reader; each reader only adds its transport.
  gst_rtsp_media_factory_set_shared(base, TRUE);
  gst_rtsp_media_factory_set_protocols(base, GST_RTSP_LOWER_TRANS_TCP);
  gst_rtsp_media_factory_add_role(base, kReaderRole, GST_RTSP_PERM_MEDIA_FACTORY_ACCESS, G_TYPE_BOOLEAN, TRUE,
                                  GST_RTSP_PERM_MEDIA_FACTORY_CONSTRUCT, G_TYPE_BOOLEAN, TRUE, nullptr);
  return base;
}

}  // namespace tolly::relay
