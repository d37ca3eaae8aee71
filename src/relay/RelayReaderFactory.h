#pragma once

#include "relay/RelayUpstream.h"

#include <gst/rtsp-server/rtsp-server.h>

#include <memory>

namespace tolly::relay {

// The media factory of one path: each reader gets its own media whose
// streams are fed from the path's upstream (one appsrc per camera stream,
// then a passthrough standing as its payloader), so readers never share a
// pipeline and one reader's PLAY or TEARDOWN cannot disturb another's.
// Returns a new factory (transfer full) holding `upstream`. Its media are
// built on the RTSP client threads.
GstRTSPMediaFactory* newRelayReaderFactory(std::shared_ptr<RelayUpstream> upstream);

}  // namespace tolly::relay
