#include "core/model/Cancelled.h"
#include "core/model/Task.h"
#include "support/AsyncTestContext.h"

#include <gtest/gtest.h>

#include <asio/strand.hpp>

#include <vector>

namespace tolly {
namespace {

using test::AsyncTestContext;

TEST(ManualClockTest, SleepThenActRunsWithoutRealTime) {
  AsyncTestContext t;
  bool acted = false;
  // Coroutine lambdas take what they use as parameters: captures would die
  // with the lambda at the end of this statement.
  auto task = Task::spawn(asio::make_strand(t.context),
                          [](AsyncTestContext& t, bool& acted) -> asio::awaitable<void> {
                            co_await t.clock.sleep(300);
                            acted = true;
                          }(t, acted));
  t.settle();
  t.advance(299.999);
  EXPECT_FALSE(acted);
  t.advance(0.001);
  EXPECT_TRUE(acted);
  EXPECT_TRUE(task.finished());
  EXPECT_DOUBLE_EQ(t.clock.now(), 1300.0);
}

TEST(ManualClockTest, AdvanceWalksThroughEveryDeadlineOfALoop) {
  AsyncTestContext t;
  std::vector<double> ticks;
  auto task = Task::spawn(asio::make_strand(t.context),
                          [](AsyncTestContext& t, std::vector<double>& ticks) -> asio::awaitable<void> {
                            for (;;) {
                              co_await t.clock.sleep(60);
                              ticks.push_back(t.clock.now());
                            }
                          }(t, ticks));
  t.settle();
  t.advance(300);
  EXPECT_EQ(ticks, (std::vector<double>{1060, 1120, 1180, 1240, 1300}));
  task.cancel();
  t.settle();
  EXPECT_TRUE(task.finished());
}

TEST(ManualClockTest, CancellationEndsASleepingTaskWithCancelled) {
  AsyncTestContext t;
  bool after = false;
  auto task = Task::spawn(asio::make_strand(t.context),
                          [](AsyncTestContext& t, bool& after) -> asio::awaitable<void> {
                            co_await t.clock.sleep(3600);
                            after = true;
                          }(t, after));
  t.settle();
  EXPECT_EQ(t.clock.pendingCount(), 1);
  task.cancel();
  t.settle();
  ASSERT_TRUE(task.finished());
  EXPECT_FALSE(after);
  EXPECT_THROW(std::rethrow_exception(task.error()), Cancelled);
  EXPECT_EQ(t.clock.pendingCount(), 0);
  t.advance(7200);  // A late deadline finds the sleeper gone.
  EXPECT_FALSE(after);
}

TEST(ManualClockTest, ScheduledCallsRunInDeadlineOrderAndCanBeCancelled) {
  AsyncTestContext t;
  std::vector<int> order;
  t.clock.schedule(2, [&] { order.push_back(2); });
  t.clock.schedule(1, [&] { order.push_back(1); });
  auto cancelled = t.clock.schedule(1.5, [&] { order.push_back(15); });
  t.clock.schedule(-4, [&] { order.push_back(0); });  // Negative counts as now.
  cancelled->cancel();
  t.advance(5);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST(ManualClockTest, NegativeSleepReturnsAtOnce) {
  AsyncTestContext t;
  t.run(t.clock.sleep(-5));
  EXPECT_DOUBLE_EQ(t.clock.now(), 1000.0);
}

}  // namespace
}  // namespace tolly
