/*
 * Tests the headless face's status output against a server on a fake clock. runHeadlessStatus
 * prints its start-up lines at once. With Bonjour on, it adds a Bonjour line after a 5 s wait. It
 * then prints a health line every 60 s and calls its ready callback once, after the last status
 * line. The fixture builds loopback servers on a system-chosen port, runs the status task on a
 * strand of the test context and collects every printed line. Some handlers come back late from
 * the server's own threads, so the helpers wait for them within a 10 s bound rather than trusting
 * one settle.
 */
#include "app/HeadlessStatus.h"
#include "core/model/Task.h"
#include "server/TollyMacServer.h"
#include "server/pairing/PairingManager.h"
#include "server/storage/InMemorySecretStore.h"
#include "support/AsyncTestContext.h"
#include "support/TempFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

namespace tolly {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using ::testing::SizeIs;

// Owns the temporary data folder, the async context with its fake clock, and the collected lines;
// each server a test makes is given pointers into `t`, so the fixture must outlive it.
class HeadlessStatusTest : public ::testing::Test {
protected:
  // Port 0 lets the system choose, so the listening line is matched by pattern; the classifier
  // factory is unavailable, which yields the fixed "Sound analysis unavailable" line the first
  // test expects.
  std::unique_ptr<TollyMacServer> makeServer(bool relay) {
    ServerConfig config;
    config.port = 0;
    config.bindAddress = "127.0.0.1";
    config.dataDirectory = tmp.path() / "data";
    config.bonjourName = "Tolly Mac on test";
    config.relay.enabled = relay;
    TollyMacServer::Dependencies deps;
    deps.context = &t.context;
    // The fixture owns the clock, so the no-op deleter keeps the shared_ptr from deleting it.
    deps.clock = std::shared_ptr<TollyClock>(&t.clock, [](TollyClock*) {});
    deps.secrets = std::make_shared<InMemorySecretStore>();
    deps.secretsName = "memory";
    deps.classifiers = SoundClassifierFactory::unavailable("no sound model found (looked for x)");
    deps.locateRelay = [] { return std::nullopt; };  // Whatever this machine has installed.
    return std::make_unique<TollyMacServer>(config, std::move(deps));
  }
  Task runStatus(TollyMacServer& server, bool bonjour) {
    auto print = [this](const std::string& line) { lines.push_back(line); };
    // Records the line printed last when ready fires, or an empty string if none was, so tests can
    // check that ready follows the final status line.
    auto ready = [this] { readyAfter.push_back(lines.empty() ? "" : lines.back()); };
    // The coroutine lambda captures nothing and takes its values as parameters, which are copied
    // into the coroutine frame; captures would live in the lambda temporary, gone after this
    // statement while the coroutine runs on. The server is passed by reference and must outlive
    // the task.
    return Task::spawn(asio::make_strand(t.context), [](TollyMacServer& s, bool b, auto p, auto r)
                                                         -> asio::awaitable<void> {
      auto status = runHeadlessStatus(s, b, p, r);
      co_await std::move(status);
    }(server, bonjour, print, ready));
  }

  // Runs one handler, waiting (bounded) for one that another thread (the
  // server's pools, the advertiser's thread) has yet to hand back.
  bool nextHandler() {
    // After a run ends for lack of work, the context stays stopped, and run_one_for returns at
    // once until it is restarted.
    t.context.restart();
    return t.context.run_one_for(std::chrono::seconds(10)) > 0;
  }
  // Settles until `done`, also through handlers other threads hand back late.
  bool settleUntil(const std::function<bool()>& done) {
    // Runs whatever is ready first, then one handler at a time until `done` holds or 10 s pass;
    // with no work left, run_one_until returns 0 at once, and the yield lets other threads hand
    // work back.
    t.settle();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      t.context.restart();
      if (t.context.run_one_until(deadline) == 0) std::this_thread::yield();
    }
    return done();
  }

  // Stops the server, waiting (bounded) for the steps its stop hands to its
  // own threads: under load they come back after a plain settle.
  bool stopServer(TollyMacServer& server) {
    // Both flags are shared with the completion handler, so it still writes to live memory if this
    // function gives up at the 10 s bound and returns first.
    auto stopped = std::make_shared<std::exception_ptr>();
    auto done = std::make_shared<bool>(false);
    asio::co_spawn(t.context, server.stop(), [stopped, done](std::exception_ptr e) {
      *stopped = e;
      *done = true;
    });
    if (!settleUntil([done] { return *done; })) return false;
    // A stop that failed rethrows here, so the test fails on the stop's own error rather than on a
    // timeout.
    if (*stopped) std::rethrow_exception(*stopped);
    return true;
  }

  test::TempFolder tmp;
  test::AsyncTestContext t;
  std::vector<std::string> lines;
  std::vector<std::string> readyAfter;  // The last line out at each ready call.
};

