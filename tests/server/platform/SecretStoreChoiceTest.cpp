#include "server/platform/SecretStoreChoice.h"

#include "support/PrivateSessionBus.h"
#include "support/ScopedEnvironment.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace tolly {
namespace {

using test::PrivateSessionBus;
using test::ScopedEnvironment;
using test::TempFolder;

void expectFileStore(const SecretStoreChoice& choice, const std::filesystem::path& folder) {
  EXPECT_EQ(choice.name, "file in the data folder");
  EXPECT_EQ(choice.statusLine(), "Secrets: file in the data folder");
  const UUID id = UUID::random();
  ASSERT_TRUE(choice.store->setPassword("hunter2", id));
  EXPECT_EQ(choice.store->lookup(id), SecretLookup::found("hunter2"));
  struct stat st {};
  ASSERT_EQ(::stat((folder / "secrets.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SecretStoreChoiceTest, WithoutASessionBusPasswordsGoToTheDataFolder) {
  TempFolder scratch;
  const struct {
    const char* name;
    std::optional<std::string> address;
  } kCases[] = {
      {"bus address of nothing", "unix:path=" + (scratch.path() / "no-bus").string()},
      {"no bus named at all", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScopedEnvironment env;
    env.set("DBUS_SESSION_BUS_ADDRESS", c.address);
    env.set("DISPLAY", std::nullopt);  // No bus may be launched for an X display.
    env.set("XDG_RUNTIME_DIR", scratch.path().string());
    TempFolder data;
    expectFileStore(chooseSecretStore(data.path(), 2.0), data.path());
  }
}

TEST(SecretStoreChoiceTest, ServiceThatNeverAnswersLosesToTheFileInTime) {
  if (auto why = PrivateSessionBus::missingPrograms()) GTEST_SKIP() << *why;
  auto& bus = PrivateSessionBus::shared();
  bus.stopKeyring();
  auto standIn = bus.start({"/usr/bin/python3", TOLLY_SOURCE_DIR "/tools/held_secret_service.py",
                            "--hold-probe"});
  ASSERT_FALSE(standIn->readUntil("ready").empty()) << "stand-in service did not start";
  TempFolder data;
  expectFileStore(chooseSecretStore(data.path(), 0.5), data.path());
}

}  // namespace
}  // namespace tolly
