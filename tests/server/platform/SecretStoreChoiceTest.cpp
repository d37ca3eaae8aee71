/*
 * Tests chooseSecretStore and moveSecretsToSecretService. Without a session bus, or when the
 * service does not answer within the given wait, passwords go to secrets.json in the data folder
 * with mode 0600. The first choice is recorded for the data folder and kept. A recorded Secret
 * Service that is absent therefore fails instead of falling back. A recorded file store stays
 * until moveSecretsToSecretService copies its passwords to a running service and removes the file.
 */
#include "server/platform/SecretStoreChoice.h"

#include "support/PrivateSessionBus.h"
#include "support/ScopedEnvironment.h"
#include "support/TempFolder.h"
#include "support/TestPaths.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace tolly {
namespace {

using test::PrivateSessionBus;
using test::ScopedEnvironment;
using test::TempFolder;

// Proves a choice is the file store by writing through it and finding secrets.json readable and
// writable only by its owner.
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
    // The runtime folder points at scratch, so a bus socket is not looked for in the real user's
    // runtime folder.
    env.set("XDG_RUNTIME_DIR", scratch.path().string());
    TempFolder data;
    expectFileStore(chooseSecretStore(data.path(), 2.0), data.path());
  }
}

TEST(SecretStoreChoiceTest, ServiceThatNeverAnswersLosesToTheFileInTime) {
  if (auto why = PrivateSessionBus::missingPrograms()) GTEST_SKIP() << *why;
  auto& bus = PrivateSessionBus::shared();
  bus.stopKeyring();
  auto standIn = bus.start({"/usr/bin/python3", tolly::test::sourcePath("tools/held_secret_service.py"),
                            "--hold-probe"});
  ASSERT_FALSE(standIn->readUntil("ready").empty()) << "stand-in service did not start";
  TempFolder data;
  // With the shorter wait bound of 0.5, the unanswered probe loses and the file store must win.
  expectFileStore(chooseSecretStore(data.path(), 0.5), data.path());
}

// No session bus for the scope's life.
struct NoSessionBus {
  explicit NoSessionBus(const std::filesystem::path& scratch) {
    env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (scratch / "no-bus").string());
    env.set("DISPLAY", std::nullopt);
    env.set("XDG_RUNTIME_DIR", scratch.string());
  }
  ScopedEnvironment env;
};

TEST(SecretStoreChoiceTest, TheFirstChoiceIsRecordedAndKeptWhenTheOtherStoreAnswersLater) {
  if (auto why = PrivateSessionBus::missingPrograms()) GTEST_SKIP() << *why;
  TempFolder scratch, data;
  {
    NoSessionBus none(scratch.path());
    // The file store is chosen and recorded while no bus exists; the scope's end restores the
    // environment before the keyring is started.
    expectFileStore(chooseSecretStore(data.path(), 2.0), data.path());
  }
  auto& bus = PrivateSessionBus::shared();
  if (!bus.keyringRunning()) bus.startKeyring();
  EXPECT_EQ(chooseSecretStore(data.path()).name, "file in the data folder")
      << "a keyring that appears later does not take over the passwords";
}

TEST(SecretStoreChoiceTest, ARecordedSecretServiceThatIsAbsentFailsAndNeverFallsBackToTheFile) {
  if (auto why = PrivateSessionBus::missingPrograms()) GTEST_SKIP() << *why;
  TempFolder data;
  auto& bus = PrivateSessionBus::shared();
  if (!bus.keyringRunning()) bus.startKeyring();
  // The first choice made while the keyring runs records the Secret Service for this data folder.
  EXPECT_EQ(chooseSecretStore(data.path()).name, "Secret Service");

  bus.stopKeyring();  // Not started yet at this login, say.
  // At the test's end, restarts the keyring for later tests.
  struct Restart {
    PrivateSessionBus& bus;
    ~Restart() { bus.startKeyring(); }
  } restart{bus};
  const auto choice = chooseSecretStore(data.path(), 0.5);
  EXPECT_EQ(choice.name, "Secret Service");
  EXPECT_EQ(choice.store->lookup(UUID::random()).outcome, SecretLookup::Outcome::failed);
  EXPECT_FALSE(choice.store->setPassword("hunter2", UUID::random()));
  // Nothing was written to the file while the recorded service was down.
  EXPECT_FALSE(std::filesystem::exists(data.path() / "secrets.json"));
}

TEST(SecretStoreChoiceTest, PasswordsMoveFromTheFileToTheSecretServiceAndTheFileGoes) {
  if (auto why = PrivateSessionBus::missingPrograms()) GTEST_SKIP() << *why;
  TempFolder scratch, data;
  const UUID a = UUID::random(), b = UUID::random();
  {
    NoSessionBus none(scratch.path());
    const auto choice = chooseSecretStore(data.path(), 2.0);
    ASSERT_TRUE(choice.store->setPassword("first", a));
    ASSERT_TRUE(choice.store->setPassword("second", b));
    // With no service answering, the move refuses and the file is kept.
    const auto refused = moveSecretsToSecretService(data.path(), 0.5);
    EXPECT_FALSE(refused.moved);
    EXPECT_EQ(refused.message, "No Secret Service answers on the session bus; nothing was moved.");
    EXPECT_TRUE(std::filesystem::exists(data.path() / "secrets.json"));
  }
  auto& bus = PrivateSessionBus::shared();
  if (!bus.keyringRunning()) bus.startKeyring();
  const auto move = moveSecretsToSecretService(data.path());
  EXPECT_TRUE(move.moved);
  EXPECT_EQ(move.message, "Moved 2 camera passwords to the Secret Service.");
  EXPECT_FALSE(std::filesystem::exists(data.path() / "secrets.json"));
  // After the move, the recorded choice is the Secret Service and both passwords are found there.
  const auto choice = chooseSecretStore(data.path());
  EXPECT_EQ(choice.name, "Secret Service");
  EXPECT_EQ(choice.store->lookup(a), SecretLookup::found("first"));
  EXPECT_EQ(choice.store->lookup(b), SecretLookup::found("second"));
}

}  // namespace
}  // namespace tolly