TEST_F(HeadlessStatusTest, StatusLinesThenAHealthLineEverySixtySeconds) {
  auto server = makeServer(/*relay=*/false);
  auto task = runStatus(*server, /*bonjour=*/true);
  t.settle();
  // Seven lines are out before any wait: the secrets line is at index 3, the sound line at 5 and
  // the relay line at 6; the Bonjour line is still pending.
  ASSERT_THAT(lines, SizeIs(7));
  EXPECT_THAT(lines[0], MatchesRegex("Tolly Mac 3\\.0\\.0 listening on port [1-9][0-9]*"));
  EXPECT_EQ(lines[3], "Secrets: memory");
  EXPECT_EQ(lines[5], "Sound analysis unavailable: no sound model found (looked for x)");
  EXPECT_EQ(lines[6], "Relay: off");
  // Erases index 5 before 3 so the lower index still points at its line, leaving five lines whose
  // count the rest of the test relies on.
  lines.erase(lines.begin() + 5);  // The rest counts the fixed lines.
  lines.erase(lines.begin() + 3);

  // 50 waits of 0.1 s: allow for their rounding around the 5 s mark.
  t.advance(4.8);
  // At 4.8 s the advertisement wait is still running; by 5.1 s the Bonjour line is out and ready
  // has fired exactly once, after it.
  EXPECT_THAT(lines, SizeIs(5)) << "the advertisement wait lasts 5 s";
  t.advance(0.3);
  ASSERT_THAT(lines, SizeIs(6));
  EXPECT_EQ(lines[5], "Bonjour _tolly._tcp: not yet");
  EXPECT_THAT(readyAfter, ElementsAre(lines[5])) << "ready once, after the last status line";

  // Health lines count from ready at about 5 s: none at 64.8 s, the first at 65.1 s, and the next
  // 120 s bring the ones at about 125 and 185 s, three in all.
  t.advance(59.7);
  EXPECT_THAT(lines, SizeIs(6));
  t.advance(0.3);
  t.advance(120);
  EXPECT_THAT(std::vector(lines.begin() + 6, lines.end()),
              ElementsAre("Health: noCameras  | relay off (not used) 0/0",
                          "Health: noCameras  | relay off (not used) 0/0",
                          "Health: noCameras  | relay off (not used) 0/0"));

  // Cancelling the task leaves the server up; stopServer closes it, and port() reading 0 shows the
  // listener is gone.
  task.cancel();
  ASSERT_TRUE(stopServer(*server)) << "the stop did not complete";
  EXPECT_TRUE(task.finished());
  EXPECT_EQ(server->port(), 0);
}

