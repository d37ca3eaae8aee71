#pragma once

#include "core/audio/JitterConfig.h"
#include "core/audio/JitterControl.h"
#include "core/audio/RawAtomicInt.h"

#include <cstdint>
#include <memory>

namespace tolly {

// The lock-free single-producer, single-consumer ring of the listening path,
// with the consumer's jitter buffer. A value type whose copies share their
// buffers and counters: the producer (the camera's audio thread, serialised
// by its owner) calls write(), the real-time render callback readJitter().
// Neither allocates, locks or makes a system call.
struct SPSCRingCore {
  static constexpr std::int64_t kScratchCapacity = 16384;

  std::shared_ptr<float[]> buffer;
  std::int64_t capacity = 0;
  std::int64_t mask = 0;
  JitterConfig config;
  RawAtomicInt writeIndex;  // Total samples written; positions are index & mask.
  RawAtomicInt readIndex;   // Total samples read.
  RawAtomicInt flushTo;     // The consumer skips up to this write position.
  RawAtomicInt playing;     // 1 while playing, 0 while pre-buffering.
  RawAtomicInt correcting;  // -1 play slower, 0, +1 play faster.
  RawAtomicInt cushion;     // The consumer's current cushion, for statistics.
  RawAtomicInt producerDrops;
  RawAtomicInt underruns;
  RawAtomicInt latencyDrops;
  RawAtomicInt driftDropped;
  RawAtomicInt driftInserted;
  std::shared_ptr<float[]> scratch;  // Consumer only: source frames of a stretch.
  std::int64_t scratchCapacity = 0;
  std::shared_ptr<JitterControl> control;  // Consumer only: the cushion's decisions.

  // Zeroed buffers and counters. Throws std::invalid_argument unless
  // `capacity` is a positive power of two.
  static SPSCRingCore make(std::int64_t capacity, JitterConfig config);

  // Producer. Copies `count` samples in, or, when they do not fit, counts
  // them in producerDrops, asks for a flush when flushOnFull, and returns
  // false. An empty write succeeds.
  bool write(const float* samples, std::int64_t count) const;

  // Asks the consumer to drop everything written so far. Producer side.
  void flush() const { flushTo.store(writeIndex.load()); }

  // Consumer. Fills `out` with `frames` samples: silence while pre-buffering
  // the cushion, otherwise ring samples, stretched or squeezed while the
  // level drifts from the cushion and cut back when a backlog stays (see
  // JitterControl). An underrun plays what is there and pre-buffers again.
  void readJitter(float* out, std::int64_t frames) const;

  std::int64_t buffered() const { return writeIndex.load() - readIndex.load(); }

private:
  void copyOut(float* out, std::int64_t from, std::int64_t count) const;
  // Publishes the read position after a read that played `frames` frames.
  void finishRead(std::int64_t read, std::int64_t frames, std::int64_t levelAfter) const;
};

}  // namespace tolly
