#pragma once

#include "relay/RelayFile.h"

#include <gst/rtsp-server/rtsp-server.h>

#include <vector>

namespace tolly::relay {

// Basic authentication against the configuration's hashed passwords: the
// password a reader sends is hashed with SHA-256 and compared in constant
// time; a loopback-only user is accepted only from this computer. A reader
// without a valid login gets 401, for DESCRIBE before anything else is done. Runs on the RTSP server's context.
// Returns a new GstRTSPAuth (transfer full) holding a copy of `users`.
GstRTSPAuth* newRelayAuth(std::vector<RelayFile::User> users);

// Replaces the accepted users (a new configuration). Any thread.
void setRelayAuthUsers(GstRTSPAuth* auth, std::vector<RelayFile::User> users);

// Closes the connections of readers whose login `auth` no longer accepts (a
// phone removed or paired again); returns how many. Main context.
int dropStaleReaders(GstRTSPServer* server, GstRTSPAuth* auth);

// The media factory role every authenticated reader gets.
inline constexpr const char* kReaderRole = "reader";

}  // namespace tolly::relay
