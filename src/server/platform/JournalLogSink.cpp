/*
 * Writes log lines to journald as structured fields, falling back to standard error per line when
 * the send fails. The process's sink is chosen by whether the journal socket exists.
 */
#include "server/platform/JournalLogSink.h"

#include <syslog.h>
#include <systemd/sd-journal.h>

#include <string>

namespace tolly {
namespace {

int priority(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return LOG_DEBUG;
    case LogLevel::info: return LOG_INFO;
    case LogLevel::notice: return LOG_NOTICE;
    case LogLevel::error: return LOG_ERR;
    case LogLevel::fault: return LOG_CRIT;
  }
  // Reached only for a level outside the enumerators; such lines go to the journal at info.
  return LOG_INFO;
}

}  // namespace

void JournalLogSink::write(LogLevel level, std::string_view subsystem, std::string_view category,
                           std::string_view message) {
  // The text is copied because sd_journal_send's %s needs NUL-terminated strings.
  const std::string m(message), s(subsystem), c(category);
  const int rc = sd_journal_send("MESSAGE=%s", m.c_str(), "PRIORITY=%d", priority(level),
                                 "SYSLOG_IDENTIFIER=tollymac", "TOLLY_SUBSYSTEM=%s", s.c_str(),
                                 "TOLLY_CATEGORY=%s", c.c_str(), nullptr);
  if (rc < 0) fallback_.write(level, subsystem, category, message);
}

std::shared_ptr<LogSink> makePlatformLogSink(const std::filesystem::path& journalSocket) {
  std::error_code ec;
  // ec absorbs errors, so a missing or unreadable path counts as no socket and picks standard
  // error.
  if (std::filesystem::is_socket(journalSocket, ec)) return std::make_shared<JournalLogSink>();
  return std::make_shared<StderrLogSink>();
}

}  // namespace tolly
