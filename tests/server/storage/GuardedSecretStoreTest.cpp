/*
 * Tests a wrapper that sits in front of a scripted base secret store. It checks that answers are
 * cached per camera id, that failed lookups are retried on a backing-off clock, and that slow
 * reads and writes give up after a time limit while their late results are still kept and
 * reported. The fixture drives everything on an asynchronous test context with a manual clock:
 * helpers spawn the guard's coroutines, settle the work that is ready, then advance the clock or
 * wait on the base store's recorded reads and writes. Callbacks installed before each test log
 * which ids were answered late or written, so tests can wait on them. After each test, held reads
 * and writes are released so that no base call stays blocked when the guard is destroyed.
 */
#include "server/storage/GuardedSecretStore.h"

#include "support/AsyncTestContext.h"
#include "support/RecordingLogSink.h"
#include "support/ResolvedLog.h"
#include "support/RunUntil.h"
#include "support/ScriptedSecretStore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tolly {
namespace {

using test::AsyncTestContext;
using test::ResolvedLog;
using test::ScopedLogCapture;
using test::ScriptedSecretStore;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

using Answer = std::optional<std::optional<std::string>>;  // Outer: completed yet.

class GuardedSecretStoreTest : public ::testing::Test {
protected:
  // Both callbacks are installed before any test runs, so every late answer and completed write is
  // logged in order. The lambdas capture this, so the logs must outlive the guard, which the field
  // order below ensures.
  void SetUp() override {
    guard.setOnResolved([this](UUID id) { resolved.add(id); });
    guard.setOnWritten([this](UUID id) { written.add(id); });
  }
  void TearDown() override {
    // Frees any read or write a test left held in the base store, so the guard's destruction does
    // not wait on a blocked call.
    base->release();
    base->releaseWrites();
  }

  // Starts a read and runs what is ready; the answer is filled in when it completes.
  std::shared_ptr<Answer> startRead(UUID id) {
    // The answer is shared so the completion handler can still fill it after this helper returns.
    // An exception leaves it empty, which callers see the same as "not completed yet".
    auto out = std::make_shared<Answer>();
    asio::co_spawn(ctx.context, guard.password(id),
                   [out](std::exception_ptr e, std::optional<std::string> value) {
                     if (!e) *out = std::move(value);
                   });
    // Only ready work runs here and the clock does not move, so a read that needs the time limit
    // is still open when this returns.
    ctx.settle();
    return out;
  }

  bool runUntil(const std::function<bool()>& done) { return test::runUntil(ctx.context, done); }

  // The read thread has handled a failure and armed its retry on the clock.
  bool retryArmed() { return runUntil([&] { return ctx.clock.pendingCount() > 0; }); }

  std::optional<std::string> read(UUID id) {
    // A read that completed with no value and one that never completed both return nullopt; only
    // the second also fails the expectation.
    auto answer = startRead(id);
    EXPECT_TRUE(runUntil([&] { return answer->has_value(); })) << "read did not complete";
    return answer->value_or(std::nullopt);
  }

  // Starts a write and runs what is ready; the outcome is filled in when it completes.
  std::shared_ptr<std::optional<GuardedSecretStore::Write>> startWrite(std::optional<std::string> password, UUID id) {
    auto out = std::make_shared<std::optional<GuardedSecretStore::Write>>();
    asio::co_spawn(ctx.context, guard.setPassword(std::move(password), id),
                   [out](std::exception_ptr e, GuardedSecretStore::Write outcome) {
                     if (!e) *out = std::move(outcome);
                   });
    ctx.settle();
    return out;
  }

  bool write(std::optional<std::string> password, UUID id) {
    auto outcome = startWrite(std::move(password), id);
    EXPECT_TRUE(runUntil([&] { return outcome->has_value(); })) << "write did not complete";
    // True only when the write completed and its outcome says it was saved; a timed-out or failed
    // write gives false.
    return outcome->has_value() && (*outcome)->saved;
  }

  // A read of `id` that is held by the base store until its caller gave up.
  void timeOut(UUID id) {
    // Counting the base reads first lets the wait below target this read even after earlier reads
    // in the same test.
    const auto before = base->reads().size();
    auto answer = startRead(id);
    ASSERT_TRUE(base->waitForReads(before + 1));
    // 2.9 s and then 0.1 s straddle the 3.0 s limit given to the guard, showing the reader gets
    // its "absent" answer exactly at the limit.
    ctx.advance(2.9);
    ASSERT_FALSE(answer->has_value()) << "the reader gave up before the time limit";
    ctx.advance(0.1);
    ASSERT_TRUE(answer->has_value()) << "the reader waited past the time limit";
    EXPECT_EQ(**answer, std::nullopt);
  }

