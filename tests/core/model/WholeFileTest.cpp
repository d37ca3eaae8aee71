#include "core/model/WholeFile.h"

#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

namespace tolly {
namespace {

TEST(WholeFileTest, ReadsEveryByteOrSaysWhyNot) {
  test::TempFolder folder;
  const auto file = folder.path() / "bytes";
  // Past one read's buffer, with a NUL and bytes that are not UTF-8.
  std::string bytes(200'000, 'x');
  bytes[1] = '\0';
  bytes[70'000] = '\xff';
  std::ofstream(file, std::ios::binary) << bytes;
  std::filesystem::create_symlink(file, folder.path() / "link");

  EXPECT_EQ(WholeFile::read(file), (std::variant<std::string, FileReadError>(bytes)));
  EXPECT_EQ(WholeFile::readIfPossible(folder.path() / "link"), bytes);

  const struct {
    const char* name;
    std::filesystem::path path;
    WholeFile::Links links;
    int error;
  } failures[] = {
      {"missing", folder.path() / "absent", WholeFile::Links::follow, ENOENT},
      {"a folder", folder.path(), WholeFile::Links::follow, EISDIR},
      {"a link where links are refused", folder.path() / "link", WholeFile::Links::refuse, ELOOP},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WholeFile::read(c.path, c.links), (std::variant<std::string, FileReadError>(FileReadError{c.error})));
    EXPECT_EQ(WholeFile::readIfPossible(c.path, c.links), std::nullopt);
  }
  EXPECT_TRUE(FileReadError{ENOENT}.missing());
  EXPECT_EQ(FileReadError{EISDIR}.reason(), "Is a directory");
}

}  // namespace
}  // namespace tolly
