#include "server/relay/RelayService.h"

#include "core/model/AsyncEvent.h"
#include "server/relay/RelayPaths.h"
#include "support/AsyncTestContext.h"
#include "support/ChildProcess.h"
#include "support/FileText.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <asio/execution.hpp>
#include <asio/post.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace tolly {
namespace {

using test::AsyncTestContext;
using test::fileText;

const UUID kNursery = *UUID::parse("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
const UUID kPlayroom = *UUID::parse("1B2C3D4E-5F6A-4B7C-8D9E-0F1A2B3C4D5E");

// An executor for the service's file writes that holds back the first job
// given to it (on `held`, run when the test likes) and runs every later one
// on `now`: a first write slower than the next.
struct FirstJobHeldExecutor {
  asio::io_context* now;
  asio::io_context* held;
  std::shared_ptr<bool> first = std::make_shared<bool>(true);

  asio::execution_context& query(asio::execution::context_t) const noexcept { return *now; }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  FirstJobHeldExecutor require(asio::execution::blocking_t::never_t) const { return *this; }
  template <typename F>
  void execute(F&& f) const {
    asio::post(std::exchange(*first, false) ? *held : *now, std::forward<F>(f));
  }
  friend bool operator==(const FirstJobHeldExecutor& a, const FirstJobHeldExecutor& b) noexcept {
    return a.now == b.now && a.held == b.held;
  }
  friend bool operator!=(const FirstJobHeldExecutor& a, const FirstJobHeldExecutor& b) noexcept { return !(a == b); }
};

// A relay process the test ends when it likes.
class FakeHandle final : public RelayProcessHandle {
public:
  explicit FakeHandle(pid_t pid) : pid_(pid) {}
  pid_t pid() const override { return pid_; }
  void terminate() override {
    ++terminations;
    exit(0);
  }
  asio::awaitable<int> waitForExit() override {
    co_await exited_.wait();
    co_return status_;
  }
  void exit(int status, bool bySignal = false) {
    if (exited_.isSet()) return;
    status_ = status;
    bySignal_ = bySignal;
    exited_.set();
  }
  bool endedBySignal() const override { return bySignal_; }
  int terminations = 0;

private:
  const pid_t pid_;
  int status_ = 0;
  bool bySignal_ = false;
  AsyncEvent exited_;
};

// Above the largest pid Linux hands out: no real process is ever named.
constexpr pid_t kFirstPid = 4'194'400;

class FakeLauncher final : public RelayLauncher {
public:
  std::shared_ptr<RelayProcessHandle> launch(const std::filesystem::path&, const std::filesystem::path&,
                                             const std::filesystem::path&,
                                             std::function<void(std::string)> onLine) override {
    if (fail) throw RelayLaunchError("Permission denied");
    say = std::move(onLine);
    auto handle = std::make_shared<FakeHandle>(kFirstPid + static_cast<pid_t>(launched.size()));
    launched.push_back(handle);
    return handle;
  }
  FakeHandle& last() { return *launched.back(); }
  std::vector<std::shared_ptr<FakeHandle>> launched;
  std::function<void(std::string)> say;
  bool fail = false;
};

class RelayServiceTest : public ::testing::Test {
protected:
  void SetUp() override { build(); }
  void TearDown() override {
    if (service) t.run(service->stop());
  }

  void build(bool enabled = true, bool withBinary = true) {
    RelayOptions options;
    options.enabled = enabled;
    options.bindAddress = bindAddress;
    service = std::make_unique<RelayService>(RelayService::Setup{
        options, folder.path(), withBinary ? std::optional<std::filesystem::path>("/usr/bin/tolly-relay") : std::nullopt,
        launcher,
        [this](std::uint16_t port, std::string user,
               std::string password) -> asio::awaitable<std::optional<RelayListing>> {
          EXPECT_EQ(port, 8097);
          EXPECT_EQ(user, "tollymac");
          EXPECT_EQ(password, "inner-secret");
          ++polls;
          if (!answer) co_return std::nullopt;
          co_return RelayListing{*answer, configError};
        },
        std::shared_ptr<TollyClock>(&t.clock, [](TollyClock*) {}), t.context.get_executor(),
        disk ? *disk : t.context.get_executor(), [this](const std::string& line) { logged.push_back(line); },
        "inner-secret",
        [this](std::string host, std::uint16_t port, std::string user,
               std::string password) -> asio::awaitable<std::optional<std::string>> {
          EXPECT_EQ(host, readHost);
          EXPECT_EQ(port, 8096);
          EXPECT_EQ(user, "tollymac");
          EXPECT_EQ(password, "inner-secret");
          co_return readRefusal;
        }});
    service->setOnUsableChanged([this](bool usable) { changes.push_back(usable); });
  }

  static RelaySource camera(UUID id, std::string password = "hunter2") {
    return RelaySource{id, "rtsp://10.0.0.5/live", "admin", std::move(password), std::nullopt};
  }
  void configure(std::vector<RelaySource> sources = {camera(kNursery)}) {
    t.run(service->configure(std::move(sources), {}));
  }
  static std::vector<RelayPathStatus> paths(std::vector<UUID> ids) {
    std::vector<RelayPathStatus> out;
    for (const auto& id : ids) out.push_back({RelayPaths::main(id), true, 0});
    return out;
  }
  std::filesystem::path file(const char* name) const { return folder.path() / "relay" / name; }
  bool loggedLine(const std::string& line) const {
    return std::find(logged.begin(), logged.end(), line) != logged.end();
  }

  AsyncTestContext t;
  test::TempFolder folder;
  std::shared_ptr<FakeLauncher> launcher = std::make_shared<FakeLauncher>();
  std::optional<std::vector<RelayPathStatus>> answer;
  std::optional<std::string> configError;
  std::optional<std::string> bindAddress;
  std::optional<asio::any_io_executor> disk;  // For file writes; the test's context when absent.
  std::string readHost = "127.0.0.1";
  std::optional<std::string> readRefusal;
  int polls = 0;
  std::vector<std::string> logged;
  std::vector<bool> changes;
  std::unique_ptr<RelayService> service;
};

TEST_F(RelayServiceTest, WithoutAProgramOrWhenOffNothingStarts) {
  struct Case {
    bool enabled, withBinary;
    RelayStatus::State state;
    const char* reason;
  };
  for (const Case& c : {Case{false, true, RelayStatus::State::off, "Relay is off"},
                        Case{true, false, RelayStatus::State::unavailable, "mediamtx not found"}}) {
    t.run(service->stop());
    build(c.enabled, c.withBinary);
    configure();
    EXPECT_EQ(service->status().state, c.state);
    EXPECT_EQ(service->status().reason, c.reason);
    EXPECT_FALSE(t.run(service->waitUntilUsable(5)));
    EXPECT_TRUE(launcher->launched.empty());
    EXPECT_FALSE(std::filesystem::exists(file("mediamtx.yml")));
  }
}

TEST_F(RelayServiceTest, StartsWritesItsFilesAndIsUsableAtTheFirstAnswer) {
  EXPECT_EQ(service->status().state, RelayStatus::State::starting);
  configure();
  ASSERT_EQ(launcher->launched.size(), 1u);
  struct stat info {};
  ASSERT_EQ(::stat(file("mediamtx.yml").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_NE(fileText(file("mediamtx.yml")).find("hunter2"), std::string::npos);
  EXPECT_EQ(fileText(file("relay.pid")), std::to_string(kFirstPid) + "\n");
  EXPECT_EQ(service->status().pid, kFirstPid);

  // Not answering yet: polled every 0.25 s.
  t.advance(1.0);
  EXPECT_EQ(polls, 5);
  EXPECT_FALSE(service->isUsable());
  answer = paths({kNursery});
  t.advance(0.25);
  EXPECT_TRUE(service->isUsable());
  EXPECT_EQ(service->status().state, RelayStatus::State::running);
  EXPECT_TRUE(service->status().paths.at(RelayPaths::main(kNursery)).ready);
  EXPECT_TRUE(loggedLine("Relay up on port 8096"));
  EXPECT_EQ(changes, std::vector<bool>{true});
  // Usable: every 3 s.
  const int before = polls;
  t.advance(9.0);
  EXPECT_EQ(polls - before, 3);

  t.run(service->stop());
  EXPECT_EQ(launcher->last().terminations, 1);
  EXPECT_FALSE(std::filesystem::exists(file("relay.pid")));
  EXPECT_EQ(service->status().state, RelayStatus::State::off);
  EXPECT_EQ(service->status().reason, "Stopped");
  EXPECT_EQ(changes, (std::vector<bool>{true, false}));
}

TEST_F(RelayServiceTest, ThreeMissedPollsTakeItOutOfUseAndItMustStayUpBeforeReuse) {
  configure();
  answer = paths({kNursery});
  t.advance(0.25);
  ASSERT_TRUE(service->isUsable());
  answer.reset();
  t.advance(6.0);  // Two missed polls change nothing.
  EXPECT_TRUE(service->isUsable());
  t.advance(3.0);
  EXPECT_FALSE(service->isUsable());
  EXPECT_EQ(service->status().state, RelayStatus::State::starting);
  EXPECT_EQ(service->status().reason, "Relay not answering");
  EXPECT_TRUE(loggedLine("Relay API not answering"));
  EXPECT_TRUE(loggedLine("Relay down; watchers read cameras directly"));
  EXPECT_EQ(changes, (std::vector<bool>{true, false}));

  answer = paths({kNursery});
  t.advance(0.25);
  EXPECT_EQ(service->status().state, RelayStatus::State::running);
  EXPECT_FALSE(service->isUsable());  // Answering again, not yet for 5 s.
  t.advance(4.5);
  EXPECT_FALSE(service->isUsable());
  t.advance(0.5);
  EXPECT_TRUE(service->isUsable());
  EXPECT_EQ(launcher->launched.size(), 1u);  // Not answering is no reason to restart.
}

TEST_F(RelayServiceTest, AnExitRestartsWithBackOffAndSaysWhy) {
  configure();
  launcher->say("2026/12/13 08:00:00 INF [RTSP] listener opened on :8096");
  launcher->say("2026/12/13 08:00:01 ERR [path x] rtsp://admin:hunter2@10.0.0.5/live refused");
  t.settle();
  for (int delay : {1, 2, 4}) {
    launcher->last().exit(1);
    t.settle();
    // The error belongs to the first run: later exits say nothing of it.
    const std::string expected = "Relay stopped, restarting in " + std::to_string(delay) + " s. tolly-relay exited (1)" +
                                 (delay == 1 ? ": ERR [path x] rtsp://***@10.0.0.5/live refused" : "");
    EXPECT_EQ(logged.back(), expected);
    EXPECT_EQ(service->status().state, RelayStatus::State::restarting);
    EXPECT_EQ(service->status().retryInSeconds, delay);
    t.advance(delay - 0.5);
    EXPECT_EQ(service->status().retryInSeconds, 1);
    t.advance(0.5);
    EXPECT_EQ(service->status().state, RelayStatus::State::starting);
  }
  EXPECT_EQ(service->status().restarts, 3);
  EXPECT_EQ(launcher->launched.size(), 4u);
  // A run of a minute or more starts the back-off over.
  t.advance(60);
  launcher->last().exit(1);
  t.settle();
  EXPECT_EQ(service->status().retryInSeconds, 1);
}

// Each exit is told as it happened, with the error the relay gave for it
// (a port already taken), and a kill is told as a kill, not as an exit.
TEST_F(RelayServiceTest, ExitsSayWhatHappened) {
  configure();
  launcher->say("ERR cannot listen for RTSP on port 8096: Address already in use");
  t.settle();
  EXPECT_TRUE(loggedLine("tolly-relay: cannot listen for RTSP on port 8096: Address already in use"));
  launcher->last().exit(1);
  t.settle();
  EXPECT_EQ(service->status().reason,
            "tolly-relay exited (1): cannot listen for RTSP on port 8096: Address already in use");
  t.advance(1.0);
  launcher->last().exit(SIGKILL, /*bySignal=*/true);
  t.settle();
  EXPECT_EQ(service->status().reason, "tolly-relay was killed by signal 9 (SIGKILL)");
}

// An API that answers is not enough: the relay is used only once it takes
// the hub's login where the watchers read it (the address the hub is bound
// to), and until then the status says why not.
TEST_F(RelayServiceTest, UsableOnlyWhereTheWatchersCanReadIt) {
  t.run(service->stop());
  bindAddress = readHost = "127.0.0.2";
  build();
  readRefusal = "The hub cannot reach its relay at 127.0.0.2:8096: Couldn't connect to server";
  configure();
  answer = paths({kNursery});
  t.advance(1.0);
  EXPECT_FALSE(service->isUsable());
  EXPECT_EQ(service->status().state, RelayStatus::State::running);
  EXPECT_EQ(service->status().reason, readRefusal);
  EXPECT_EQ(std::count(logged.begin(), logged.end(), *readRefusal), 1);
  readRefusal.reset();
  t.advance(0.25);
  EXPECT_TRUE(service->isUsable());
  EXPECT_EQ(service->status().reason, std::nullopt);
  EXPECT_EQ(changes, std::vector<bool>{true});
}

// What the relay could not take shows as the reason while it runs, and is
// logged once.
TEST_F(RelayServiceTest, WhatTheRelayRefusedIsTheReason) {
  configure({camera(kNursery), camera(kPlayroom)});
  answer = paths({kNursery, kPlayroom});
  answer->back().ready = false;
  answer->back().sourceError = RelayPathStatus::SourceError{"config", "refused path: 'paths.x.source' must be an rtsp:// URL"};
  t.advance(0.5);
  EXPECT_TRUE(service->isUsable()) << "one path it cannot take stops no other";
  EXPECT_EQ(service->status().reason, "Relay left out 1 path: refused path: 'paths.x.source' must be an rtsp:// URL");
  configError = "refused configuration: not valid YAML at line 3";
  t.advance(6.0);
  EXPECT_EQ(service->status().reason, "Relay refused its configuration: refused configuration: not valid YAML at line 3");
  EXPECT_EQ(std::count(logged.begin(), logged.end(), *service->status().reason), 1);
}

// Quitting the application ends the relay at once, before the orderly
// stop: that exit is no crash, and no new relay is started.
TEST_F(RelayServiceTest, TheRelayEndedOnQuittingIsNotRestarted) {
  configure();
  service->killChildNow();
  launcher->last().exit(SIGTERM, /*bySignal=*/true);
  t.advance(10);
  EXPECT_EQ(launcher->launched.size(), 1u);
  EXPECT_EQ(service->status().restarts, 0);
  t.run(service->stop());
  EXPECT_EQ(service->status().state, RelayStatus::State::off);
  EXPECT_EQ(service->status().reason, "Stopped");
}

TEST_F(RelayServiceTest, AProgramThatCannotStartIsRetried) {
  launcher->fail = true;
  configure();
  EXPECT_EQ(service->status().state, RelayStatus::State::restarting);
  EXPECT_EQ(service->status().reason, "tolly-relay exited (-1)");
  EXPECT_TRUE(loggedLine("Could not start tolly-relay: Permission denied"));
  launcher->fail = false;
  t.advance(1.0);
  EXPECT_EQ(launcher->launched.size(), 1u);
  // Stopping while it waits to restart leaves nothing behind.
  launcher->last().exit(2);
  t.settle();
  t.run(service->stop());
  EXPECT_EQ(service->status().state, RelayStatus::State::off);
  EXPECT_EQ(service->status().reason, "Stopped");
  EXPECT_FALSE(std::filesystem::exists(file("relay.pid")));
  t.advance(10);
  EXPECT_EQ(launcher->launched.size(), 1u);
}

TEST_F(RelayServiceTest, OutputIsScrubbedEverywhereItGoes) {
  configure({camera(kNursery, "p@ss word")});
  launcher->say("2026/12/13 08:00:00 WAR reading rtsp://admin:x@10.0.0.5/ with p@ss word, p%40ss%20word");
  launcher->say("2026/12/13 08:00:00 INF internal login inner-secret, header Basic YWRtaW46cEBzcyB3b3Jk");
  t.settle();
  const auto recent = service->recentLog();
  ASSERT_EQ(recent.size(), 2u);
  const std::string disk = fileText(file("relay.log"));
  for (const std::string& text : {recent[0] + recent[1], disk, logged.back()}) {
    for (const char* secret : {"p@ss word", "p%40ss%20word", "inner-secret", "YWRtaW46cEBzcyB3b3Jk", "admin:x"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
    }
  }
  EXPECT_EQ(logged.back().rfind("tolly-relay: WAR reading rtsp://***@10.0.0.5/", 0), 0u) << logged.back();
}

TEST_F(RelayServiceTest, ChangesAreWrittenAtMostEveryOneAndAHalfSeconds) {
  configure({camera(kNursery)});
  configure({camera(kNursery), camera(kPlayroom)});
  configure({camera(kPlayroom, "second")});
  const std::string first = fileText(file("mediamtx.yml"));
  EXPECT_NE(first.find(RelayPaths::main(kNursery)), std::string::npos);
  EXPECT_EQ(first.find(RelayPaths::main(kPlayroom)), std::string::npos);
  t.advance(1.5);
  const std::string last = fileText(file("mediamtx.yml"));
  EXPECT_EQ(last.find(RelayPaths::main(kNursery)), std::string::npos);
  EXPECT_NE(last.find("second"), std::string::npos);
}

// A write that is slow (a busy disk) is not overtaken by the next one: the
// file ends as the last change left it, so a removed phone's access never
// outlives the write that removed it. Each file the relay can see is whole.
TEST_F(RelayServiceTest, WritesAreNeverOvertaken) {
  asio::io_context slowDisk;
  t.run(service->stop());
  disk = FirstJobHeldExecutor{&t.context, &slowDisk};
  build();
  const RelayReader leaving{"7A8B9C0D-1E2F-4A3B-8C4D-5E6F7A8B9C0D", std::string(64, 'a')};
  asio::co_spawn(t.context, service->configure({camera(kNursery)}, {leaving}), asio::detached);
  t.settle();  // The first write waits for the disk.
  t.advance(RelayService::kWriteEvery);
  asio::co_spawn(t.context, service->configure({camera(kNursery)}, {}), asio::detached);
  t.settle();
  slowDisk.run();
  t.settle();
  const std::string text = fileText(file("mediamtx.yml"));
  EXPECT_EQ(text.find(leaving.user), std::string::npos) << "the older file was written last:\n" << text;
  EXPECT_NE(text.find(RelayPaths::main(kNursery)), std::string::npos) << text;
  std::vector<std::string> leftBehind;
  for (const auto& entry : std::filesystem::directory_iterator(file("mediamtx.yml").parent_path())) {
    if (entry.path().filename().string().rfind(".mediamtx.yml", 0) == 0) leftBehind.push_back(entry.path().string());
  }
  EXPECT_TRUE(leftBehind.empty()) << "a half-written file was left beside it";
}

TEST_F(RelayServiceTest, ARelayThatMissedItsConfigurationIsGivenItAgainOnce) {
  configure({camera(kNursery), camera(kPlayroom)});
  answer = paths({kNursery});
  t.advance(3.0);
  EXPECT_FALSE(loggedLine("Relay did not pick up its config, writing it again"));
  std::filesystem::remove(file("mediamtx.yml"));
  t.advance(1.0);  // 4 s after the write: rewritten even though unchanged.
  EXPECT_EQ(std::count(logged.begin(), logged.end(), "Relay did not pick up its config, writing it again"), 1);
  EXPECT_TRUE(std::filesystem::exists(file("mediamtx.yml")));
  t.advance(1.0);
  EXPECT_EQ(std::count(logged.begin(), logged.end(), "Relay did not pick up its config, writing it again"), 1);
}

TEST_F(RelayServiceTest, ARelayLeftOverFromAnEarlierRunIsStoppedButNoOtherProgram) {
  // A stand-in relay: a program whose file is named like the relay.
  std::filesystem::create_directories(folder.path() / "bin");
  const auto standIn = folder.path() / "bin" / "tolly-relay";
  std::filesystem::copy_file("/bin/sleep", standIn);
  test::ChildProcess stale({standIn.string(), "600"});
  test::ChildProcess other({"/bin/sleep", "600"});
  std::filesystem::create_directories(folder.path() / "relay");
  std::ofstream(file("relay.pid")) << other.pid() << "\n";
  configure();
  std::ofstream(file("relay.pid")) << other.pid() << "\n";
  service->killChildNow();
  EXPECT_FALSE(other.wait(std::chrono::milliseconds(50)).has_value());
  t.run(service->stop());

  build();
  std::ofstream(file("relay.pid")) << stale.pid() << "\n";
  bool configured = false;
  asio::co_spawn(t.context, service->configure({camera(kNursery)}, {}), [&](std::exception_ptr) { configured = true; });
  t.settle();
  EXPECT_EQ(stale.wait(), 128 + SIGTERM);
  t.advance(0.1);
  EXPECT_TRUE(configured);
  EXPECT_TRUE(loggedLine("Stopping a relay left over from an earlier run (pid " + std::to_string(stale.pid()) + ")"));
  EXPECT_EQ(launcher->launched.size(), 2u);
}

}  // namespace
}  // namespace tolly
