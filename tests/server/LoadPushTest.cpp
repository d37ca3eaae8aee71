/*
 * Tests how push delivery is set up from a data folder. It covers APNsConfig's reading of
 * apns.json, the sender that TollyMacServer::loadPush picks along with its status text, and the
 * status line a running server shows. Table cases rewrite files in one temporary folder in turn,
 * so each case must clear what the previous one left. NoDesktop is a desktop notifier that shows
 * nothing and reports an optional problem, and that problem feeds the server's status line.
 */
#include "server/TollyMacServer.h"
#include "server/alerts/APNsConfig.h"
#include "server/alerts/APNsPushSender.h"
#include "server/alerts/LocalNotificationSender.h"
#include "server/storage/InMemorySecretStore.h"
#include "server/storage/Store.h"
#include "support/AsyncTestContext.h"
#include "support/LogCapture.h"
#include "support/ScopedEnvironment.h"
#include "support/TempFolder.h"
#include "support/TestKeys.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace tolly {
namespace {

// show() returns at once, and problem() returns the text given at construction, or nothing.
class NoDesktop final : public DesktopNotifier {
public:
  explicit NoDesktop(std::optional<std::string> problem = std::nullopt) : problem_(std::move(problem)) {}
  std::optional<std::string> problem() const override { return problem_; }
  asio::awaitable<void> show(Alert) override { co_return; }

private:
  std::optional<std::string> problem_;
};

// Binary mode writes byte contents such as the non-text key unchanged, and an existing file is
// replaced.
void write(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(APNsConfigTest, DecodesItsFourKeysOrSaysWhatIsWrong) {
  test::TempFolder folder;
  const auto file = folder.path() / "apns.json";
  const std::string name = file.string();
  const struct {
    const char* name;
    std::string text;
    std::variant<APNsConfig, std::string> want;
  } kCases[] = {
      {"all keys, extra ignored",
       R"({"keyPath":"~/k.p8","keyID":"K1","teamID":"T1","topic":"org.example.app","x":1})",
       APNsConfig{"~/k.p8", "K1", "T1", "org.example.app"}},
      {"no topic", R"({"keyPath":"/k.p8","keyID":"K1","teamID":"T1"})",
       APNsConfig{"/k.p8", "K1", "T1", std::nullopt}},
      {"not JSON", R"({"keyPath":"/k.p8",)", "APNs: " + name + " is not JSON"},
      {"not an object", R"(["/k.p8","K1","T1"])", "APNs: " + name + " is not a JSON object"},
      {"keyID missing", R"({"keyPath":"/k.p8","teamID":"T1"})", "APNs: " + name + ": missing \"keyID\""},
      {"keyID null", R"({"keyPath":"/k.p8","keyID":null,"teamID":"T1"})", "APNs: " + name + ": missing \"keyID\""},
      {"teamID not text", R"({"keyPath":"/k.p8","keyID":"K1","teamID":7})",
       "APNs: " + name + ": \"teamID\" is not a string"},
      {"topic not text", R"({"keyPath":"/k.p8","keyID":"K1","teamID":"T1","topic":false})",
       "APNs: " + name + ": \"topic\" is not a string"},
  };
  // read must give the exact config or message. load must agree with it, giving the config, or
  // nullopt wherever read gave a message.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    write(file, c.text);
    EXPECT_EQ(APNsConfig::read(file), c.want);
    const auto* config = std::get_if<APNsConfig>(&c.want);
    EXPECT_EQ(APNsConfig::load(file), config ? std::optional(*config) : std::nullopt);
  }
  const auto absent = folder.path() / "absent.json";
  // A missing file is a read error with its own message, not an empty config.
  EXPECT_EQ(APNsConfig::read(absent), (std::variant<APNsConfig, std::string>("APNs: " + absent.string() + " cannot be read")));
  EXPECT_EQ(APNsConfig::load(absent), std::nullopt);
  // Without a topic, resolvedTopic falls back to a fixed default.
  EXPECT_EQ((APNsConfig{"/k", "K", "T", std::nullopt}.resolvedTopic()), "com.quarnel.tolly");
  const APNsConfig config{"/k", "K", "T", "org.example"};
  // Round-trips through nlohmann::json to check that the to_json and from_json conversions agree.
  EXPECT_EQ(nlohmann::json(config).get<APNsConfig>(), config);
}

// What the status line says for each state of "apns.json" and its key.
TEST(LoadPushTest, StatusSaysWhyPushIsOffOrWhichKeyIsOn) {
  test::TempFolder data;
  test::TempFolder home;
  test::ScopedEnvironment env;
  // HOME points at the temporary home so that a keyPath starting with ~ resolves inside
  // home.path().
  env.set("HOME", home.path().string());
  const auto key = test::makeTestKey();
  write(home.path() / "good.p8", key.privatePEM);
  // A P-384 key, an RSA key and a password-protected key all exist and can be read. Each must
  // therefore be refused as an invalid .p8 key, not as unreadable.
  write(data.path() / "p384.p8", test::makeTestKey("P-384").privatePEM);
  write(data.path() / "rsa.p8", test::makeTestKey("RSA").privatePEM);
  write(data.path() / "locked.p8", test::encryptedPEM(key.privatePEM, "secret"));
  write(data.path() / "text.p8", "this is no key\n");
  // Bytes that are not text. The expected status treats this file as not readable, not as an
  // invalid key.
  write(data.path() / "binary.p8", std::string("\x30\x82\xff\xfe", 4));
  // A directory with a key's name, expected to be reported as not readable.
  std::filesystem::create_directory(data.path() / "folder.p8");

  const std::string notConfigured = LocalNotificationSender::kNotConfigured;
  const std::string invalid = "Push not configured: APNs key is not a valid .p8 (P-256) key";
  const std::string d = data.path().string();
  // Three cases share the "not readable" message: a missing key, a folder and a non-text file.
  // That message quotes the path as written, e.g. ~/none.p8 rather than its expansion. Readable
  // files that are no usable key all give `invalid`, while JSON faults keep the plain
  // not-configured text and are checked through the log.
  const struct {
    const char* name;
    std::optional<std::string> apnsJSON;  // Absent: no file.
    std::string status;
    bool configured;
    std::string logged = {};  // What the log says of a file that is there but not taken.
  } kCases[] = {
      {"no file", std::nullopt, notConfigured, false},
      {"not JSON", "keyPath=/k.p8", notConfigured, false, "apns.json is not JSON"},
      {"teamID missing", R"({"keyPath":"/k.p8","keyID":"K1"})", notConfigured, false, "teamID"},
      {"key missing", R"({"keyPath":")" + d + R"(/none.p8","keyID":"K1","teamID":"T1"})",
       "Push not configured: APNs key not readable at " + d + "/none.p8", false},
      {"key missing, path as written", R"({"keyPath":"~/none.p8","keyID":"K1","teamID":"T1"})",
       "Push not configured: APNs key not readable at ~/none.p8", false},
      {"key is a folder", R"({"keyPath":")" + d + R"(/folder.p8","keyID":"K1","teamID":"T1"})",
       "Push not configured: APNs key not readable at " + d + "/folder.p8", false},
      {"key not text", R"({"keyPath":")" + d + R"(/binary.p8","keyID":"K1","teamID":"T1"})",
       "Push not configured: APNs key not readable at " + d + "/binary.p8", false},
      {"key not PEM", R"({"keyPath":")" + d + R"(/text.p8","keyID":"K1","teamID":"T1"})", invalid,
       false},
      {"P-384 key", R"({"keyPath":")" + d + R"(/p384.p8","keyID":"K1","teamID":"T1"})", invalid,
       false},
      {"RSA key", R"({"keyPath":")" + d + R"(/rsa.p8","keyID":"K1","teamID":"T1"})", invalid, false},
      {"password-protected key", R"({"keyPath":")" + d + R"(/locked.p8","keyID":"K1","teamID":"T1"})",
       invalid, false},
      {"good key under ~", R"({"keyPath":"~/good.p8","keyID":"ABC123","teamID":"T1"})",
       "Push on (APNs key ABC123)", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Removing the file first lets the "no file" case see no apns.json, even after earlier cases
    // wrote one.
    std::filesystem::remove(data.path() / "apns.json");
    if (c.apnsJSON) write(data.path() / "apns.json", *c.apnsJSON);
    // A fresh capture per case, so the logged text checked belongs to this load only.
    test::LogCapture log;
    const auto push = TollyMacServer::loadPush(data.path(), std::make_shared<NoDesktop>());
    if (!c.logged.empty()) {
      EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
    }
    EXPECT_EQ(push->statusText(), c.status);
    EXPECT_EQ(push->isConfigured(), c.configured);
    // A configured load must yield an APNsPushSender, and each refused one yields a sender of some
    // other type.
    EXPECT_EQ(dynamic_cast<APNsPushSender*>(push.get()) != nullptr, c.configured);
  }
}

// A server whose data folder holds a good push key: its status line names
// the key, and says when an alert would reach nobody (no phone has a token
// and there is no desktop).
TEST(LoadPushTest, TheServerStatusLineShowsThePushKey) {
  test::TempFolder data;
  write(data.path() / "key.p8", test::makeTestKey().privatePEM);
  write(data.path() / "apns.json",
        R"({"keyPath":")" + (data.path() / "key.p8").string() + R"(","keyID":"K9","teamID":"T1"})");
  // The test context supplies the io context and clock the server runs on.
  test::AsyncTestContext t;
  TollyMacServer::Dependencies deps;
  deps.context = &t.context;
  // The deleter does nothing because the clock belongs to t and must not be freed by the
  // shared_ptr.
  deps.clock = std::shared_ptr<TollyClock>(&t.clock, [](TollyClock*) {});
  deps.secrets = std::make_shared<InMemorySecretStore>();
  deps.classifiers = SoundClassifierFactory::unavailable("none");
  // A desktop with a problem, so the status line reports that alerts have nowhere to show and
  // quotes this text.
  deps.desktop = std::make_shared<NoDesktop>("no desktop session");
  ServerConfig config;
  // Port 0 leaves the choice of port to the system, so the test needs no fixed free port.
  config.port = 0;
  config.dataDirectory = data.path();
  config.watchNetwork = false;
  TollyMacServer server(config, std::move(deps));

  EXPECT_TRUE(server.push().isConfigured());
  // With no device holding a push token and a desktop problem, the status adds a sentence that
  // ends with the desktop's problem text.
  EXPECT_EQ(server.pushStatus(),
            "Push on (APNs key K9). No phone has a push token and alerts have nowhere to show: "
            "no desktop session.");
  DeviceRecord phone;
  phone.id = UUID::random();
  phone.name = "Phone";
  phone.tokenHash = std::string(64, 'a');
  // Giving this phone a push token is what removes the nowhere-to-show sentence from the status
  // below.
  phone.apnsToken = std::string(64, 'b');
  // The device must really be saved, or the status check below would still see no token.
  ASSERT_TRUE(server.store().addDevice(phone).saved());
  EXPECT_EQ(server.pushStatus(), "Push on (APNs key K9)");
}

}  // namespace
}  // namespace tolly
