#pragma once

#include <gst/rtsp-server/rtsp-server.h>

namespace tolly::relay {

// Closing a reader's connection from another thread races the reader's own
// thread, which may be reading from that connection meanwhile: GStreamer's
// RTSP connection then reads from the stream the close took away and spins
// printing criticals. So a reader is closed on its own thread, as the RTSP
// server closes one itself, once that thread is known.

// Client thread, while it handles a request: notes that thread's context.
void noteReaderContext(GstRTSPClient* client);

// Any thread: closes `client`'s connection on its own thread, or at once
// when it has not sent a request yet (nothing is being read then).
void closeReader(GstRTSPClient* client);

}  // namespace tolly::relay
