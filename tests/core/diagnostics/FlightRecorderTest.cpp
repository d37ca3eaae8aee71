/*
 * Tests a fixed-size in-memory ring of events that stamps each entry with the wall time, the
 * uptime and an optional camera, formats it as one line, and can persist it to a rolling pair of
 * files. The fixture gives the recorder a ManualClock for uptime and a wall time fixed in UTC, so
 * line text is predictable. Persistence is turned on per folder. It writes after a delay or on
 * flush(), moves flight.log to flight.prev.log before the size limit would be passed, and refuses
 * symbolic links. Full-disk cases run in a forked child under a file-size limit, so failing writes
 * never touch the test runner itself.
 */
#include "core/diagnostics/FlightRecorder.h"

#include "core/model/IsoDate.h"
#include "core/model/ManualClock.h"
#include "support/Eventually.h"
#include "support/FileText.h"
#include "support/LogCapture.h"
#include "support/TempFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

namespace tolly {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Formatted lines show this camera as "[cam 1A2B3C4D]": its first eight hex digits, in upper case.
const UUID kCam = *UUID::parse("1a2b3c4d-0000-4000-8000-000000000001");

std::string read(const std::filesystem::path& path) { return test::fileText(path); }

// getline drops each newline, so a file ending in "\n" gives no empty last element.
std::vector<std::string> fileLines(const std::filesystem::path& path) {
  std::vector<std::string> out;
  std::istringstream in(read(path));
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Keeps only the permission bits, or gives 0 when stat fails, so a missing path never matches 0600
// or 0700.
unsigned mode(const std::filesystem::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// Formats wall times in UTC for the test's lifetime.
class UtcZone {
public:
  // Keeps any earlier TZ before forcing UTC. tzset makes the C library read TZ again, so later
  // local-time conversions use UTC.
  UtcZone() {
    if (const char* tz = std::getenv("TZ")) previous_ = tz;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  // Puts back the earlier TZ, or removes it if none was set, so tests that run afterwards see the
  // original zone.
  ~UtcZone() {
    if (previous_) {
      ::setenv("TZ", previous_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

private:
  // Empty when TZ was unset, which keeps that case apart from a TZ set to an empty string.
  std::optional<std::string> previous_;
};

class FlightRecorderTest : public ::testing::Test {
protected:
  // The lambda reads the fixture's `wall` each time it is called, so moving `wall` forward changes
  // the stamps and file names that follow.
  FlightRecorder make(std::int64_t capacity) {
    return FlightRecorder(capacity, clock, [this] { return wall; });
  }

  // Declared first so UTC is in force before the other members are built, and destroyed last.
  UtcZone zone;
  // Uptime starts at 1000 seconds, which is why lines read "up 1000.000".
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1000.0);
  WallTime wall = *parseIsoDate("2026-12-12T17:45:01.250Z");
  test::TempFolder tmp;
};

std::vector<std::string> events(const FlightRecorder& recorder) {
  std::vector<std::string> out;
  for (const auto& e : recorder.entries()) out.push_back(e.event);
  return out;
}

// With capacity 3, logging five events overwrites A and B, so dropped() is 2. clear() resets both
// the entries and the count.
TEST_F(FlightRecorderTest, RingKeepsTheNewestOldestFirst) {
  auto recorder = make(3);
  for (const char* e : {"A", "B", "C", "D", "E"}) recorder.log(e);
  EXPECT_THAT(events(recorder), ElementsAre("C", "D", "E"));
  EXPECT_EQ(recorder.dropped(), 2);
  recorder.clear();
  EXPECT_THAT(recorder.entries(), IsEmpty());
  EXPECT_EQ(recorder.dropped(), 0);
  // After a clear, four events into three slots push out F again.
  for (const char* e : {"F", "G", "H", "I"}) recorder.log(e);
  EXPECT_THAT(events(recorder), ElementsAre("G", "H", "I"));
}

TEST_F(FlightRecorderTest, EntriesCarryBothClocksAndTheCamera) {
  auto recorder = make(10);
  // The entry's uptime becomes 1000 + 2.5 = 1002.5; the wall time stays the fixture's.
  clock->advance(2.5);
  recorder.log("detector health -> ok", kCam);
  EXPECT_THAT(recorder.entries(),
              ElementsAre(FlightRecorder::Entry{wall, 1002.5, kCam, "detector health -> ok"}));
}

TEST_F(FlightRecorderTest, LineFormat) {
  using E = FlightRecorder::Entry;
  // The cases show the formatting rules. Newlines become spaces. Other control characters are
  // escaped as \r and \x1b. Uptime has three decimals, so 0.0004 prints 0.000. Adding 749 ms to
  // .250 gives .999.
  const struct { const char* name; E entry; std::string line; } kCases[] = {
      {"no camera", E{wall, 1000.5, std::nullopt, "audio output started"},
       "2026-12-12 17:45:01.250  up 1000.500  audio output started"},
      {"camera and newline", E{wall + 749ms, 12, kCam, "two\nlines\n"},
       "2026-12-12 17:45:01.999  up 12.000  [cam 1A2B3C4D]  two lines "},
      {"control characters", E{wall, 3, kCam, "camera Nursery\r\x1b[2J\nforged"},
       "2026-12-12 17:45:01.250  up 3.000  [cam 1A2B3C4D]  camera Nursery\\r\\x1b[2J forged"},
      {"empty text", E{*parseIsoDate("2027-01-01T00:00:00Z"), 0.0004, std::nullopt, ""},
       "2027-01-01 00:00:00.000  up 0.000  "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FlightRecorder::line(c.entry), c.line);
  }
}

TEST_F(FlightRecorderTest, ExportWritesHeaderAndLinesPrivately) {
  auto recorder = make(2);
  // The folder does not exist yet: the export creates it with mode 0700 and writes the file with
  // 0600.
  const auto empty = recorder.exportTo(tmp.path() / "new");
  // The file name is the wall time in whole epoch seconds: 2026-12-12T17:45:01Z is 20799 days ×
  // 86400 + 63901 = 1797097501, with the .250 dropped.
  EXPECT_EQ(empty, tmp.path() / "new" / "tolly-flight-1797097501.txt");
  EXPECT_EQ(read(empty), "Tolly flight recorder, 0 events\n\n");
  EXPECT_EQ(mode(empty), 0600u);
  EXPECT_EQ(mode(tmp.path() / "new"), 0700u);

  for (const char* e : {"a", "b", "c"}) recorder.log(e);
  wall += 1s;
  // Three events into capacity 2 give a header of 2 events and 1 dropped. The extra second gives
  // this file a different name from the first export.
  const auto full = recorder.exportTo(tmp.path());
  EXPECT_EQ(read(full), "Tolly flight recorder, 2 events, 1 older events dropped\n" +
                            recorder.lines()[0] + "\n" + recorder.lines()[1] + "\n");
}

TEST_F(FlightRecorderTest, FailedExportIsLoggedIntoTheRecorder) {
  auto recorder = make(10);
  std::ofstream(tmp.path() / "file") << "x";
  // A regular file sits where the folder should be. The returned path still names a file inside
  // it, and the failure becomes an event in the ring.
  const auto path = recorder.exportTo(tmp.path() / "file");
  EXPECT_EQ(path.parent_path(), tmp.path() / "file");
  EXPECT_THAT(events(recorder), ElementsAre(StartsWith("flight recorder export failed: ")));

  recorder.clear();
  // Without a folder argument and without persistence there is nowhere to write, so an empty path
  // comes back.
  EXPECT_EQ(recorder.exportTo(), std::filesystem::path()) << "no folder without persistence";
  EXPECT_THAT(events(recorder), ElementsAre("flight recorder export failed: no folder to export into"));
}

TEST_F(FlightRecorderTest, PersistenceWritesAfterTheDelayInOrder) {
  auto recorder = make(100);
  const auto dir = tmp.path() / "data";
  EXPECT_EQ(recorder.persistedText(), std::nullopt);
  recorder.log("before");
  // The second call, for the same folder, is ignored: only the first banner appears, in both the
  // file and the ring.
  recorder.enablePersistence(dir, "tolly 3.0.0", 100000, 2.0);
  recorder.enablePersistence(dir, "again", 100000, 2.0);
  recorder.log("one", kCam);
  recorder.log("two");
  // 1.9 of the 2.0-second delay has passed, so nothing is written yet. The last 0.1 s sets off a
  // write that lands asynchronously, hence the eventually() poll.
  clock->advance(1.9);
  EXPECT_FALSE(std::filesystem::exists(dir / "flight.log")) << "nothing is written before the delay";

  clock->advance(0.1);
  const auto log = dir / "flight.log";
  ASSERT_TRUE(test::eventually([&] { return fileLines(log).size() >= 3; }, 10s, "the delayed write"));
  const auto lines = fileLines(log);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], HasSubstr("  ===== launch tolly 3.0.0 ====="));
  // "before" was logged before persistence began, so the file holds only the banner, "one" and
  // "two".
  EXPECT_EQ(lines[1], FlightRecorder::line({wall, 1000.0, kCam, "one"}));
  EXPECT_THAT(lines[2], HasSubstr("  two"));
  EXPECT_EQ(mode(dir), 0700u);
  EXPECT_EQ(mode(log), 0600u);
  EXPECT_THAT(events(recorder), ElementsAre("before", "===== launch tolly 3.0.0 =====", "one", "two"));

  recorder.log("three");
  // "three" is still pending, and persistedText() writes it out before reading back.
  const auto text = recorder.persistedText();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, read(log));
  EXPECT_THAT(*text, HasSubstr("  three\n")) << "persistedText flushes first";
}

TEST_F(FlightRecorderTest, ABatchLargerThanAFileKeepsItsNewestLines) {
  auto recorder = make(1000);
  const auto dir = tmp.path();
  // 100 lines overflow even the raised 4096 bytes. Only as many of the newest whole lines are kept
  // as fit, 4096 / lineBytes with each newline counted, and the banner is lost with the older
  // lines.
  recorder.enablePersistence(dir, "x", 100, 1.0);  // Raised to 4096.
  for (int i = 0; i < 100; ++i) recorder.log("event " + std::to_string(1000 + i));
  recorder.flush();
  const auto lines = fileLines(dir / "flight.log");
  const std::size_t lineBytes = FlightRecorder::line({wall, 1000, std::nullopt, "event 1000"}).size() + 1;
  ASSERT_EQ(lines.size(), 4096 / lineBytes);
  EXPECT_THAT(lines.back(), HasSubstr("event 1099"));
  EXPECT_THAT(lines.front(), HasSubstr("event " + std::to_string(1100 - lines.size())));
  EXPECT_FALSE(std::filesystem::exists(dir / "flight.prev.log"));
}

TEST_F(FlightRecorderTest, RollsToThePreviousFileBeforePassingTheSize) {
  auto recorder = make(1000);
  const auto dir = tmp.path();
  recorder.enablePersistence(dir, "x", 4096, 1.0);
  const auto batch = [&](const std::string& name, int count) {
    for (int i = 0; i < count; ++i) recorder.log(name + " " + std::to_string(i));
    recorder.flush();
  };
  batch("first", 60);   // About 2.9 KB with the banner.
  // The second flush would pass 4096, so the first batch moves to flight.prev.log and the new file
  // starts with "second 0".
  batch("second", 40);  // Would pass 4096: rolls.
  EXPECT_THAT(read(dir / "flight.prev.log"), HasSubstr("first 59\n"));
  EXPECT_THAT(read(dir / "flight.log"),
              StartsWith(FlightRecorder::line({wall, 1000, std::nullopt, "second 0"})));
  batch("third", 60);
  // A second roll replaces the previous file with the second batch, so the first batch is gone
  // entirely.
  EXPECT_THAT(read(dir / "flight.prev.log"), StartsWith(FlightRecorder::line({wall, 1000, std::nullopt, "second 0"})));
  EXPECT_THAT(read(dir / "flight.prev.log"), ::testing::Not(HasSubstr("first")));
  const auto current = fileLines(dir / "flight.log");
  ASSERT_EQ(current.size(), 60u);
  EXPECT_THAT(current.front(), HasSubstr("  third 0"));
  EXPECT_THAT(current.back(), HasSubstr("  third 59"));
  // The read-back is the previous file followed by the current one.
  EXPECT_EQ(*recorder.persistedText(), read(dir / "flight.prev.log") + read(dir / "flight.log"));
}

TEST_F(FlightRecorderTest, SwitchingFoldersDropsWhatTheOldOneHadPending) {
  auto recorder = make(100);
  recorder.enablePersistence(tmp.path() / "a", "first", 100000, 1.0);
  recorder.log("pending in a");
  // Switching folders discards "pending in a", which was never written, so folder a gets no log.
  // The ring still holds both banners and both events.
  recorder.enablePersistence(tmp.path() / "b", "second", 100000, 1.0);
  recorder.log("in b");
  clock->advance(5);
  const auto text = recorder.persistedText();
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, HasSubstr("===== launch second =====\n"));
  EXPECT_THAT(*text, HasSubstr("in b\n"));
  EXPECT_THAT(*text, ::testing::Not(HasSubstr("pending in a")));
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "a" / "flight.log"));
  EXPECT_EQ(recorder.entries().size(), 4u) << "the ring survives the switch";
}

