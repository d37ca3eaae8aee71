#include "server/relay/RelayBinary.h"

#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <fstream>

namespace tolly {
namespace {

namespace fs = std::filesystem;

TEST(RelayBinaryTest, InstalledRelayComesBeforeTheBundledOne) {
  const RelayBinary::Places places{"/x/relay", "/env/relay", "/opt/tolly/bin/tollymac", "/data", "/usr/bin"};
  EXPECT_EQ(RelayBinary::candidates(places),
            (std::vector<fs::path>{"/x/relay", "/env/relay", "/opt/tolly/bin/mediamtx", "/data/mediamtx",
                                   "/usr/local/bin/mediamtx", "/usr/bin/mediamtx", "/opt/tolly/bin/tolly-relay",
                                   "/usr/bin/tolly-relay"}));
  // Unset and empty places are skipped.
  EXPECT_EQ(RelayBinary::candidates({std::nullopt, "", std::nullopt, "/data", std::nullopt}),
            (std::vector<fs::path>{"/data/mediamtx", "/usr/local/bin/mediamtx", "/usr/bin/mediamtx"}));
}

TEST(RelayBinaryTest, LocatesTheFirstExecutableFile) {
  test::TempFolder folder;
  const fs::path bin = folder.path() / "bin";
  const fs::path data = folder.path() / "data";
  fs::create_directories(bin);
  fs::create_directories(data / "mediamtx");  // A folder is not a program.
  auto program = [](const fs::path& path, bool executable) {
    std::ofstream(path) << "#!/bin/sh\n";
    fs::permissions(path, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
  };
  program(bin / "mediamtx", false);  // Not executable.
  program(bin / "tolly-relay", true);
  RelayBinary::Places places{std::nullopt, std::nullopt, bin / "tollymac", data, std::nullopt};
  // Unless this machine has a relay installed system-wide, the bundled one is found.
  const auto found = RelayBinary::locate(places);
  ASSERT_TRUE(found);
  if (found->parent_path() == bin) {
    EXPECT_EQ(*found, bin / "tolly-relay");
  }

  places.environment = (data / "missing").string();
  places.explicitBinary = bin / "tolly-relay";
  EXPECT_EQ(RelayBinary::locate(places), bin / "tolly-relay");
}

}  // namespace
}  // namespace tolly
