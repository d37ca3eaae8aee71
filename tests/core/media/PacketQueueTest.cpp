/*
 * Tests the bounded packet queue by pushing one-byte packets whose byte is a tag, then draining
 * and comparing the order of tags, with a configure item shown as 0. On overflow an audio queue
 * drops its oldest packet. A video queue drops what it holds and then refuses non-key packets
 * until a key frame comes, and flush clears that wait. Push takes a packet's contents and leaves
 * the caller an empty packet to free. Drain hands popped packets back through recycle and
 * configure items through release. A finished queue yields nothing.
 */
#include "core/media/PacketQueue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tolly {
namespace {

using ::testing::ElementsAre;

// A packet whose one data byte names it, optionally a key frame.
AVPacket* packet(std::uint8_t tag, bool key = false) {
  // av_new_packet with size 1 gives exactly one data byte, which carries the tag.
  AVPacket* p = av_packet_alloc();
  av_new_packet(p, 1);
  p->data[0] = tag;
  if (key) p->flags |= AV_PKT_FLAG_KEY;
  return p;
}

void push(PacketQueue& q, std::uint8_t tag, bool key = false) {
  AVPacket* p = packet(tag, key);
  q.push(p);
  // The queue takes the data, but the AVPacket itself still belongs to the caller, hence the free
  // below.
  EXPECT_EQ(p->size, 0) << "the caller's packet is emptied";
  av_packet_free(&p);
}

// Pops what is queued: packet tags, and 0 for a configure item.
std::vector<int> drain(PacketQueue& q) {
  std::vector<int> got;
  // Loops on shape() being empty, so pop is only called while something is queued.
  while (!q.shape().empty()) {
    auto item = q.pop();
    if (auto* p = std::get_if<AVPacket*>(&*item)) {
      got.push_back((*p)->data[0]);
      // Popped packets go back to the queue through recycle rather than being freed here.
      q.recycle(*p);
    } else {
      got.push_back(0);
      release(std::get<DecodeConfigure>(*item));
    }
  }
  return got;
}

void configure(PacketQueue& q) {
  AVCodecParameters* params = avcodec_parameters_alloc();
  q.pushConfigure(params, AVRational{1, 48000});
  // params is freed right after the call; what the queue keeps is given up later through release
  // in drain.
  avcodec_parameters_free(&params);
}

TEST(PacketQueueTest, AudioOverflowDropsTheOldestPacket) {
  PacketQueue q(2, false);
  configure(q);
  push(q, 'A');
  push(q, 'B');
  push(q, 'C');
  // A, B and C at capacity 2: the third push drops A alone, and the configure item still comes out
  // first.
  EXPECT_EQ(q.dropped(), 1);
  EXPECT_THAT(drain(q), ElementsAre(0, 'B', 'C'));
}

TEST(PacketQueueTest, VideoOverflowWaitsForTheNextKeyFrame) {
  PacketQueue q(2, true);
  configure(q);
  push(q, 'K', true);
  push(q, 'P');
  push(q, 'Q');  // Overflow, not a key frame.
  // K and P fill both slots; Q overflows, so all three packets count as dropped while the
  // configure item stays.
  EXPECT_EQ(q.dropped(), 3);
  EXPECT_TRUE(q.dropUntilKey());
  push(q, 'R');
  // R is not a key frame and is dropped during the wait: 4.
  EXPECT_EQ(q.dropped(), 4);
  push(q, 'L', true);
  // L is a key frame, ends the wait and is the only packet kept.
  EXPECT_FALSE(q.dropUntilKey());
  EXPECT_THAT(drain(q), ElementsAre(0, 'L'));
}

TEST(PacketQueueTest, FlushClearsTheKeyFrameWaitSoAReconnectStartsAtOnce) {
  PacketQueue q(1, true);
  push(q, 'K', true);
  push(q, 'P');
  ASSERT_TRUE(q.dropUntilKey());
  q.flush();
  push(q, 'X');
  EXPECT_THAT(drain(q), ElementsAre('X'));
  // At capacity 1, K fills the queue and P overflows, dropping both (2); X is accepted after flush
  // although it is not a key frame.
  EXPECT_EQ(q.dropped(), 2) << "flush does not count as dropped";
}

TEST(PacketQueueTest, FinishedQueueReturnsNothingAndRefusesMore) {
  PacketQueue q(4, false);
  push(q, 'A');
  q.finish();
  // A was queued before finish, yet pop still returns nothing.
  EXPECT_FALSE(q.pop());
  push(q, 'B');
  configure(q);
  EXPECT_FALSE(q.pop());
}

}  // namespace
}  // namespace tolly
