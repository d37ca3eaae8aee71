/*
 * Tests atomicFile::write, which replaces a file's whole contents with a given mode and returns an
 * optional error text that is empty on success. The tests check that no temporary file is left
 * behind, that a symlink in the file's place is replaced rather than followed, and that failures
 * keep the old file. Failures are checked in a read-only folder, with a directory in the file's
 * place and with a missing folder, each reported as text.
 */
#include "core/model/AtomicFile.h"
#include "support/FileText.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace tolly {
namespace {

std::string read(const std::filesystem::path& p) { return test::fileText(p); }

TEST(AtomicFileTest, ReplacesWholeFileWithItsMode) {
  test::TempFolder tmp;
  const auto path = tmp.path() / "cameras.json";
  // A false result means no error.
  ASSERT_FALSE(atomicFile::write(path, "[1]", 0600));
  ASSERT_FALSE(atomicFile::write(path, "[2]", 0600));
  EXPECT_EQ(read(path), "[2]");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Masking with 0777 drops the file type bits and keeps only the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // One entry means the temporary file is gone and only the target remains.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path()), {}), 1)
      << "no temporary file is left behind";
}

// The store's files, the secrets file and the exports are all written this
// way: a link in the file's place is replaced, never written through.
TEST(AtomicFileTest, ALinkInTheFilesPlaceIsReplacedNotFollowed) {
  test::TempFolder tmp;
  const auto precious = tmp.path() / "precious";
  std::ofstream(precious) << "precious";
  std::filesystem::create_symlink(precious, tmp.path() / "cameras.json");
  ASSERT_FALSE(atomicFile::write(tmp.path() / "cameras.json", "[]", 0600));
  // The link's target is untouched.
  EXPECT_EQ(read(precious), "precious");
  EXPECT_FALSE(std::filesystem::is_symlink(tmp.path() / "cameras.json"));
  EXPECT_EQ(read(tmp.path() / "cameras.json"), "[]");
}

TEST(AtomicFileTest, FailureIsReportedAndKeepsTheOldFile) {
  // Root ignores the folder's permissions, so the write would succeed.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  test::TempFolder tmp;
  const auto path = tmp.path() / "devices.json";
  ASSERT_FALSE(atomicFile::write(path, "old", 0600));
  // Read and search only: no file can be created or replaced in the folder.
  std::filesystem::permissions(tmp.path(), std::filesystem::perms::owner_read |
                                               std::filesystem::perms::owner_exec);
  auto error = atomicFile::write(path, "new", 0600);
  ASSERT_TRUE(error);
  // The error names the file.
  EXPECT_NE(error->find("devices.json"), std::string::npos);
  EXPECT_EQ(read(path), "old");
}

TEST(AtomicFileTest, AFolderInTheFilesPlaceIsReportedAndKept) {
  test::TempFolder tmp;
  const auto path = tmp.path() / "events.json";
  std::filesystem::create_directory(path);
  auto error = atomicFile::write(path, "x", 0644);
  ASSERT_TRUE(error);
  EXPECT_TRUE(std::filesystem::is_directory(path));
  // The directory stays, and no temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path()), {}), 1);
}

TEST(AtomicFileTest, MissingFolderIsAReasonNotACrash) {
  test::TempFolder tmp;
  auto error = atomicFile::write(tmp.path() / "gone" / "events.json", "x", 0644);
  ASSERT_TRUE(error);
  // The system's error text is carried in the message.
  EXPECT_NE(error->find("No such file or directory"), std::string::npos);
}

}  // namespace
}  // namespace tolly
