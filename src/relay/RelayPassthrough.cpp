#include "relay/RelayPassthrough.h"

#include <gst/base/gstbasetransform.h>

#include <atomic>

namespace tolly::relay {
namespace {

struct Passthrough {
  GstBaseTransform parent;
  // The next packet's sequence number and the last RTP timestamp, for the
  // RTP-Info of a PLAY that comes while packets already flow.
  std::atomic<guint> nextSeqnum;
  std::atomic<guint> timestamp;
};
struct PassthroughClass {
  GstBaseTransformClass parent_class;
};

void notePacket(Passthrough* self, GstBuffer* buffer) {
  guint8 header[8];
  if (gst_buffer_extract(buffer, 0, header, sizeof header) == sizeof header && (header[0] >> 6) == 2) {
    self->nextSeqnum = ((static_cast<guint>(header[2]) << 8 | header[3]) + 1u) & 0xffffu;
    self->timestamp = static_cast<guint>(header[4]) << 24 | static_cast<guint>(header[5]) << 16 |
                      static_cast<guint>(header[6]) << 8 | header[7];
  }
}

GstFlowReturn transformInPlace(GstBaseTransform* transform, GstBuffer* buffer) {
  notePacket(reinterpret_cast<Passthrough*>(transform), buffer);
  return GST_FLOW_OK;
}

// A list (a video frame's packets) goes on whole: the base class would push
// its packets one by one, and the server sends a list to a reader in one
// write.
GstFlowReturn chainList(GstPad*, GstObject* parent, GstBufferList* list) {
  auto* self = reinterpret_cast<Passthrough*>(parent);
  if (const guint length = gst_buffer_list_length(list); length > 0) {
    notePacket(self, gst_buffer_list_get(list, length - 1));
  }
  return gst_pad_push_list(GST_BASE_TRANSFORM_SRC_PAD(parent), list);
}

enum { kPropertyPayloadType = 1, kPropertySeqnum, kPropertyTimestamp };

// "pt": the payload type the camera chose, which the server asks every
// payloader for.
void getProperty(GObject* object, guint id, GValue* value, GParamSpec* spec) {
  auto* self = reinterpret_cast<Passthrough*>(object);
  if (id == kPropertySeqnum || id == kPropertyTimestamp) {
    // Without these the server cannot answer a PLAY that joins running
    // packets: it fails with 500 when no first packet is held for it.
    g_value_set_uint(value, id == kPropertySeqnum ? self->nextSeqnum.load() : self->timestamp.load());
    return;
  }
  if (id != kPropertyPayloadType) {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
    return;
  }
  guint payloadType = 96;
  if (GstCaps* caps = gst_pad_get_current_caps(GST_BASE_TRANSFORM_SRC_PAD(object))) {
    gint pt = 0;
    if (gst_structure_get_int(gst_caps_get_structure(caps, 0), "payload", &pt)) payloadType = static_cast<guint>(pt);
    gst_caps_unref(caps);
  }
  g_value_set_uint(value, payloadType);
}

void classInit(gpointer klass, gpointer) {
  static GstStaticPadTemplate sink =
      GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS("application/x-rtp"));
  static GstStaticPadTemplate src =
      GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS("application/x-rtp"));
  auto* element = GST_ELEMENT_CLASS(klass);
  gst_element_class_add_static_pad_template(element, &sink);
  gst_element_class_add_static_pad_template(element, &src);
  gst_element_class_set_static_metadata(element, "Relay passthrough", "Codec/Payloader/Network/RTP",
                                        "Forwards RTP packets unchanged", "Tolly");
  G_OBJECT_CLASS(klass)->get_property = getProperty;
  g_object_class_install_property(G_OBJECT_CLASS(klass), kPropertyPayloadType,
                                  g_param_spec_uint("pt", "Payload type", "The camera's RTP payload type", 0, 127,
                                                    96, G_PARAM_READABLE));
  g_object_class_install_property(G_OBJECT_CLASS(klass), kPropertySeqnum,
                                  g_param_spec_uint("seqnum", "Sequence number", "The next packet's sequence number",
                                                    0, 65535, 0, G_PARAM_READABLE));
  g_object_class_install_property(G_OBJECT_CLASS(klass), kPropertyTimestamp,
                                  g_param_spec_uint("timestamp", "Timestamp", "The last packet's RTP timestamp", 0,
                                                    G_MAXUINT32, 0, G_PARAM_READABLE));
  auto* transform = GST_BASE_TRANSFORM_CLASS(klass);
  transform->transform_ip = transformInPlace;
  transform->passthrough_on_same_caps = TRUE;
}

void instanceInit(GTypeInstance* instance, gpointer) {
  new (&reinterpret_cast<Passthrough*>(instance)->nextSeqnum) std::atomic<guint>(0);
  new (&reinterpret_cast<Passthrough*>(instance)->timestamp) std::atomic<guint>(0);
  gst_base_transform_set_passthrough(GST_BASE_TRANSFORM(instance), TRUE);
  gst_pad_set_chain_list_function(GST_BASE_TRANSFORM_SINK_PAD(instance), chainList);
}

GType passthroughType() {
  static GType type = [] {
    GTypeInfo info{};
    info.class_size = sizeof(PassthroughClass);
    info.class_init = classInit;
    info.instance_size = sizeof(Passthrough);
    info.instance_init = instanceInit;
    return g_type_register_static(GST_TYPE_BASE_TRANSFORM, "TollyRelayPassthrough", &info, GTypeFlags(0));
  }();
  return type;
}

}  // namespace

GstElement* newRelayPassthrough() { return GST_ELEMENT(g_object_new(passthroughType(), nullptr)); }

}  // namespace tolly::relay