TEST_F(HeadlessStatusTest, AnNtfyFileAddsItsStateToTheStatusAndHealthLines) {
  namespace fs = std::filesystem;
  const fs::path data = tmp.path() / "data";
  const fs::path file = data / "ntfy.json";
  const fs::perms privateMode = fs::perms::owner_read | fs::perms::owner_write;
  // A private file reports "on" with the URL's last path segment; a token in a file that group and
  // others can read gets the chmod hint; "{" is no JSON object.
  const struct {
    std::string text;
    fs::perms mode;
    std::string want;
  } kCases[] = {
      {R"({"url":"http://127.0.0.1:9/nursery-alerts"})", privateMode, "ntfy: on (nursery-alerts)"},
      {R"({"url":"http://127.0.0.1:9/nursery-alerts","token":"tk_SECRET"})",
       privateMode | fs::perms::group_read | fs::perms::others_read,
       "ntfy: " + file.string() + " holds a secret but others can read it; run: chmod 600 " +
           file.string()},
      {"{", privateMode, "ntfy: " + file.string() + " is not a JSON object"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    lines.clear();
    fs::create_directories(data);
    std::ofstream(file) << c.text;
    fs::permissions(file, c.mode);
    auto server = makeServer(/*relay=*/false);
    auto task = runStatus(*server, /*bonjour=*/false);
    t.settle();
    // Without Bonjour there is no advertisement wait, so all eight lines are out after one settle;
    // the ntfy line at index 3 pushes the secrets line to 4.
    ASSERT_THAT(lines, SizeIs(8));
    EXPECT_EQ(lines[3], c.want);
    EXPECT_EQ(lines[4], "Secrets: memory");
    // Ready fires at once without Bonjour, so the first health line arrives 60 s later, as index
    // 8.
    t.advance(60);
    ASSERT_THAT(lines, SizeIs(9));
    EXPECT_EQ(lines[8], "Health: noCameras  | relay off (not used) 0/0 | " + c.want);
    // The token's text must not reach any printed line, whichever case is read.
    for (const auto& line : lines) EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
    task.cancel();
    ASSERT_TRUE(stopServer(*server)) << "the stop did not complete";
  }
  fs::remove(file);
}

TEST_F(HeadlessStatusTest, AnUnusableMqttFileSaysWhyInTheStatusAndHealthLines) {
  namespace fs = std::filesystem;
  const fs::path data = tmp.path() / "data";
  const fs::path file = data / "mqtt.json";
  fs::create_directories(data);
  std::ofstream(file) << R"({"host":"127.0.0.1","password":"pw_SECRET"})";
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  const std::string want = "MQTT: " + file.string() +
                           " holds a secret but others can read it; run: chmod 600 " + file.string();
  auto server = makeServer(/*relay=*/false);
  auto task = runStatus(*server, /*bonjour=*/false);
  t.settle();
  ASSERT_THAT(lines, SizeIs(8));
  EXPECT_EQ(lines[3], want);
  t.advance(60);
  ASSERT_THAT(lines, SizeIs(9));
  EXPECT_EQ(lines[8], "Health: noCameras  | relay off (not used) 0/0 | " + want);
  for (const auto& line : lines) EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
  task.cancel();
  ASSERT_TRUE(stopServer(*server)) << "the stop did not complete";
}

// The code must reach whoever sits at the computer each time a window
// opens, and only then: not for a repeat, not when it closes.
TEST_F(HeadlessStatusTest, EachNewPairingWindowPrintsItsCode) {
  auto server = makeServer(false);
  auto task = runStatus(*server, /*bonjour=*/false);
  t.settle();
  const std::size_t before = lines.size();
  PairingManager& pairing = server->pairing();
  // The first start must open a window rather than return a refusal, so there is a code to
  // compare.
  ASSERT_TRUE(std::holds_alternative<PairingManager::Window>(pairing.start(PairingManager::Caller::phone)));
  const std::string code = pairing.current()->code;
  // A second phone start while the window is open prints nothing, the cancel prints nothing, and
  // the menu's start opens a new window whose code is the second and last line.
  pairing.start(PairingManager::Caller::phone);
  pairing.cancel();
  pairing.start(PairingManager::Caller::menu);
  ASSERT_THAT(std::vector(lines.begin() + static_cast<long>(before), lines.end()),
              ElementsAre("Pairing code: " + code, "Pairing code: " + pairing.current()->code));

  task.cancel();
  ASSERT_TRUE(stopServer(*server)) << "the stop did not complete";
}

TEST_F(HeadlessStatusTest, StopIsIdempotentAndASecondCallWaitsForTheFirst) {
  auto server = makeServer(true);
  auto task = runStatus(*server, false);
  t.settle();
  EXPECT_NE(server->port(), 0);
  // With the relay enabled the server still gets a port, and without Bonjour the relay line is the
  // last start-up line before ready.
  EXPECT_THAT(readyAfter, ElementsAre(lines.back())) << "without DNS-SD the relay line is the last";
  EXPECT_THAT(lines.back(), ::testing::StartsWith("Relay: "));
  int stopped = 0;
  auto stopper = [&]() -> asio::awaitable<void> {
    co_await server->stop();
    ++stopped;
  };
  // Two stops run on separate strands; both must complete, so the second waits for the first
  // instead of failing or returning early.
  Task::spawn(asio::make_strand(t.context), stopper());
  Task::spawn(asio::make_strand(t.context), stopper());
  t.settle();
  // Both coroutines got past their co_await within one settle.
  EXPECT_EQ(stopped, 2);
  EXPECT_EQ(server->port(), 0);
  task.cancel();
  t.settle();
}

// Round `steps` lets the start run that many handlers and then stops the server. The rounds grow
// until one in which the start printed its lines, with a cap of 500 rounds.
TEST_F(HeadlessStatusTest, AStopDuringStartIsNeitherAFailureNorFollowedByStatusLines) {
  // A signal can arrive between any two steps of the start: stop there.
  bool startFinished = false;
  for (int steps = 0; !startFinished && steps < 500; ++steps) {
    SCOPED_TRACE("stop after " + std::to_string(steps) + " steps");
    lines.clear();
    auto server = makeServer(/*relay=*/false);
    auto task = runStatus(*server, /*bonjour=*/false);
    t.context.restart();
    // A step the start takes on another thread comes back late under load:
    // wait for it rather than stopping earlier than asked.
    for (int i = 0; i < steps; ++i) {
      // A ready handler counts as a step; if none is ready, a step may still be pending on another
      // thread, so it waits for one unless the start already printed.
      if (t.context.poll_one() > 0) continue;
      if (!lines.empty() || !nextHandler()) break;
    }
    // Printed lines mean the start got through, which ends the sweep after this round.
    startFinished = !lines.empty();
    const std::size_t printedBeforeStop = lines.size();
    // The stop comes while the status task still runs; after the cancel, the task must end on its
    // own and print nothing more.
    ASSERT_TRUE(stopServer(*server)) << "the stop did not complete";
    task.cancel();
    EXPECT_TRUE(settleUntil([&] { return task.finished(); })) << "the status task did not end";
    EXPECT_EQ(lines.size(), printedBeforeStop)
        << "printed after the stop began: " << (lines.empty() ? "" : lines.back());
    // Port 0 shows the listener is closed even when the start was cut short.
    EXPECT_EQ(server->port(), 0);
  }
  EXPECT_TRUE(startFinished) << "the start never completed within the steps tried";
}

}  // namespace
}  // namespace tolly