  // Tail of the log line written when a read times out; tests prepend the text naming the camera.
  static constexpr const char* kTimeoutLine =
      " in time; reporting it as needs password";

  AsyncTestContext ctx;
  ScopedLogCapture logs;
  // Declared before the guard, so it outlives the guard, whose destructor
  // waits for a late answer's call into it.
  ResolvedLog resolved;
  ResolvedLog written;  // Told through onWritten.
  std::shared_ptr<ScriptedSecretStore> base = std::make_shared<ScriptedSecretStore>();
  // The guard gives a read 3.0 s. The base store is shared with the fixture, so tests can script
  // answers and inspect reads while the guard uses it.
  GuardedSecretStore guard{base, ctx.clock, 3.0};
  // New random ids in each test keep cached state from carrying between tests.
  const UUID a = UUID::random();
  const UUID b = UUID::random();
};

// A found value and a "not found" are both cached after the first round, so the second and third
// rounds reach the base store not at all and the read log is exactly a, b. Answers that reach a
// waiting reader do not fire onResolved.
TEST_F(GuardedSecretStoreTest, AnswersAreCachedAndEachCameraIsReadOnce) {
  base->answer(a, SecretLookup::found("hunter2"));
  base->answer(b, SecretLookup::notFound());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(read(a), "hunter2");
    EXPECT_EQ(read(b), std::nullopt);
  }
  EXPECT_THAT(base->reads(), ElementsAre(a, b));
  EXPECT_THAT(guard.pendingIDs(), IsEmpty());
  EXPECT_THAT(resolved.ids(), IsEmpty()) << "readers that waited are not told again";
}

// A failed lookup reads as absent but is not cached. The next read goes back to the base store,
// and the third is served from cache, giving two base reads in all.
TEST_F(GuardedSecretStoreTest, FailedReadIsAskedAgainNotRememberedAsNoPassword) {
  base->answer(a, SecretLookup::failed("the keyring is locked"));
  EXPECT_EQ(read(a), std::nullopt);
  EXPECT_FALSE(guard.isPending(a));
  base->answer(a, SecretLookup::found("hunter2"));  // The keyring was unlocked meanwhile.
  EXPECT_EQ(read(a), "hunter2");
  EXPECT_EQ(read(a), "hunter2");
  EXPECT_THAT(base->reads(), ElementsAre(a, a));
}

// After the first failure the guard arms a retry timer. Each pass checks that nothing is read half
// a second before the expected delay and that one read happens at it, for delays of 5, 10, 30, 60
// and 60 s; problem() exposes the last failure's message.
TEST_F(GuardedSecretStoreTest, AFailedReadIsRetriedOnABackOffUntilItAnswers) {
  base->answer(a, SecretLookup::failed("the keyring is locked"));
  EXPECT_EQ(read(a), std::nullopt);
  EXPECT_EQ(guard.problem(a), "the keyring is locked");
  // Retries at 5, 10, 30, then every 60 s, each failing again.
  for (const double wait : {5.0, 10.0, 30.0, 60.0, 60.0}) {
    ASSERT_TRUE(retryArmed());
    const auto before = base->reads().size();
    // For the first retry this stops at 4.5 s, proving the retry does not come early.
    ctx.advance(wait - 0.5);
    EXPECT_EQ(base->reads().size(), before) << "retried before " << wait << " s";
    ctx.advance(0.5);
    ASSERT_TRUE(base->waitForReads(before + 1)) << "no retry after " << wait << " s";
  }
  ASSERT_TRUE(retryArmed());
  EXPECT_THAT(resolved.ids(), IsEmpty()) << "failures are no answer";

  // Once the base answers, the next 60 s retry resolves a, fires onResolved once, clears the
  // problem and caches the value; 600 s more shows the retries have stopped.
  base->answer(a, SecretLookup::found("hunter2"));  // Unlocked at last.
  ctx.advance(60);
  ASSERT_TRUE(resolved.waitFor(1)) << "the late answer was not told";
  EXPECT_THAT(resolved.ids(), ElementsAre(a));
  EXPECT_EQ(guard.problem(a), std::nullopt);
  const auto reads = base->reads().size();
  EXPECT_EQ(read(a), "hunter2");
  EXPECT_EQ(base->reads().size(), reads) << "the answer is kept";
  ctx.advance(600);
  EXPECT_EQ(base->reads().size(), reads) << "no retries once answered";
}

