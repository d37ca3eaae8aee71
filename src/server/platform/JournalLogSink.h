#pragma once

#include "core/diagnostics/Log.h"

#include <filesystem>
#include <memory>

namespace tolly {

// journald entries with SYSLOG_IDENTIFIER=tollymac and the subsystem and
// category as fields. An entry the journal refuses goes to standard error, so
// a line is never lost silently.
class JournalLogSink final : public LogSink {
public:
  void write(LogLevel level, std::string_view subsystem, std::string_view category,
             std::string_view message) override;

private:
  StderrLogSink fallback_;
};

// The platform log for this process: the journal when its socket exists,
// standard error otherwise.
std::shared_ptr<LogSink> makePlatformLogSink(
    const std::filesystem::path& journalSocket = "/run/systemd/journal/socket");

}  // namespace tolly
