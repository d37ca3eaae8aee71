#include "core/model/ThreadContract.h"

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <gtest/gtest.h>

namespace tolly {
namespace {

// A method that states "strand only" stops the program when called off its
// strand, in the builds that check (debug, sanitizers); release builds skip it.
TEST(ThreadContractDeathTest, ACallOffTheStrandStopsTheProgramNamingTheRule) {
  if (!kChecksThreads) GTEST_SKIP() << "a release build: thread contracts compile away";
  asio::io_context context;
  auto strand = asio::make_strand(context);
  auto strandOnly = [&] { TOLLY_ASSERT_THREAD(strand.running_in_this_thread()); };
  bool ran = false;
  asio::post(strand, [&] {
    strandOnly();
    ran = true;
  });
  context.run();
  EXPECT_TRUE(ran);
  EXPECT_DEATH(strandOnly(), "thread contract broken: strand.running_in_this_thread\\(\\) is false");
}

}  // namespace
}  // namespace tolly
