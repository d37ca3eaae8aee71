#include "server/storage/FileSecretStore.h"

#include "support/LogCapture.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>

namespace tolly {
namespace {

using test::TempFolder;
namespace fs = std::filesystem;

class FileSecretStoreTest : public ::testing::Test {
protected:
  void put(const std::string& contents) {
    std::ofstream(folder.path() / "secrets.json", std::ios::binary) << contents;
  }
  std::string fileText() const {
    std::ifstream in(folder.path() / "secrets.json", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<std::string> folderNames() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder.path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  TempFolder folder;
  const UUID a = UUID::random();
  const UUID b = UUID::random();
};

TEST_F(FileSecretStoreTest, StoresReplacesAndRemovesAcrossReopen) {
  {
    FileSecretStore store(folder.path());
    EXPECT_EQ(store.lookup(a), SecretLookup::notFound()) << "no file yet";
    ASSERT_TRUE(store.setPassword("first", a));
    ASSERT_TRUE(store.setPassword("other", b));
    ASSERT_TRUE(store.setPassword("second", a));
  }
  FileSecretStore reopened(folder.path());
  EXPECT_EQ(reopened.lookup(a), SecretLookup::found("second"));
  EXPECT_EQ(reopened.lookup(b), SecretLookup::found("other"));
  EXPECT_NE(fileText().find(a.string()), std::string::npos) << "accounts are upper-case ids";

  ASSERT_TRUE(reopened.setPassword(std::string(), a));
  ASSERT_TRUE(reopened.setPassword(std::nullopt, a));
  EXPECT_EQ(reopened.lookup(a), SecretLookup::notFound());
  EXPECT_EQ(reopened.lookup(b), SecretLookup::found("other"));
  EXPECT_EQ(folderNames(), std::vector<std::string>{"secrets.json"}) << "no temporary files left";
}

TEST_F(FileSecretStoreTest, FileIsReadableByItsOwnerOnly) {
  FileSecretStore store(folder.path());
  ASSERT_TRUE(store.setPassword("hunter2", a));
  ::chmod((folder.path() / "secrets.json").c_str(), 0644);
  ASSERT_TRUE(store.setPassword("hunter3", a));
  struct stat st {};
  ASSERT_EQ(::stat((folder.path() / "secrets.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FileSecretStoreTest, ItemsOfAnotherServiceAreKeptAndNotMatched) {
  FileSecretStore ours(folder.path());
  FileSecretStore theirs(folder.path(), "org.example.other");
  ASSERT_TRUE(theirs.setPassword("theirs", a));
  EXPECT_EQ(ours.lookup(a), SecretLookup::notFound());
  ASSERT_TRUE(ours.setPassword("ours", a));
  ASSERT_TRUE(ours.setPassword(std::nullopt, a));
  EXPECT_EQ(theirs.lookup(a), SecretLookup::found("theirs"));
}

TEST_F(FileSecretStoreTest, DamagedFileReadsAsFailedAndIsMovedAsideAtTheNextWrite) {
  const struct {
    const char* name;
    std::string contents;
  } kDamaged[] = {
      {"not json", "hunter2"},
      {"truncated", "{\"items\": [{\"account\": \"A\""},
      {"no items", "{}"},
      {"items not a list", "{\"items\": 5}"},
      {"item without password", "{\"items\": [{\"account\": \"A\", \"service\": \"s\"}]}"},
      {"empty", ""},
  };
  for (const auto& c : kDamaged) {
    SCOPED_TRACE(c.name);
    fs::remove(folder.path() / "secrets.json.damaged");
    put(c.contents);
    FileSecretStore store(folder.path());
    EXPECT_EQ(store.lookup(a).outcome, SecretLookup::Outcome::failed);
    ASSERT_TRUE(store.setPassword("hunter2", a));
    EXPECT_EQ(store.lookup(a), SecretLookup::found("hunter2"));
    std::ifstream aside(folder.path() / "secrets.json.damaged", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(aside), {}), c.contents);
  }
}

TEST_F(FileSecretStoreTest, UnreadableOrUnwritableStoreFailsWithoutHarm) {
  fs::create_directory(folder.path() / "secrets.json");  // Reads fail with EISDIR.
  FileSecretStore store(folder.path());
  EXPECT_EQ(store.lookup(a).outcome, SecretLookup::Outcome::failed);
  EXPECT_FALSE(store.setPassword("hunter2", a));
  EXPECT_TRUE(fs::is_directory(folder.path() / "secrets.json"));

  FileSecretStore nowhere(folder.path() / "missing" / "folder");
  EXPECT_EQ(nowhere.lookup(a), SecretLookup::notFound());
  EXPECT_FALSE(nowhere.setPassword("hunter2", a));
}

TEST_F(FileSecretStoreTest, RefusesPasswordsThatAreNotUtf8) {
  FileSecretStore store(folder.path());
  EXPECT_FALSE(store.setPassword(std::string("\xff\xfe"), a));
  EXPECT_EQ(store.lookup(a), SecretLookup::notFound());
  ASSERT_TRUE(store.setPassword("grüße ✓", a));
  EXPECT_EQ(FileSecretStore(folder.path()).lookup(a), SecretLookup::found("grüße ✓"));
}

TEST_F(FileSecretStoreTest, AFileThatCannotBeUsedSaysWhyAndOneOpenToOthersIsClosed) {
  const std::string path = (folder.path() / "secrets.json").string();
  const struct {
    const char* name;
    std::function<void()> make;
    std::string problem;
  } cases[] = {
      {"damaged", [&] { put("{\"items\": [{\"account\": 1}]}"); },
       "the secrets file is damaged (" + path + "); add the camera's password again"},
      {"a directory", [&] { fs::create_directory(path); },
       "the secrets file cannot be read (" + path + ": Is a directory)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path);
    c.make();
    const SecretLookup read = FileSecretStore(folder.path()).lookup(a);
    EXPECT_EQ(read.outcome, SecretLookup::Outcome::failed);
    EXPECT_EQ(read.problem, c.problem);
  }

  fs::remove_all(path);
  ASSERT_TRUE(FileSecretStore(folder.path()).setPassword("hunter2", a));
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  test::LogCapture logs;
  EXPECT_EQ(FileSecretStore(folder.path()).lookup(a), SecretLookup::found("hunter2"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(logs.text().find(path + " could be read by other users; set it back to 0600"),
            std::string::npos);
  EXPECT_EQ(logs.text().find("hunter2"), std::string::npos);
}

}  // namespace
}  // namespace tolly
