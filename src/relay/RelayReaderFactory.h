#pragma once

#include "relay/RelayUpstream.h"

#include <gst/rtsp-server/rtsp-server.h>

#include <memory>

namespace tolly::relay {

// The media factory of one path: all its readers share one media whose
// streams are fed from the path's upstream (one appsrc per camera stream,
// then a passthrough standing as its payloader). A reader that PLAYs while
// packets already flow is answered from the passthrough's running sequence
// number and timestamp; the media ends when its last reader leaves.
// Returns a new factory (transfer full) holding `upstream`. Its media are
// built on the RTSP client threads.
GstRTSPMediaFactory* newRelayReaderFactory(std::shared_ptr<RelayUpstream> upstream);

}  // namespace tolly::relay
