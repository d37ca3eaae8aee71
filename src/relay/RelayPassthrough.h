#pragma once

#include <gst/gst.h>

namespace tolly::relay {

// An element that forwards a camera's RTP packets unchanged, standing as the
// "payloader" the RTSP server needs for each stream it serves: the server
// picks a stream's payloader by its class, so a plain identity is not taken.
GstElement* newRelayPassthrough();

}  // namespace tolly::relay
