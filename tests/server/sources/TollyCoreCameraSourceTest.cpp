#include "server/sources/TollyCoreCameraSource.h"

#include "support/AsyncTestContext.h"

#include <gtest/gtest.h>

namespace tolly {
namespace {

using test::AsyncTestContext;

// Nothing listens on the discard port of the loopback address.
const CameraConfig kCamera{UUID(), "Nursery", "rtsp://127.0.0.1:9/live", "admin"};

template <typename T>
int valuesUntilEnd(AsyncTestContext& t, Subscription<T>& sub) {
  for (int n = 0; n < 100; ++n) {
    if (!t.run(sub.next())) return n;
  }
  ADD_FAILURE() << "the stream did not end";
  return -1;
}

class TollyCoreCameraSourceTest : public ::testing::Test {
protected:
  AsyncTestContext t;
  std::shared_ptr<TollyClock> clock{std::shared_ptr<void>(), &t.clock};
};

TEST_F(TollyCoreCameraSourceTest, StopEndsBothStreamsAtOnce) {
  TollyCoreCameraSource source(kCamera, "pw", clock, t.context.get_executor(), t.context.get_executor());
  auto state = source.state();
  auto audio = source.audioHealth();
  EXPECT_EQ(t.run(state.next()), ConnectionState{});
  EXPECT_EQ(source.lastFrameAt(), std::nullopt);

  source.stop();
  EXPECT_EQ(t.run(state.next()), std::nullopt);
  EXPECT_EQ(valuesUntilEnd(t, audio), 1);  // Only the value it started with.
  auto later = source.state();
  EXPECT_EQ(t.run(later.next()), std::nullopt);
}

TEST_F(TollyCoreCameraSourceTest, RunningSessionWindsDownOnTheBlockingExecutor) {
  asio::io_context blocking;
  TollyCoreCameraSource source(kCamera, "pw", clock, t.context.get_executor(), blocking.get_executor());
  auto state = source.state();
  source.start();
  source.stop();
  EXPECT_GE(valuesUntilEnd(t, state), 1);
  // The session's threads are joined here, off the caller's executor.
  EXPECT_EQ(blocking.run(), 1u);
  EXPECT_EQ(source.lastFrameAt(), std::nullopt);
}

}  // namespace
}  // namespace tolly
