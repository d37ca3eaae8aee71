#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace tolly {

enum class LogLevel { debug, info, notice, error, fault };

// Where log lines go: the platform log (journald) or standard error.
class LogSink {
public:
  virtual ~LogSink() = default;
  // Any thread; must not block for long.
  virtual void write(LogLevel level, std::string_view subsystem, std::string_view category,
                     std::string_view message) = 0;
};

// Writes to standard error, one line per entry. The default sink.
class StderrLogSink final : public LogSink {
public:
  void write(LogLevel level, std::string_view subsystem, std::string_view category,
             std::string_view message) override;
};

// The process's platform log. Installed once by the entry before anything
// logs; until then lines go to standard error.
void setPlatformLogSink(std::shared_ptr<LogSink> sink);
std::shared_ptr<LogSink> platformLogSink();

// A (subsystem, category) pair of the platform log, e.g. the server's
// ("com.quarnel.tollymac", "server").
class Logger {
public:
  Logger(std::string subsystem, std::string category)
      : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

  void log(LogLevel level, std::string_view message) const;
  void debug(std::string_view m) const { log(LogLevel::debug, m); }
  void info(std::string_view m) const { log(LogLevel::info, m); }
  void notice(std::string_view m) const { log(LogLevel::notice, m); }
  void error(std::string_view m) const { log(LogLevel::error, m); }
  void fault(std::string_view m) const { log(LogLevel::fault, m); }

private:
  std::string subsystem_;
  std::string category_;
};

std::string_view levelName(LogLevel level);

}  // namespace tolly
