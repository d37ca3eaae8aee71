#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tolly {

// The media engine's log: every line is scrubbed of URL user information,
// written to the platform log (subsystem "com.quarnel.tolly", category
// "media") and handed to an optional sink (a host points it at the flight
// recorder). Any thread.
namespace mediaLog {

void log(std::string_view line);
// Installs (or, with an empty function, removes) the sink. The sink is called
// outside the log's lock.
void setSink(std::function<void(const std::string&)> sink);
// Routes FFmpeg's own warnings and errors into this log; once per process.
void installFFmpegLogHandler();

}  // namespace mediaLog
}  // namespace tolly
