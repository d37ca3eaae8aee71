#pragma once

// Records a PulseAudio source (a null sink's monitor) as mono float32 at
// 16 kHz on a thread of its own, with the steady-clock time each block
// arrived, until destroyed or the server goes away.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct pa_simple;

namespace tolly::test {

class SinkRecorder {
public:
  static constexpr std::size_t kBlockFrames = 80;  // 5 ms.

  // Throws std::runtime_error when the recording cannot start.
  SinkRecorder(const std::string& server, const std::string& source);
  ~SinkRecorder();
  SinkRecorder(const SinkRecorder&) = delete;
  SinkRecorder& operator=(const SinkRecorder&) = delete;

  // Waits up to `timeout` until `done(samples)` holds; false when it did not.
  bool waitFor(const std::function<bool(const std::vector<float>&)>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::vector<float> samples() const;
  // When each block was read: arrivals[k] is the time the samples up to
  // index (k + 1) * kBlockFrames had arrived.
  std::vector<std::chrono::steady_clock::time_point> arrivals() const;

private:
  void run();

  pa_simple* stream_ = nullptr;
  mutable std::mutex mutex_;  // Guards the fields below.
  std::condition_variable grew_;
  std::vector<float> samples_;
  std::vector<std::chrono::steady_clock::time_point> arrivals_;
  bool stopping_ = false;
  bool ended_ = false;
  std::thread thread_;
};

}  // namespace tolly::test
