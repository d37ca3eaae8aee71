/*
 * Tests AsyncSerial, which runs coroutine bodies given to run one at a time on an executor.
 * AsyncTestContext drives a virtual clock: settle runs whatever is ready and advance moves time
 * forward. The tests check that bodies run in call order without overlapping, that cancelling a
 * caller doesn't start the next body early, and that an exception thrown in a body reaches its
 * caller and frees the queue.
 */
#include "core/model/AsyncSerial.h"
#include "core/model/Task.h"
#include "support/AsyncTestContext.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/strand.hpp>

#include <string>
#include <vector>

namespace tolly {
namespace {

using test::AsyncTestContext;
using ::testing::ElementsAre;

TEST(AsyncSerialTest, JobsRunOneAtATimeInCallOrder) {
  AsyncTestContext t;
  AsyncSerial serial(t.context.get_executor());
  std::vector<std::string> log;
  auto job = [&](std::string name, double seconds) -> asio::awaitable<void> {
    // Each job queues its body when its coroutine first runs, so queue order follows spawn order.
    auto queued = serial.run([&, name, seconds]() -> asio::awaitable<void> {
      log.push_back(name + " start");
      co_await t.clock.sleep(seconds);
      log.push_back(name + " end");
    });
    co_await std::move(queued);
  };
  Task::spawn(asio::make_strand(t.context), job("a", 5));
  // b and c are shorter than a, yet both wait for a to end.
  Task::spawn(asio::make_strand(t.context), job("b", 1));
  Task::spawn(asio::make_strand(t.context), job("c", 1));
  t.settle();
  // 10 s covers the 5 + 1 + 1 s of sleeping.
  t.advance(10);
  EXPECT_THAT(log, ElementsAre("a start", "a end", "b start", "b end", "c start", "c end"));
}

TEST(AsyncSerialTest, CancelledCallerDoesNotLetTheNextJobOverlap) {
  AsyncTestContext t;
  AsyncSerial serial(t.context.get_executor());
  std::vector<std::string> log;
  auto first = Task::spawn(asio::make_strand(t.context), serial.run([&]() -> asio::awaitable<void> {
    log.push_back("a start");
    co_await t.clock.sleep(5);
    log.push_back("a end");
  }));
  Task::spawn(asio::make_strand(t.context), serial.run([&]() -> asio::awaitable<void> {
    log.push_back("b");
    co_return;
  }));
  t.settle();
  first.cancel();
  t.settle();
  // b has not started while the cancelled a is still asleep.
  EXPECT_THAT(log, ElementsAre("a start"));
  t.advance(5);
  // a's body still runs to its end after its caller was cancelled, and only then does b run.
  EXPECT_THAT(log, ElementsAre("a start", "a end", "b"));
}

TEST(AsyncSerialTest, ABodyThatThrowsReachesItsCallerAndFreesTheQueue) {
  AsyncTestContext t;
  AsyncSerial serial(t.context.get_executor());
  EXPECT_THROW(t.run(serial.run([]() -> asio::awaitable<void> {
                 throw std::runtime_error("boom");
                 // The unreachable co_return makes the lambda a coroutine.
                 co_return;
               })),
               std::runtime_error);
  bool ran = false;
  t.run(serial.run([&]() -> asio::awaitable<void> {
    ran = true;
    co_return;
  }));
  // The second body runs, so the throw left the queue free.
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace tolly
