// The guarded reader over the real Secret Service adapter, with a stand-in
// service that holds its answers like a keyring waiting on an unseen prompt.

#include "server/platform/KeychainSecretStore.h"
#include "server/storage/GuardedSecretStore.h"

#include "support/AsyncTestContext.h"
#include "support/PrivateSessionBus.h"
#include "support/RecordingLogSink.h"
#include "support/ResolvedLog.h"
#include "support/RunUntil.h"
#include "support/TestPaths.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>

namespace tolly {
namespace {

using test::AsyncTestContext;
using test::ChildProcess;
using test::PrivateSessionBus;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class UnansweredKeyringTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (auto why = PrivateSessionBus::missingPrograms()) GTEST_SKIP() << *why;
    auto& bus = PrivateSessionBus::shared();
    bus.stopKeyring();
    standIn = bus.start({"/usr/bin/python3", tolly::test::sourcePath("tools/held_secret_service.py"),
                         "--secret", "late-secret"});
    ASSERT_FALSE(standIn->readUntil("ready").empty()) << "stand-in service did not start";
    guard = std::make_unique<GuardedSecretStore>(std::make_shared<KeychainSecretStore>(),
                                                 ctx.clock, 3.0);
    guard->setOnResolved([this](UUID id) { resolved.add(id); });
  }
  void TearDown() override {
    standIn.reset();  // Ended by pid; a held call then fails at once.
    guard.reset();
  }

  // Starts a read that reaches the service and is held there, and lets the
  // reader give up after exactly 3 s.
  void readUntilTheReaderGivesUp() {
    std::optional<std::optional<std::string>> answer;
    asio::co_spawn(ctx.context, guard->password(a),
                   [&](std::exception_ptr e, std::optional<std::string> value) {
                     if (!e) answer = std::move(value);
                   });
    ctx.settle();
    ASSERT_FALSE(standIn->readUntil("held SearchItems").empty()) << "the read never arrived";
    ctx.advance(2.9);
    ASSERT_FALSE(answer.has_value()) << "the reader gave up early";
    ctx.advance(0.1);
    ASSERT_TRUE(answer.has_value()) << "the reader waited past 3 s";
    EXPECT_EQ(*answer, std::nullopt);
    EXPECT_TRUE(guard->isPending(a));
    EXPECT_TRUE(logs.sink().contains("keyring did not answer for camera " + a.string() +
                                     " in time; reporting it as needs password"));
    // Asked again meanwhile: absent at once.
    EXPECT_EQ(ctx.run(guard->password(a)), std::nullopt);
  }

  AsyncTestContext ctx;
  test::ScopedLogCapture logs;
  std::unique_ptr<ChildProcess> standIn;
  std::unique_ptr<GuardedSecretStore> guard;
  test::ResolvedLog resolved;
  const UUID a = UUID::random();
};

TEST_F(UnansweredKeyringTest, LateAnswerIsKeptAndReported) {
  readUntilTheReaderGivesUp();
  standIn->signal(SIGUSR1);
  ASSERT_FALSE(standIn->readUntil("released").empty());
  ASSERT_TRUE(resolved.waitFor(1)) << "onResolved was not called";
  EXPECT_THAT(resolved.ids(), ElementsAre(a));
  EXPECT_FALSE(guard->isPending(a));
  EXPECT_FALSE(guard->isStuck());
  EXPECT_EQ(ctx.run(guard->password(a)), "late-secret");
}

TEST_F(UnansweredKeyringTest, ServiceThatNeverAnswersLeavesTheCameraPending) {
  readUntilTheReaderGivesUp();
  EXPECT_TRUE(guard->isStuck());
  standIn.reset();  // The service goes away without answering.
  ASSERT_TRUE(test::runUntil(ctx.context, [&] { return !guard->isPending(a); }));
  EXPECT_THAT(resolved.ids(), IsEmpty()) << "a failed read is no answer";
  EXPECT_FALSE(guard->isStuck());
}

}  // namespace
}  // namespace tolly
