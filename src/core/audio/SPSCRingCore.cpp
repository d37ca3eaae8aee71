/*
 * Implements a single-producer, single-consumer sample ring whose reader also acts as a jitter
 * buffer. Indexes only grow and are masked into the power-of-two buffer. write publishes new
 * samples by storing writeIndex after copying them, and readJitter consumes up to that index,
 * honouring any flush point the producer set on overflow. Each read waits until the JitterControl
 * cushion is buffered, pads with silence on underrun, and resamples slightly faster or slower
 * while correcting drift. It then reports the level left so the control can resize the cushion or
 * skip a backlog.
 */
#include "core/audio/SPSCRingCore.h"

#include <algorithm>
#include <stdexcept>

namespace tolly {

SPSCRingCore SPSCRingCore::make(std::int64_t capacity, JitterConfig config) {
  // A power of two lets `& mask` replace modulo; capacity 16384 gives mask 16383.
  if (capacity <= 0 || (capacity & (capacity - 1)) != 0) {
    throw std::invalid_argument("ring capacity must be a positive power of two");
  }
  SPSCRingCore core;
  core.buffer = std::shared_ptr<float[]>(new float[static_cast<std::size_t>(capacity)]());
  core.capacity = capacity;
  core.mask = capacity - 1;
  core.config = config;
  core.scratch = std::shared_ptr<float[]>(new float[kScratchCapacity]());
  core.scratchCapacity = kScratchCapacity;
  core.control = std::make_shared<JitterControl>(config);
  core.cushion.store(core.control->cushion());
  return core;
}

bool SPSCRingCore::write(const float* samples, std::int64_t count) const {
  if (count <= 0) return true;
  const std::int64_t write = writeIndex.load();
  // Indexes never wrap, so write minus read is the queued count at any time.
  const std::int64_t free = capacity - (write - readIndex.load());
  if (free < count) {
    producerDrops.add(count);
    // The consumer has stalled or fallen far behind: what is queued is too
    // old to be worth hearing.
    if (config.flushOnFull) flushTo.store(write);
    return false;
  }
  const std::int64_t start = write & mask;
  // A copy that crosses the buffer's end is split in two: capacity 16, start 14, count 5 copies 2
  // samples, then 3 from the front.
  const std::int64_t first = std::min(count, capacity - start);
  std::copy_n(samples, first, buffer.get() + start);
  std::copy_n(samples + first, count - first, buffer.get());
  writeIndex.store(write + count);  // Publishes the samples.
  return true;
}

void SPSCRingCore::copyOut(float* out, std::int64_t from, std::int64_t count) const {
  const std::int64_t start = from & mask;
  const std::int64_t first = std::min(count, capacity - start);
  std::copy_n(buffer.get() + start, first, out);
  std::copy_n(buffer.get(), count - first, out + first);
}

void SPSCRingCore::readJitter(float* out, std::int64_t frames) const {
  if (frames <= 0) return;
  std::int64_t read = readIndex.load();
  const std::int64_t flushPoint = flushTo.load();
  if (read < flushPoint) {
    read = flushPoint;
    readIndex.store(read);
    // After a flush, playback waits for a full cushion again before resuming.
    playing.store(0);
  }
  std::int64_t available = writeIndex.load() - read;
  JitterControl& jitter = *control;

  if (playing.load() == 0) {
    // Stopped and below the cushion: outputs silence and consumes nothing, so the ring fills.
    if (available < jitter.cushion()) {
      std::fill_n(out, frames, 0.0f);
      return;
    }
    playing.store(1);
    jitter.started();
  }

  // Underrun: plays what remains, pads with silence, and stops until the cushion, now grown, is
  // buffered again.
  if (available < frames) {
    copyOut(out, read, available);
    std::fill_n(out + available, frames - available, 0.0f);
    readIndex.store(read + available);
    playing.store(0);
    underruns.add(1);
    jitter.underrun();
    correcting.store(0);
    cushion.store(jitter.cushion());
    return;
  }

  const int state = jitter.correction();
  correcting.store(state);
  const std::int64_t step =
      std::max<std::int64_t>(1, static_cast<std::int64_t>(config.correctionRatio * static_cast<double>(frames)));
  const std::int64_t source = state > 0 ? frames + step : state < 0 ? frames - step : frames;

  // Resampling needs the source frames present, more than 15 output frames and room in scratch;
  // otherwise the read plays frames one for one.
  if (source != frames && available >= source && frames > 15 && source <= scratchCapacity) {
    float* s = scratch.get();
    copyOut(s, read, source);
    for (std::int64_t i = 0; i < frames; ++i) {
      // Integer numerator: the last output lands exactly on the last source frame.
      const double position = static_cast<double>(i * (source - 1)) / static_cast<double>(frames - 1);
      const auto index = std::min(static_cast<std::int64_t>(position), source - 1);
      const auto next = std::min(index + 1, source - 1);
      const auto fraction = static_cast<float>(position - static_cast<double>(index));
      out[i] = s[index] + (s[next] - s[index]) * fraction;
    }
    if (source > frames) driftDropped.add(source - frames);
    else driftInserted.add(frames - source);
    finishRead(read + source, frames, available - source);
    return;
  }

  copyOut(out, read, frames);
  finishRead(read + frames, frames, available - frames);
}

void SPSCRingCore::finishRead(std::int64_t read, std::int64_t frames, std::int64_t levelAfter) const {
  // At the end of a span the control may return a backlog to skip; adding it to the read index
  // drops those frames unheard.
  const std::int64_t skip = control->played(frames, levelAfter);
  if (skip > 0) {
    read += skip;
    latencyDrops.add(skip);
  }
  readIndex.store(read);
  cushion.store(control->cushion());
}

}  // namespace tolly