// A successful write replaces the failed lookup. The armed retry reads nothing over 600 s, and the
// written value is served with no problem recorded.
TEST_F(GuardedSecretStoreTest, AWriteEndsTheRetriesOfAFailedRead) {
  base->answer(a, SecretLookup::failed("the keyring is locked"));
  EXPECT_EQ(read(a), std::nullopt);
  ASSERT_TRUE(retryArmed());
  ASSERT_TRUE(write("typed-again", a));
  const auto reads = base->reads().size();
  ctx.advance(600);
  EXPECT_EQ(base->reads().size(), reads);
  EXPECT_EQ(read(a), "typed-again");
  EXPECT_EQ(guard.problem(a), std::nullopt);
}

// After the timeout, a stays pending and the guard reports itself stuck. Releasing the base lets
// the late answer fill the cache, fire onResolved and clear both flags, all with a single base
// read.
TEST_F(GuardedSecretStoreTest, SlowReadIsPendingAfterTheTimeLimitAndItsLateAnswerIsKept) {
  base->hold();
  base->answer(a, SecretLookup::found("hunter2"));
  timeOut(a);
  EXPECT_TRUE(guard.isPending(a));
  EXPECT_TRUE(guard.isStuck());
  EXPECT_THAT(guard.pendingIDs(), ElementsAre(a));
  EXPECT_TRUE(logs.sink().contains("keyring did not answer for camera " + a.string() + kTimeoutLine));

  // A second reader gets "absent" at once, and no second read starts.
  EXPECT_EQ(ctx.run(guard.password(a)), std::nullopt);
  EXPECT_EQ(base->reads().size(), 1u);

  base->release();
  ASSERT_TRUE(resolved.waitFor(1));
  EXPECT_THAT(resolved.ids(), ElementsAre(a));
  EXPECT_FALSE(guard.isPending(a));
  EXPECT_FALSE(guard.isStuck());
  EXPECT_EQ(ctx.run(guard.password(a)), "hunter2");
  EXPECT_EQ(base->reads().size(), 1u);
}

// While stuck, b's read is answered "absent" at once and queued as pending behind a; the base has
// seen only one read. On release, both resolve, in the order a then b.
TEST_F(GuardedSecretStoreTest, WhileStuckOtherReadersDoNotWaitAndAreToldInTurn) {
  base->hold();
  base->answer(a, SecretLookup::found("first"));
  base->answer(b, SecretLookup::found("second"));
  timeOut(a);

  // Answered without the clock moving: nobody waits while stuck.
  EXPECT_EQ(ctx.run(guard.password(b)), std::nullopt);
  EXPECT_THAT(guard.pendingIDs(), UnorderedElementsAre(a, b));
  EXPECT_EQ(base->reads().size(), 1u) << "reads run one at a time";

  base->release();
  ASSERT_TRUE(resolved.waitFor(2));
  EXPECT_THAT(resolved.ids(), ElementsAre(a, b));
  EXPECT_FALSE(guard.isStuck());
  EXPECT_EQ(ctx.run(guard.password(b)), "second");
}

// A write while a's read is blocked completes without waiting for it and clears the pending state.
// Its value survives the late "old" answer; waitIdle makes sure that answer was handled before the
// final check.
TEST_F(GuardedSecretStoreTest, WriteDuringAPendingReadWinsOverItsLateAnswer) {
  base->hold();
  base->answer(a, SecretLookup::found("old"));
  timeOut(a);

  // The write is not queued behind the blocked read.
  EXPECT_TRUE(write("new", a));
  EXPECT_FALSE(guard.isPending(a));
  EXPECT_EQ(ctx.run(guard.password(a)), "new");

  base->release();
  ASSERT_TRUE(base->waitIdle());
  EXPECT_EQ(ctx.run(guard.password(a)), "new");
  EXPECT_THAT(base->reads(), ElementsAre(a));
}

// A late failure clears the pending and stuck state but fires no onResolved and caches nothing, so
// a later read asks the base again and gets its new answer.
TEST_F(GuardedSecretStoreTest, LateFailureIsNotCachedAndNotReported) {
  base->hold();
  base->answer(a, SecretLookup::failed("the keyring is locked"));
  timeOut(a);
  base->release();
  ASSERT_TRUE(runUntil([&] { return !guard.isPending(a); }));
  EXPECT_FALSE(guard.isStuck());
  EXPECT_THAT(resolved.ids(), IsEmpty());

  base->answer(a, SecretLookup::found("hunter2"));
  EXPECT_EQ(read(a), "hunter2");
}

