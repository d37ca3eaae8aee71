#include "server/platform/ProcessExecutable.h"

#include "server/relay/StaleRelay.h"
#include "support/ChildProcess.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace tolly {
namespace {

namespace fs = std::filesystem;

// A relay whose file was replaced while it ran is still recognised as one.
TEST(ProcessExecutableTest, NamesTheProgramAlsoAfterItsFileIsGone) {
  test::TempFolder folder;
  const fs::path relay = folder.path() / "tolly-relay";
  fs::copy_file("/bin/sleep", relay);
  test::ChildProcess child({relay.string(), "60"});

  EXPECT_EQ(processExecutable(child.pid()), relay.string());
  fs::remove(relay);
  const auto executable = processExecutable(child.pid());
  EXPECT_EQ(executable, relay.string() + " (deleted)");
  EXPECT_TRUE(executable && StaleRelay::isRelayExecutable(*executable));
}

TEST(ProcessExecutableTest, NoneForAMissingProcess) {
  EXPECT_EQ(processExecutable(0x7FFFFFFF), std::nullopt);  // Above any pid_max.
}

}  // namespace
}  // namespace tolly
