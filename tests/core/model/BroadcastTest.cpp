#include "core/model/Broadcast.h"
#include "support/AsyncTestContext.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tolly {
namespace {

using test::AsyncTestContext;
using ::testing::ElementsAre;

// Takes whatever the subscription holds right now.
template <typename T>
std::vector<T> drain(AsyncTestContext& t, Subscription<T>& sub, int count) {
  std::vector<T> got;
  for (int i = 0; i < count; ++i) {
    auto v = t.run(sub.next());
    if (!v) break;
    got.push_back(*v);
  }
  return got;
}

TEST(BroadcastTest, LatestValueFirstThenEveryChangeWithoutRepeats) {
  AsyncTestContext t;
  Broadcast<std::string> states("connecting");
  EXPECT_TRUE(states.publish("live"));
  auto sub = states.subscribe();
  EXPECT_FALSE(states.publish("live"));
  EXPECT_TRUE(states.publish("failed"));
  EXPECT_THAT(drain(t, sub, 2), ElementsAre("live", "failed"));
  EXPECT_EQ(sub.backlog(), 0u);
}

TEST(BroadcastTest, SlowListenerKeepsOnlyTheNewest) {
  AsyncTestContext t;
  Broadcast<int> values(0, /*keep=*/32);
  auto sub = values.subscribe();
  for (int i = 1; i <= 100; ++i) values.publish(i);
  auto got = drain(t, sub, 32);
  ASSERT_EQ(got.size(), 32u);
  EXPECT_EQ(got.front(), 69);
  EXPECT_EQ(got.back(), 100);
}

TEST(BroadcastTest, CustomDedupeDecidesWhatIsTheSame) {
  AsyncTestContext t;
  Broadcast<int> values(10, 8, [](int a, int b) { return a / 10 == b / 10; });
  auto sub = values.subscribe();
  EXPECT_FALSE(values.publish(15));
  EXPECT_TRUE(values.publish(21));
  EXPECT_THAT(drain(t, sub, 2), ElementsAre(10, 21));
}

TEST(BroadcastTest, WaitingListenerWakesAndEndsWhenBroadcasterGoes) {
  AsyncTestContext t;
  auto values = std::make_unique<Broadcast<int>>(1);
  std::vector<int> seen;
  bool ended = false;
  asio::co_spawn(t.context, [&, sub = values->subscribe()]() mutable -> asio::awaitable<void> {
    while (auto v = co_await sub.next()) seen.push_back(*v);
    ended = true;
  }, asio::detached);
  t.settle();
  values->publish(2);
  t.settle();
  EXPECT_THAT(seen, ElementsAre(1, 2));
  values.reset();
  t.settle();
  EXPECT_TRUE(ended);
}

TEST(BroadcastTest, FinishEndsListenersAndLaterOnesEndAtOnce) {
  AsyncTestContext t;
  Broadcast<int> values(1);
  auto before = values.subscribe();
  values.finish();
  EXPECT_FALSE(values.publish(2));
  auto after = values.subscribe();
  EXPECT_EQ(drain(t, before, 5), std::vector<int>{1});
  EXPECT_TRUE(drain(t, after, 5).empty());
}

TEST(BroadcastTest, DroppedSubscriptionUnsubscribes) {
  Broadcast<int> values(0);
  {
    auto sub = values.subscribe();
    EXPECT_EQ(values.subscriberCount(), 1u);
  }
  EXPECT_EQ(values.subscriberCount(), 0u);
}

TEST(BroadcastTest, TwoPublishingThreadsReachEveryListenerInOneOrder) {
  AsyncTestContext t;
  Broadcast<int> values(0, 100000);
  auto a = values.subscribe();
  auto b = values.subscribe();
  auto publisher = [&](int base) {
    for (int i = 1; i <= 2000; ++i) values.publish(base + i);
  };
  std::thread one(publisher, 0), two(publisher, 100000);
  one.join();
  two.join();
  auto fromA = drain(t, a, 4001);
  auto fromB = drain(t, b, 4001);
  EXPECT_EQ(fromA.size(), 4001u);
  EXPECT_EQ(fromA, fromB);
}

}  // namespace
}  // namespace tolly
