/*
 * Checks how bundledFilesFolder picks the folder of bundled files. A program inside the build
 * folder maps to the source tree's models folder. Any other program maps to share/tollymac in the
 * parent of the program's folder. The running test program must resolve to the repository's
 * models, which holds yamnet.tflite.
 */
#include "server/platform/BundledFiles.h"

#include <gtest/gtest.h>
#include "support/TestPaths.h"

namespace tolly {
namespace {

TEST(BundledFilesTest, SourceTreeFromItsBuildTreeElseTheInstallFolderBesideTheProgram) {
  const struct {
    const char* name;
    const char* program;
    const char* want;
  } cases[] = {
      {"build tree", "/home/u/tolly/build/src/app/tollymac", "/home/u/tolly/models"},
      {"installed", "/usr/bin/tollymac", "/usr/share/tollymac"},
      {"installed for the user", "/home/u/.local/bin/tollymac", "/home/u/.local/share/tollymac"},
      {"a sibling build folder", "/home/u/tolly/build2/src/app/tollymac",
       "/home/u/tolly/build2/src/share/tollymac"},
      {"a copy beside the source", "/home/u/tolly/tollymac", "/home/u/share/tollymac"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bundledFilesFolder(c.program, "/home/u/tolly", "/home/u/tolly/build"), c.want);
    // Trailing slashes on the source and build folders must not change the answer.
    EXPECT_EQ(bundledFilesFolder(c.program, "/home/u/tolly/", "/home/u/tolly/build/"), c.want);
  }
}

TEST(BundledFilesTest, TheTestProgramFindsTheRepositorysModel) {
  EXPECT_EQ(bundledFilesFolder(), std::filesystem::path(tolly::test::sourcePath("models")).lexically_normal());
  EXPECT_TRUE(std::filesystem::exists(bundledFilesFolder() / "yamnet.tflite"));
}

}  // namespace
}  // namespace tolly
