/*
 * Checks that ChunkBacklog keeps at most the newest chunks up to its limit and drops older ones.
 * push() reports startWorker only when no worker is draining, and storage stays bounded whether or
 * not a worker takes chunks.
 */
#include "core/detection/ChunkBacklog.h"

#include <gtest/gtest.h>

namespace tolly {
namespace {

AudioChunk numbered(int i) {
  AudioChunk c;
  c.samples.assign(800, 0.0f);
  c.framePosition = i;
  return c;
}

TEST(ChunkBacklogTest, StuckWorkerKeepsOnlyTheNewestAndBoundedStorage) {
  ChunkBacklog backlog(30);
  EXPECT_TRUE(backlog.push(numbered(0)).startWorker);
  // With a limit of 30 and no takes, 1000 pushes drop 970, and the storage never grows far past
  // 256.
  for (int i = 1; i < 1000; ++i) EXPECT_FALSE(backlog.push(numbered(i)).startWorker);
  EXPECT_EQ(backlog.dropped(), 970);
  EXPECT_LE(backlog.stored(), 256u + 31u);

  // The survivors come out oldest first, numbered 970 to 999.
  for (int i = 970; i < 1000; ++i) EXPECT_EQ(backlog.takeNext()->framePosition, i);
  EXPECT_EQ(backlog.takeNext(), std::nullopt);  // The worker stops...
  EXPECT_EQ(backlog.stored(), 0u);
  EXPECT_TRUE(backlog.push(numbered(1000)).startWorker);  // ...and the next push starts one.
}

TEST(ChunkBacklogTest, DrainingWorkerCompactsAsItGoes) {
  ChunkBacklog backlog(30);
  for (int i = 0; i < 600; ++i) {
    backlog.push(numbered(i));
    ASSERT_EQ(backlog.takeNext()->framePosition, i);
  }
  // Taking each chunk right after its push keeps storage small and drops nothing.
  EXPECT_LE(backlog.stored(), 257u);
  EXPECT_EQ(backlog.dropped(), 0);
}

}  // namespace
}  // namespace tolly
