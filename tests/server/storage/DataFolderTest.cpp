#include "server/storage/DataFolder.h"
#include "server/storage/StoreError.h"
#include "support/TempFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace tolly {
namespace {

using ::testing::HasSubstr;

std::string openError(const std::filesystem::path& path) {
  try {
    DataFolder folder(path);
  } catch (const StoreError& e) {
    return e.what();
  }
  return "";
}

TEST(DataFolderTest, CreatesMissingFoldersPrivately) {
  test::TempFolder tmp;
  const auto path = tmp.path() / "a" / "b" / "TollyMac";
  DataFolder folder(path);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((tmp.path() / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(folder.path(), path);
}

TEST(DataFolderTest, RefusesWhatCannotBeAFolder) {
  test::TempFolder tmp;
  std::ofstream(tmp.path() / "file") << "x";
  EXPECT_THAT(openError(tmp.path() / "file"), HasSubstr("Not a directory"));
  EXPECT_THAT(openError(tmp.path() / "file" / "below"), HasSubstr("Not a directory"));
}

// A link in place of the lock file would make opening the folder create (or
// lock) whatever the link names.
TEST(DataFolderTest, ALockFileThatIsALinkIsRefusedAndNotFollowed) {
  test::TempFolder tmp;
  const auto data = tmp.path() / "data";
  std::filesystem::create_directories(data);
  const auto target = tmp.path() / "created-through-the-link";
  std::filesystem::create_symlink(target, data / DataFolder::kLockFileName);
  EXPECT_EQ(openError(data), (data / DataFolder::kLockFileName).string() +
                                 " is a symbolic link, which the hub does not follow");
  EXPECT_FALSE(std::filesystem::exists(target));
}

TEST(DataFolderTest, SecondHubOnTheSameFolderIsRefusedUntilTheFirstCloses) {
  test::TempFolder tmp;
  {
    DataFolder first(tmp.path());
    EXPECT_THAT(openError(tmp.path()), HasSubstr("another Tolly Mac is using"));
  }
  EXPECT_EQ(openError(tmp.path()), "");
}

// A hub killed in the middle of a save leaves its temporary file, which may
// hold passwords; the next one to open the folder removes ours, and only ours.
TEST(DataFolderTest, StaleTemporaryFilesOfOurOwnAreRemoved) {
  test::TempFolder tmp;
  std::filesystem::create_directories(tmp.path() / "relay");
  const char* ours[] = {".cameras.json.Ab3xYz", ".secrets.json.000000", "relay/.mediamtx.yml.q1w2e3"};
  const char* others[] = {".cameras.json.toolong1", ".notes.json.Ab3xYz", "cameras.json", "relay/.other.yml.q1w2e3"};
  for (const char* name : ours) std::ofstream(tmp.path() / name) << "{\"password\":\"hunter2\"}";
  for (const char* name : others) std::ofstream(tmp.path() / name) << "x";
  DataFolder folder(tmp.path());
  EXPECT_EQ(folder.removeStaleTemporaries(), 3);
  for (const char* name : ours) EXPECT_FALSE(std::filesystem::exists(tmp.path() / name)) << name;
  for (const char* name : others) EXPECT_TRUE(std::filesystem::exists(tmp.path() / name)) << name;
}

}  // namespace
}  // namespace tolly
