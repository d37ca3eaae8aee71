#include "core/media/MediaLog.h"

#include "core/diagnostics/Log.h"
#include "core/model/Redactor.h"

extern "C" {
#include <libavutil/log.h>
}

#include <cstdarg>
#include <cstdio>
#include <map>
#include <mutex>

namespace tolly::mediaLog {
namespace {

std::mutex sinkMutex;
std::function<void(const std::string&)> currentSink;  // Guarded by sinkMutex.

// A damaged stream makes FFmpeg repeat one warning for every packet (h264
// concealment, AAC errors), which would push everything else out of the
// flight log. Each message (its format string: one call site) is written
// the first kFirstLines times, then once per kEveryLine with its count.
constexpr long kFirstLines = 10;
constexpr long kEveryLine = 100;
std::mutex repeatMutex;
std::map<const char*, long> repeats;  // Guarded by repeatMutex; keys are FFmpeg's static formats.

void ffmpegCallback(void*, int level, const char* format, va_list args) {
  if (level > av_log_get_level() || !format) return;
  long seen = 0;
  {
    std::lock_guard lock(repeatMutex);
    seen = ++repeats[format];
  }
  if (seen > kFirstLines && seen % kEveryLine != 0) return;
  char buffer[1024];
  const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  if (n <= 0) return;
  std::string text(buffer);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  if (text.empty()) return;
  if (seen > kFirstLines) text += " (" + std::to_string(seen) + " times)";
  log("ffmpeg: " + text);
}

}  // namespace

void log(std::string_view line) {
  static const Logger media("com.quarnel.tolly", "media");
  const std::string scrubbed = Redactor::scrubUserinfo(line);
  media.notice(scrubbed);
  std::function<void(const std::string&)> sink;
  {
    std::lock_guard lock(sinkMutex);
    sink = currentSink;
  }
  if (sink) sink(scrubbed);
}

void setSink(std::function<void(const std::string&)> sink) {
  std::lock_guard lock(sinkMutex);
  currentSink = std::move(sink);
}

void installFFmpegLogHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    av_log_set_level(AV_LOG_WARNING);
    av_log_set_callback(ffmpegCallback);
  });
}

}  // namespace tolly::mediaLog
