#pragma once

#include "core/diagnostics/Log.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tolly::test {

// Records what is written to the platform log while it lives, then puts the
// previous sink back.
class LogCapture {
public:
  struct Line {
    LogLevel level;
    std::string subsystem;
    std::string category;
    std::string message;
  };

  LogCapture() : previous_(platformLogSink()), sink_(std::make_shared<Sink>()) {
    setPlatformLogSink(sink_);
  }
  ~LogCapture() { setPlatformLogSink(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Line> lines() const {
    std::lock_guard lock(sink_->mutex);
    return sink_->lines;
  }

  // Every message, one per line, for matching with HasSubstr.
  std::string text() const {
    std::string out;
    for (const auto& line : lines()) out += line.message + "\n";
    return out;
  }

private:
  struct Sink final : LogSink {
    void write(LogLevel level, std::string_view subsystem, std::string_view category,
               std::string_view message) override {
      std::lock_guard lock(mutex);
      lines.push_back({level, std::string(subsystem), std::string(category), std::string(message)});
    }
    mutable std::mutex mutex;
    std::vector<Line> lines;
  };

  std::shared_ptr<LogSink> previous_;
  std::shared_ptr<Sink> sink_;
};

}  // namespace tolly::test
