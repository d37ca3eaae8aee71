#include "core/model/SerialThread.h"

#include <gtest/gtest.h>

#include <future>
#include <vector>

namespace tolly {
namespace {

TEST(SerialThreadTest, RunsJobsOneAtATimeInOrder) {
  std::vector<int> order;  // Touched only by the thread, read after `done`.
  std::promise<void> done;
  {
    SerialThread thread("tolly.test");
    for (int i = 0; i < 100; ++i) thread.post([&order, i] { order.push_back(i); });
    thread.post([&done] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

TEST(SerialThreadTest, DestructionDoesNotWaitForAHungJobAndDropsTheQueue) {
  auto release = std::make_shared<std::promise<void>>();
  auto started = std::make_shared<std::promise<void>>();
  auto finished = std::make_shared<std::promise<void>>();
  auto dropped = std::make_shared<bool>(true);
  {
    SerialThread thread("tolly.test");
    thread.post([release, started, finished] {
      started->set_value();
      release->get_future().wait();  // A call that hangs until the test lets go.
      finished->set_value();
    });
    thread.post([dropped] { *dropped = false; });
    ASSERT_EQ(started->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }  // Returns although the job still runs.
  release->set_value();
  ASSERT_EQ(finished->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(*dropped) << "a queued job ran after destruction";
}

}  // namespace
}  // namespace tolly
