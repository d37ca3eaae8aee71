#include "core/diagnostics/Log.h"

#include "core/model/PrintableText.h"

#include <cstdio>
#include <mutex>

namespace tolly {
namespace {

std::mutex sinkMutex;
std::shared_ptr<LogSink> currentSink;  // The platform log; null means stderr.

}  // namespace

std::string_view levelName(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return "debug";
    case LogLevel::info: return "info";
    case LogLevel::notice: return "notice";
    case LogLevel::error: return "error";
    case LogLevel::fault: return "fault";
  }
  return "info";
}

void StderrLogSink::write(LogLevel level, std::string_view subsystem, std::string_view category,
                          std::string_view message) {
  std::string line;
  line.reserve(message.size() + subsystem.size() + category.size() + 16);
  line.append("tollymac[").append(subsystem).append(":").append(category).append("] ");
  line.append(levelName(level)).append(": ").append(message).push_back('\n');
  // One write per line so concurrent lines never interleave.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void setPlatformLogSink(std::shared_ptr<LogSink> sink) {
  std::lock_guard lock(sinkMutex);
  currentSink = std::move(sink);
}

std::shared_ptr<LogSink> platformLogSink() {
  std::lock_guard lock(sinkMutex);
  if (!currentSink) currentSink = std::make_shared<StderrLogSink>();
  return currentSink;
}

void Logger::log(LogLevel level, std::string_view message) const {
  // One entry, one line, whatever a camera's name or answer held.
  platformLogSink()->write(level, subsystem_, category_, printable(message));
}

}  // namespace tolly
