#pragma once

#include "core/media/MediaLog.h"

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tolly::test {

// Collects the media log's lines while it lives (the media log has one sink,
// so one collector at a time).
class MediaLines {
public:
  MediaLines() {
    mediaLog::setSink([this](const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    });
  }
  ~MediaLines() { mediaLog::setSink({}); }
  MediaLines(const MediaLines&) = delete;
  MediaLines& operator=(const MediaLines&) = delete;

  // The lines so far that start with `prefix`.
  std::vector<std::string> lines(std::string_view prefix = {}) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& line : lines_) {
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace tolly::test
