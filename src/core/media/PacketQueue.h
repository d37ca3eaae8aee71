#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

namespace tolly {

// Codec parameters (a private copy, owned) and the stream's time base: tells
// a decoder to (re)open for a new connection.
struct DecodeConfigure {
  AVCodecParameters* parameters = nullptr;
  AVRational timeBase{0, 1};
};

// One item of decode work: a compressed packet (owned) or a reconfiguration.
using DecodeWork = std::variant<AVPacket*, DecodeConfigure>;

// The bounded hand-off between the demux thread and one decode thread. When
// the decoder falls behind, audio loses its oldest packets; video (with
// key-frame recovery) loses everything queued and then waits for the next key
// frame, so a decoder never restarts mid-picture. Packets are recycled, so
// steady streaming allocates none.
//
// push/pushConfigure/flush: demux thread. pop/recycle: the worker thread.
// finish: the thread that stops the session.
class PacketQueue {
public:
  PacketQueue(int capacity, bool keyframeRecovery);
  ~PacketQueue();
  PacketQueue(const PacketQueue&) = delete;
  PacketQueue& operator=(const PacketQueue&) = delete;

  // Moves the packet's data in; the caller's packet is left empty.
  void push(AVPacket* packet);
  void pushConfigure(const AVCodecParameters* parameters, AVRational timeBase);
  // Blocks for the oldest item; absent once finished (even if items remain).
  std::optional<DecodeWork> pop();
  // Drops everything queued and clears the wait for a key frame.
  void flush();
  // Closes the queue for good and wakes every waiter.
  void finish();
  // Hands a handled packet back for reuse.
  void recycle(AVPacket* packet);

  int dropped() const;
  bool dropUntilKey() const;
  // Queued items, oldest first: true for a packet, false for a configure.
  std::vector<bool> shape() const;

private:
  bool pushLocked(AVPacket* packet);  // True when an item was queued.
  void recycleLocked(AVPacket* packet);
  void discardAllLocked();

  const int capacity_;
  const bool keyframeRecovery_;
  mutable std::mutex mutex_;  // Guards everything below.
  std::condition_variable cond_;
  std::deque<DecodeWork> items_;
  std::vector<AVPacket*> free_;
  bool finished_ = false;
  bool dropUntilKey_ = false;
  int dropped_ = 0;
};

// Frees a configure item's parameters.
void release(DecodeConfigure& configure);

}  // namespace tolly
