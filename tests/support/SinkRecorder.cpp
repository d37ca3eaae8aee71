/*
 * Captures a PulseAudio source through the blocking simple API. The constructor opens the stream
 * and starts run() on a thread, which appends each 5 ms block and its arrival time under one
 * mutex. waitFor, samples and arrivals read that state under the same mutex, and the destructor
 * stops and joins the thread before freeing the stream.
 */
#include "support/SinkRecorder.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <stdexcept>

namespace tolly::test {

SinkRecorder::SinkRecorder(const std::string& server, const std::string& source) {
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 16000, 1};
  pa_buffer_attr attributes{};
  attributes.maxlength = static_cast<std::uint32_t>(-1);
  // One block per fragment: 80 frames x 4 bytes = 320 bytes.
  attributes.fragsize = static_cast<std::uint32_t>(kBlockFrames * sizeof(float));
  int error = 0;
  stream_ = pa_simple_new(server.c_str(), "tolly-test", PA_STREAM_RECORD, source.c_str(), "recorder", &spec,
                          nullptr, &attributes, &error);
  if (stream_ == nullptr) throw std::runtime_error(std::string("cannot record: ") + pa_strerror(error));
  thread_ = std::thread([this] { run(); });
}

SinkRecorder::~SinkRecorder() {
  {
    std::lock_guard guard(mutex_);
    stopping_ = true;
  }
  // A read returns within one block while the server runs, and with an
  // error once it has gone.
  thread_.join();
  pa_simple_free(stream_);
}

void SinkRecorder::run() {
  std::vector<float> block(kBlockFrames);
  for (;;) {
    int error = 0;
    const bool ok = pa_simple_read(stream_, block.data(), block.size() * sizeof(float), &error) == 0;
    // Timed before taking the lock, so waiting on a reader does not delay the stamp.
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard guard(mutex_);
    // A block read after stopping is dropped; setting ended_ lets a waiting waitFor return early.
    if (!ok || stopping_) {
      ended_ = true;
      grew_.notify_all();
      return;
    }
    samples_.insert(samples_.end(), block.begin(), block.end());
    arrivals_.push_back(now);
    grew_.notify_all();
  }
}

bool SinkRecorder::waitFor(const std::function<bool(const std::vector<float>&)>& done,
                           std::chrono::milliseconds timeout) {
  std::unique_lock guard(mutex_);
  // On wake or timeout `done` is checked again, so a stream that ended without a match gives
  // false.
  return grew_.wait_for(guard, timeout, [&] { return ended_ || done(samples_); }) && done(samples_);
}

std::vector<float> SinkRecorder::samples() const {
  std::lock_guard guard(mutex_);
  return samples_;
}

std::vector<std::chrono::steady_clock::time_point> SinkRecorder::arrivals() const {
  std::lock_guard guard(mutex_);
  return arrivals_;
}

}  // namespace tolly::test
