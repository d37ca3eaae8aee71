#pragma once

#include <gst/gst.h>

#include <cstddef>
#include <vector>

namespace tolly::relay {

// One reader's inputs, one appsrc per camera stream, into which a path's
// upstream pushes the camera's packets. Holds a reference to each appsrc.
//
// Every push hands the appsrc a buffer or list of its own (a shallow copy:
// the packets' memory is shared, not copied). GStreamer 1.22's appsrc
// reads a buffer list again after handing it on, which is a use after free
// when the list was also held elsewhere (another reader's queue, or the
// upstream while it hands a frame round) and let go meanwhile: the relay
// crashed on it about once a night.
//
// push() runs on the camera's streaming threads; construction and
// destruction on any thread.
class RelayOutlet {
public:
  explicit RelayOutlet(std::vector<GstElement*> sources) : sources_(std::move(sources)) {}  // Takes the references.
  ~RelayOutlet();
  RelayOutlet(const RelayOutlet&) = delete;
  RelayOutlet& operator=(const RelayOutlet&) = delete;

  void push(std::size_t stream, GstBuffer* buffer) const;       // Takes no ownership.
  void push(std::size_t stream, GstBufferList* packets) const;  // Takes no ownership.

private:
  const std::vector<GstElement*> sources_;
};

}  // namespace tolly::relay