TEST_F(FlightRecorderTest, ReadingBackRepairsBrokenUtf8AndAppendsToTheOldLog) {
  // Both files end in bytes that are not valid UTF-8 (a cut sequence).
  std::ofstream(tmp.path() / "flight.prev.log") << "old \xC3\n";
  std::ofstream(tmp.path() / "flight.log") << "cut \xE2\x82 \xF0\x9F\x98\x80\n";
  auto recorder = make(10);
  recorder.enablePersistence(tmp.path(), "x", 100000, 1.0);
  const auto text = recorder.persistedText();
  ASSERT_TRUE(text);
  // Each invalid byte becomes U+FFFD (EF BF BD): the lone C3 one, and the two bytes E2 82 two. The
  // valid four-byte character stays. Old text comes before the new banner, so the files are
  // appended to, not replaced.
  EXPECT_THAT(*text, StartsWith("old \xEF\xBF\xBD\ncut \xEF\xBF\xBD\xEF\xBF\xBD \xF0\x9F\x98\x80\n"));
  EXPECT_THAT(*text, HasSubstr("===== launch x =====\n"));
}

TEST_F(FlightRecorderTest, ExportPersistedHoldsHeaderAndHistory) {
  auto recorder = make(10);
  recorder.log("only in memory");
  // Without persistence the export goes into the given folder: the header, then the lines from
  // memory.
  const auto plain = recorder.exportPersisted("Header", tmp.path(), "report.txt");
  EXPECT_EQ(plain, tmp.path() / "report.txt");
  EXPECT_EQ(read(plain), "Header\n" + recorder.lines()[0] + "\n");

  recorder.enablePersistence(tmp.path() / "data", "x", 100000, 1.0);
  recorder.log("on disk");
  // With persistence and no folder, the export is written beside flight.log and copies its text
  // after the header.
  const auto persisted = recorder.exportPersisted("Header", std::nullopt, "report.txt");
  EXPECT_EQ(persisted, tmp.path() / "data" / "report.txt");
  EXPECT_EQ(read(persisted), "Header\n" + read(tmp.path() / "data" / "flight.log"));
  EXPECT_EQ(mode(persisted), 0600u);
}

