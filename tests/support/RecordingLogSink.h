#pragma once

// Collects the platform log's lines for the life of the object, then puts the
// previous sink back.

#include "core/diagnostics/Log.h"

#include <mutex>
#include <string>
#include <vector>

namespace tolly::test {

class RecordingLogSink final : public LogSink {
public:
  struct Line {
    LogLevel level;
    std::string message;
  };

  void write(LogLevel level, std::string_view, std::string_view,
             std::string_view message) override {
    std::lock_guard lock(mutex_);
    lines_.push_back({level, std::string(message)});
  }
  std::vector<Line> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool contains(std::string_view text) const {
    std::lock_guard lock(mutex_);
    for (const auto& l : lines_) {
      if (l.message.find(text) != std::string::npos) return true;
    }
    return false;
  }

private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

// Installs a RecordingLogSink as the platform log while in scope.
class ScopedLogCapture {
public:
  ScopedLogCapture() : previous_(platformLogSink()), sink_(std::make_shared<RecordingLogSink>()) {
    setPlatformLogSink(sink_);
  }
  ~ScopedLogCapture() { setPlatformLogSink(previous_); }
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  RecordingLogSink& sink() { return *sink_; }

private:
  std::shared_ptr<LogSink> previous_;
  std::shared_ptr<RecordingLogSink> sink_;
};

}  // namespace tolly::test
