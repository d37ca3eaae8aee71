/*
 * Tests ProcessRelayLauncher by launching small shell scripts as the relay program, with the temp
 * folder's relay.yml as their argument and the temp folder as their working folder. Each output
 * line is gathered through the callback under a mutex. Exit statuses are awaited on a private io
 * context, run by a thread started on first use and stopped in TearDown.
 */
#include "server/platform/ProcessRelayLauncher.h"

#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tolly {
namespace {

using namespace std::chrono_literals;

// Runs shell scripts as the relay program and collects what they print.
class ProcessRelayLauncherTest : public ::testing::Test {
protected:
  // Stopping the context ends the runner's run despite its work guard, so the join cannot hang.
  void TearDown() override {
    context.stop();
    if (runner.joinable()) runner.join();
  }

  std::filesystem::path script(const std::string& body) {
    const auto path = folder.path() / ("relay-" + std::to_string(++scripts) + ".sh");
    // The temporary ofstream is flushed and closed at the end of this statement, before
    // permissions are set and the script runs.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }

  std::shared_ptr<RelayProcessHandle> launch(const std::filesystem::path& program) { return launch(launcher, program); }
  std::shared_ptr<RelayProcessHandle> launch(RelayLauncher& by, const std::filesystem::path& program) {
    // Lines may arrive on another thread, hence the lock; notify_all wakes the terminate test
    // while it waits for both ready lines.
    return by.launch(program, folder.path() / "relay.yml", folder.path(), [this](std::string line) {
      std::lock_guard lock(mutex);
      lines.push_back(std::move(line));
      changed.notify_all();
    });
  }

  // The exit status, waited for on an event loop of its own (bounded).
  int exitOf(RelayProcessHandle& handle) {
    // The work guard keeps run from returning while no wait is pending, so one thread serves every
    // exitOf call.
    if (!runner.joinable()) {
      runner = std::thread([this] {
        auto work = asio::make_work_guard(context);
        context.run();
      });
    }
    auto status = asio::co_spawn(context, handle.waitForExit(), asio::use_future);
    if (status.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "the relay did not end";
      // Returns a value that no test here expects, so the caller's comparison fails too.
      return -100;
    }
    return status.get();
  }

  std::vector<std::string> output() {
    std::lock_guard lock(mutex);
    return lines;
  }

  test::TempFolder folder;
  ProcessRelayLauncher launcher;
  asio::io_context context;
  std::thread runner;
  int scripts = 0;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> lines;
};

TEST_F(ProcessRelayLauncherTest, LinesOfBothStreamsArriveInOrderAndTheStatusAfterThem) {
  auto handle = launch(script("echo \"started $1 in $(pwd)\"\necho oops >&2\nprintf 'caf\\303\\251 \\377\\n'\n"
                              "head -c 70000 /dev/zero | tr '\\0' x\necho\necho after\nprintf 'unfinished'\nexit 3\n"));
  EXPECT_GT(handle->pid(), 0);
  EXPECT_EQ(exitOf(*handle), 3);
  const std::string folderPath = folder.path().string();
  EXPECT_EQ(output(), (std::vector<std::string>{"started " + folderPath + "/relay.yml in " + folderPath, "oops",
                                                "caf\xc3\xa9 \xef\xbf\xbd", "after", "unfinished"}));
}

TEST_F(ProcessRelayLauncherTest, TheRelayGetsNoDescriptorSignalStateOrDebugSwitchOfTheHub) {
  const int leaked = ::open("/dev/null", O_RDONLY);  // Not close-on-exec, like a careless library's.
  ASSERT_GE(leaked, 3);
  // The script reads the descriptor number from the file passed as its argument.
  std::ofstream(folder.path() / "relay.yml") << leaked;
  ::setenv("GST_DEBUG", "*:9", 1);
  ::setenv("TOLLY_KEPT", "yes", 1);
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  struct sigaction ignore {}, before {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGUSR2, &ignore, &before);
  // Made now, its spawning thread starts with the mask above.
  ProcessRelayLauncher blockedLauncher;
  auto handle = launch(blockedLauncher, script("fd=$(cat \"$1\")\n"
                                               "[ -e /proc/$$/fd/$fd ] && echo leaked || echo closed\n"
                                               "echo \"debug=${GST_DEBUG:-none} kept=${TOLLY_KEPT:-no}\"\n"));
  // A shell clears its mask when it starts: the program itself must show it.
  auto status = blockedLauncher.launch("/bin/cat", "/proc/self/status", folder.path(), [this](std::string line) {
    std::lock_guard lock(mutex);
    if (line.rfind("SigBlk", 0) == 0 || line.rfind("SigIgn", 0) == 0) lines.push_back(std::move(line));
  });
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::sigaction(SIGUSR2, &before, nullptr);
  ::unsetenv("GST_DEBUG");
  ::unsetenv("TOLLY_KEPT");
  ::close(leaked);
  EXPECT_EQ(exitOf(*handle), 0);
  EXPECT_EQ(exitOf(*status), 0);
  auto seen = output();  // Two programs at once: their lines may interleave.
  std::sort(seen.begin(), seen.end());
  // Both masks are zero and the descriptor is closed; GST_DEBUG is cleared while TOLLY_KEPT passes
  // through.
  EXPECT_EQ(seen, (std::vector<std::string>{"SigBlk:\t0000000000000000", "SigIgn:\t0000000000000000", "closed",
                                            "debug=none kept=yes"}));
}

TEST_F(ProcessRelayLauncherTest, TerminateEndsEvenARelayThatIgnoresSIGTERM) {
  auto polite = launch(script("trap 'echo bye; exit 0' TERM\necho ready\nwhile :; do sleep 0.05; done\n"));
  auto stubborn = launch(script("trap '' TERM\necho ready\nwhile :; do sleep 0.05; done\n"));
  {
    std::unique_lock lock(mutex);
    // Both scripts print ready only after their traps are set, so terminate is sent only once both
    // traps are in place.
    ASSERT_TRUE(changed.wait_for(lock, 20s, [this] { return lines.size() == 2; })) << "the scripts did not start";
  }
  polite->terminate();
  stubborn->terminate();
  EXPECT_EQ(exitOf(*polite), 0);
  // The stubborn script ignores SIGTERM, so its status is the killing signal, SIGKILL.
  EXPECT_EQ(exitOf(*stubborn), SIGKILL);
  EXPECT_EQ(output().back(), "bye");
}

TEST_F(ProcessRelayLauncherTest, AProgramThatCannotRunIsALaunchErrorWithTheReason) {
  std::ofstream(folder.path() / "not-executable") << "#!/bin/sh\n";
  struct Case {
    std::filesystem::path program;
    const char* reason;
  };
  // Each failure throws RelayLaunchError from launch itself, carrying the system's error text for
  // the cause.
  for (const Case& c : {Case{folder.path() / "missing", "No such file or directory"},
                        Case{folder.path() / "not-executable", "Permission denied"}}) {
    try {
      launch(c.program);
      ADD_FAILURE() << c.program << " started";
    } catch (const RelayLaunchError& e) {
      EXPECT_STREQ(e.what(), c.reason);
    }
  }
}

}  // namespace
}  // namespace tolly
