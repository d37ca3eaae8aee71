/*
 * Feeds packets to its app sources by stream index; each push hands the source a new copy, so the
 * caller keeps its own buffer or list.
 */
#include "relay/RelayOutlet.h"

#include <gst/app/gstappsrc.h>

namespace tolly::relay {

RelayOutlet::~RelayOutlet() {
  for (GstElement* source : sources_) gst_object_unref(source);
}

void RelayOutlet::push(std::size_t stream, GstBuffer* buffer) const {
  // An index past the last source is ignored.
  if (stream < sources_.size()) gst_app_src_push_buffer(GST_APP_SRC(sources_[stream]), gst_buffer_copy(buffer));
}

void RelayOutlet::push(std::size_t stream, GstBufferList* packets) const {
  if (stream < sources_.size()) {
    gst_app_src_push_buffer_list(GST_APP_SRC(sources_[stream]), gst_buffer_list_copy(packets));
  }
}

}  // namespace tolly::relay