TEST_F(FlightRecorderTest, ConcurrentLoggingLosesNothingButTheOverwritten) {
  auto recorder = make(50);
  // The manual clock never moves, so the 0.5-second delay never passes and nothing reaches the
  // file until flush().
  recorder.enablePersistence(tmp.path(), "x", 1 << 20, 0.5);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&recorder, t] {
      for (int i = 0; i < 500; ++i) recorder.log("t" + std::to_string(t) + " " + std::to_string(i));
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(recorder.entries().size(), 50u);
  // 4 threads × 500 events plus the banner make 2001 entries. The ring keeps 50 and counts 1951
  // dropped, yet the flush writes all 2001: the pending writes are not limited by ring capacity.
  EXPECT_EQ(recorder.dropped(), 2001 - 50);
  EXPECT_EQ(fileLines(tmp.path() / "flight.log").size(), 0u);
  recorder.flush();
  EXPECT_EQ(fileLines(tmp.path() / "flight.log").size(), 2001u);
}

// Neither log file is written or read through a link: as root, a linked
// flight.log would append to any file on the system.
TEST_F(FlightRecorderTest, LogFilesAreNeverFollowedThroughALink) {
  const auto dir = tmp.path() / "data";
  std::filesystem::create_directories(dir);
  std::filesystem::create_directories(tmp.path() / "elsewhere");
  const auto precious = tmp.path() / "elsewhere" / "precious";
  std::ofstream(precious) << "precious\n";
  // flight.log is made a link to a file outside the data folder.
  std::filesystem::create_symlink(precious, dir / "flight.log");
  test::LogCapture log;
  auto recorder = make(100);
  recorder.enablePersistence(dir, "x", 4096, 1.0);
  recorder.log("one");
  const auto text = recorder.persistedText();
  EXPECT_EQ(read(precious), "precious\n");
  EXPECT_THAT(*text, ::testing::Not(HasSubstr("precious"))) << "read back through the link";
  // The refusal goes to the platform log, while the ring still records the banner and the event.
  EXPECT_THAT(log.text(), HasSubstr("flight log cannot be written: " + (dir / "flight.log").string() +
                                    ": it is a symbolic link"));
  EXPECT_THAT(events(recorder), ElementsAre("===== launch x =====", "one"));

  // A link in place of the previous file is replaced at the roll, not followed.
  std::filesystem::remove(dir / "flight.log");
  // Here the previous-file slot is the link; 100 long entries pass 4096 bytes and force a roll
  // over it.
  std::filesystem::create_symlink(precious, dir / "flight.prev.log");
  for (int i = 0; i < 100; ++i) recorder.log("filling the file up to its roll size, entry " + std::to_string(i));
  recorder.flush();
  EXPECT_EQ(read(precious), "precious\n");
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "flight.prev.log"));
}