// An empty password reaches the base store as a removal (nullopt), and the cached result becomes
// absent without any new base read.
TEST_F(GuardedSecretStoreTest, EmptyPasswordRemovesTheItemAndReadsAsAbsent) {
  base->answer(a, SecretLookup::found("hunter2"));
  EXPECT_EQ(read(a), "hunter2");
  EXPECT_TRUE(write(std::string(), a));
  EXPECT_THAT(base->writes(), ElementsAre(std::nullopt));
  EXPECT_EQ(ctx.run(guard.password(a)), std::nullopt);
  EXPECT_THAT(base->reads(), ElementsAre(a)) << "a written answer needs no read";
}

// A failed write keeps the old value readable but drops it from the cache, so the next read goes
// to the base again; no log line may contain the rejected password.
TEST_F(GuardedSecretStoreTest, FailedWriteIsReportedAndTheStoreIsAskedAgain) {
  base->answer(a, SecretLookup::found("old"));
  EXPECT_EQ(read(a), "old");
  base->failWrites(true);
  EXPECT_FALSE(write("s3cret-new", a));
  EXPECT_EQ(read(a), "old");
  EXPECT_THAT(base->reads(), ElementsAre(a, a));
  for (const auto& line : logs.sink().lines()) {
    EXPECT_EQ(line.message.find("s3cret-new"), std::string::npos) << line.message;
  }
}

TEST_F(GuardedSecretStoreTest, ReaderWaitsAsLongAsTheTimeoutSays) {
  // Raising the read limit to 10 s: 9.9 s and then 0.1 s straddle it.
  guard.setTimeout(10);
  EXPECT_EQ(guard.timeout(), 10);
  base->hold();
  auto answer = startRead(a);
  ASSERT_TRUE(base->waitForReads(1));
  ctx.advance(9.9);
  EXPECT_FALSE(answer->has_value());
  ctx.advance(0.1);
  EXPECT_TRUE(answer->has_value());
}

// A keyring waiting on an unlock prompt nobody answers must not hold a
// camera edit (and every edit after it) forever: the writer hears why after
// 10 s, and a write that lands later still counts and is told.
TEST_F(GuardedSecretStoreTest, AWriteGivesUpAfterTenSecondsAndALateOneIsTold) {
  // A write that finishes in time still fires onWritten.
  EXPECT_TRUE(write("first", b));
  ASSERT_TRUE(written.waitFor(1));
  EXPECT_THAT(written.ids(), ElementsAre(b)) << "a write on time is told too";

  base->holdWrites();
  auto outcome = startWrite("s3cret-new", a);
  // Two writes because the earlier write for b is counted too.
  ASSERT_TRUE(base->waitForWrites(2));
  ctx.advance(9.9);
  EXPECT_FALSE(outcome->has_value()) << "the writer gave up early";
  ctx.advance(0.1);
  ASSERT_TRUE(outcome->has_value()) << "the writer waited past its time limit";
  EXPECT_FALSE((*outcome)->saved);
  // Past the 10 s write limit the writer gets saved == false with the kWriteUnanswered problem.
  EXPECT_EQ((*outcome)->problem, GuardedSecretStore::kWriteUnanswered);

  base->releaseWrites();
  // The write that lands after release fires onWritten for a, and its value is what reads now
  // return.
  ASSERT_TRUE(written.waitFor(2));
  EXPECT_THAT(written.ids(), ElementsAre(b, a));
  EXPECT_EQ(ctx.run(guard.password(a)), "s3cret-new");
  for (const auto& line : logs.sink().lines()) {
    EXPECT_EQ(line.message.find("s3cret-new"), std::string::npos) << line.message;
  }
}

// A hub killed between removing a camera and removing its password leaves
// the password behind; the next start drops it.
TEST_F(GuardedSecretStoreTest, PasswordsOfCamerasThatAreGoneAreDropped) {
  // The base holds items for a and b. forgetAllBut({a}) removes the other one, so exactly one
  // removal write reaches the base and the coroutine yields 1, which is also logged.
  base->answer(a, SecretLookup::found("kept"));
  base->answer(b, SecretLookup::found("orphan"));
  // The outer optional marks completion; the inner one is the coroutine's count, which may itself
  // be empty.
  std::optional<std::optional<int>> removed;
  asio::co_spawn(ctx.context, guard.forgetAllBut({a}),
                 [&](std::exception_ptr e, std::optional<int> n) {
                   if (!e) removed = n;
                 });
  ASSERT_TRUE(runUntil([&] { return removed.has_value(); }));
  EXPECT_EQ(*removed, 1);
  EXPECT_THAT(base->writes(), ElementsAre(std::nullopt));
  EXPECT_EQ(ctx.run(guard.password(b)), std::nullopt);
  EXPECT_EQ(read(a), "kept");
  EXPECT_TRUE(logs.sink().contains("removed the passwords of 1 cameras that no longer exist"));
}

}  // namespace
}  // namespace tolly
