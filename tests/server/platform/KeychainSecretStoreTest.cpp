/*
 * Exercises KeychainSecretStore against a real keyring daemon on a private session bus that all
 * these tests share. It checks storing, replacing, clearing and lookup by service and account. It
 * keeps failure apart from absence: a stopped or locked keyring yields Outcome::failed, never
 * notFound. The helpers itemCount and storeWithSecretTool use secret-tool as an outside client, to
 * see and write items independently of the store under test.
 */
#include "server/platform/KeychainSecretStore.h"

#include "server/platform/SecretStoreChoice.h"
#include "support/PrivateSessionBus.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

namespace tolly {
namespace {

using test::PrivateSessionBus;
using test::TempFolder;

// Against a real gnome-keyring on the tests' private session bus.
class KeychainSecretStoreTest : public ::testing::Test {
protected:
  // Skipped when the needed programs are missing; the bus outlives each test, so a keyring an
  // earlier test left stopped is started again here.
  void SetUp() override {
    if (auto why = PrivateSessionBus::missingPrograms()) GTEST_SKIP() << *why;
    bus = &PrivateSessionBus::shared();
    if (!bus->keyringRunning()) bus->startKeyring();
  }

  // Items in the keyring with our identity, as another client sees them.
  int itemCount(const UUID& id) {
    auto search = bus->start({"/usr/bin/secret-tool", "search", "--all", "service",
                              SecretStore::kService, "account", id.string()});
    int count = 0;
    // secret-tool prints each found item's header as a line starting with "[/", so counting those
    // lines counts the items.
    for (const auto& line : search->readRest()) count += line.rfind("[/", 0) == 0 ? 1 : 0;
    search->wait();
    return count;
  }

  // Stores an item the way another program would: same identity, no schema.
  void storeWithSecretTool(const UUID& id, const std::string& password) {
    auto store = bus->start({"/bin/sh", "-c",
                             "printf %s '" + password + "' | /usr/bin/secret-tool store --label=x "
                             "service " + SecretStore::kService + " account " + id.string()});
    ASSERT_EQ(store->wait(), 0);
  }

  PrivateSessionBus* bus = nullptr;
  KeychainSecretStore store;  // Connects at its first call, to this test's bus.
  // Fresh random identities for each test, so items left on the shared keyring by other tests do
  // not match.
  const UUID a = UUID::random();
  const UUID b = UUID::random();
};

TEST_F(KeychainSecretStoreTest, StoresReadsReplacesInPlaceAndClears) {
  // A fresh identity starts with no item.
  EXPECT_EQ(store.lookup(a), SecretLookup::notFound());
  ASSERT_TRUE(store.setPassword("first", a));
  ASSERT_TRUE(store.setPassword("other", b));
  EXPECT_EQ(store.lookup(a), SecretLookup::found("first"));

  ASSERT_TRUE(store.setPassword("second", a));
  EXPECT_EQ(store.lookup(a), SecretLookup::found("second"));
  EXPECT_EQ(itemCount(a), 1) << "a write replaces the item";

  // An empty password clears the item.
  ASSERT_TRUE(store.setPassword(std::string(), a));
  EXPECT_EQ(store.lookup(a), SecretLookup::notFound());
  EXPECT_EQ(itemCount(a), 0);
  EXPECT_TRUE(store.setPassword(std::nullopt, a)) << "removing nothing is no failure";
  // Clearing a left b's item untouched.
  EXPECT_EQ(store.lookup(b), SecretLookup::found("other"));
}

TEST_F(KeychainSecretStoreTest, FindsItemsByServiceAndAccountAlone) {
  storeWithSecretTool(a, "written-elsewhere");
  EXPECT_EQ(store.lookup(a), SecretLookup::found("written-elsewhere"));
  // A store made with another service name does not see a's item, so lookup matches on the service
  // attribute as well as the account.
  EXPECT_EQ(KeychainSecretStore("org.example.other").lookup(a), SecretLookup::notFound());
}

TEST_F(KeychainSecretStoreTest, RefusesPasswordsThatAreNotUtf8) {
  // The write is refused and leaves nothing behind.
  EXPECT_FALSE(store.setPassword(std::string("\xff\xfe"), a));
  EXPECT_EQ(store.lookup(a), SecretLookup::notFound());
}

TEST_F(KeychainSecretStoreTest, StoppedKeyringFailsAndARestartedOneIsFoundAgain) {
  ASSERT_TRUE(store.setPassword("kept", a));
  bus->stopKeyring();
  EXPECT_EQ(store.lookup(a).outcome, SecretLookup::Outcome::failed) << "an error is not \"no password\"";
  // Writes fail as well while the keyring is stopped.
  EXPECT_FALSE(store.setPassword("lost", a));

  bus->startKeyring();  // Same keyring files, unlocked again.
  // The same store object reaches the restarted daemon without being rebuilt.
  EXPECT_EQ(store.lookup(a), SecretLookup::found("kept"));
}

TEST_F(KeychainSecretStoreTest, ALockedKeyringIsAFailureNeverNoPassword) {
  ASSERT_TRUE(store.setPassword("kept", a));
  // Locked with the daemon's own call; unlocking would need its prompt,
  // which fails at once without a display, as when a user dismisses it.
  auto lock = bus->start({"/usr/bin/gdbus", "call", "--session", "--dest",
                          "org.freedesktop.secrets", "--object-path", "/org/freedesktop/secrets",
                          "--method", "org.freedesktop.Secret.Service.Lock",
                          "['/org/freedesktop/secrets/aliases/default']"});
  ASSERT_EQ(lock->wait(), 0) << lock->errorOutput();
  struct Relock {  // Later tests get an unlocked keyring again.
    PrivateSessionBus* bus;
    ~Relock() {
      bus->stopKeyring();
      bus->startKeyring();
    }
  } relock{bus};

  const SecretLookup read = store.lookup(a);
  EXPECT_EQ(read.outcome, SecretLookup::Outcome::failed);
  EXPECT_EQ(read.problem, "the keyring is locked (unlock it in the keyring unlock dialog)");
  EXPECT_FALSE(store.setPassword(std::nullopt, a)) << "a locked item was not cleared";
  // The refused clear left the item in place.
  EXPECT_EQ(itemCount(a), 1);
  EXPECT_EQ(store.lookup(b), SecretLookup::notFound()) << "no item: nothing locked";
}

TEST_F(KeychainSecretStoreTest, ChoiceTakesTheSecretServiceWhenItAnswers) {
  TempFolder data;
  // With the keyring answering, the choice is the Secret Service, and a password written through
  // it is readable by the fixture's own store.
  const auto choice = chooseSecretStore(data.path());
  EXPECT_EQ(choice.name, "Secret Service");
  EXPECT_EQ(choice.statusLine(), "Secrets: Secret Service");
  ASSERT_TRUE(choice.store->setPassword("hunter2", a));
  EXPECT_EQ(store.lookup(a), SecretLookup::found("hunter2"));
  EXPECT_FALSE(std::filesystem::exists(data.path() / "secrets.json")) << "never written to both";
}

}  // namespace
}  // namespace tolly