// Runs `body` in a child process whose signal for oversized files is ignored,
// so that once limitFileSize() is set, writes past it fail with EFBIG as on a
// full disk; returns the child's exit code. The child never executes another
// program, so the ignored signal goes nowhere else.
int inChild(const std::function<void()>& body) {
  // In the child SIGXFSZ is ignored, so writes past RLIMIT_FSIZE return EFBIG instead of killing
  // the process.
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    // Any exception becomes exit code 1. _exit skips the exit handlers and static destructors that
    // the child copied from the runner.
    try {
      body();
    } catch (...) {
      ::_exit(1);  // Never back into the test runner's copy.
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal reports 128 plus the signal number, as a shell does.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void limitFileSize(rlim_t bytes) {
  rlimit limit{};
  ::getrlimit(RLIMIT_FSIZE, &limit);
  // Only the soft limit changes; the hard limit stays as getrlimit read it.
  limit.rlim_cur = bytes;
  ::setrlimit(RLIMIT_FSIZE, &limit);
}

TEST_F(FlightRecorderTest, AFailedWriteNeverTearsTheNextLineAndTheLogSaysWhatWasLost) {
  const auto dir = tmp.path();
  const int exit = inChild([&] {
    test::LogCapture log;
    auto recorder = make(100);
    recorder.enablePersistence(dir, "x", 100000, 1.0);
    recorder.flush();
    // Only 30 more bytes fit: the first entry's line is cut at 30 bytes and later writes fail.
    limitFileSize(std::filesystem::file_size(dir / "flight.log") + 30);  // Part of one line.
    recorder.log("entry 1");
    recorder.log("entry 2");
    recorder.flush();
    recorder.log("entry 3");
    recorder.flush();
    // With space back, the next flush first writes one line counting the three lost entries and
    // the error text, so entry 4 starts on a line of its own.
    limitFileSize(RLIM_INFINITY);  // Space again.
    recorder.log("entry 4");
    recorder.flush();
    // The platform log is copied to a file because the child's memory is lost when it exits.
    std::ofstream(dir / "platform.log") << log.text();
  });
  ASSERT_EQ(exit, 0);
  const auto line = [&](const std::string& event) {
    return FlightRecorder::line({wall, 1000, std::nullopt, event});
  };
  const auto lines = fileLines(dir / "flight.log");
  ASSERT_EQ(lines.size(), 4u) << read(dir / "flight.log");
  EXPECT_EQ(lines[0], line("===== launch x ====="));
  EXPECT_EQ(lines[1], line("entry 1").substr(0, 30)) << "what fitted of the first lost entry";
  EXPECT_EQ(lines[2], line("flight log: 3 entries dropped: File too large"));
  EXPECT_EQ(lines[3], line("entry 4"));
  EXPECT_EQ(fileLines(dir / "platform.log"),
            std::vector<std::string>{"flight log cannot be written: " + (dir / "flight.log").string() +
                                     ": File too large; entries are kept in memory only until it can"});
}

TEST_F(FlightRecorderTest, StartingOnAFullDiskSaysSoOnce) {
  const auto dir = tmp.path();
  const int exit = inChild([&] {
    test::LogCapture log;
    // With a zero limit even the banner fails: banner plus a, b and c are the four dropped
    // entries. The platform log warns only once across the three failing flushes.
    limitFileSize(0);
    auto recorder = make(100);
    recorder.enablePersistence(dir, "x", 100000, 1.0);
    for (const char* event : {"a", "b", "c"}) {
      recorder.log(event);
      recorder.flush();
    }
    limitFileSize(RLIM_INFINITY);
    std::ofstream(dir / "platform.log") << log.text();
    recorder.log("d");
    recorder.flush();
  });
  ASSERT_EQ(exit, 0);
  EXPECT_EQ(fileLines(dir / "platform.log").size(), 1u) << read(dir / "platform.log");
  EXPECT_THAT(fileLines(dir / "flight.log"),
              ElementsAre(FlightRecorder::line({wall, 1000, std::nullopt,
                                                "flight log: 4 entries dropped: File too large"}),
                          FlightRecorder::line({wall, 1000, std::nullopt, "d"})));
}

TEST(FlightRecorderSharedTest, OneProcessWideRecorderOf5000) {
  // Each call returns the same instance, and it has a capacity of 5000.
  EXPECT_EQ(&FlightRecorder::shared(), &FlightRecorder::shared());
  EXPECT_EQ(FlightRecorder::shared().capacity(), 5000);
  FlightRecorder::shared().log("shared recorder test");
  EXPECT_EQ(FlightRecorder::shared().entries().back().event, "shared recorder test");
}

}  // namespace
}  // namespace tolly
