/*
 * Tests MqttPublisher against a real Mosquitto broker started for each test, and skips each test
 * when no broker can run. MqttWatcher subscribes to the broker and records each message as a line
 * of a 1 or 0 flag, the topic and the payload; the tests read 1 as a retained message. A hub is
 * built by connect with local credentials and short reconnect delays, given one camera whose name
 * holds MQTT wildcards and a non-ASCII letter, and started. The tests drive observe, publish,
 * setCameras and setHealth, then poll statusText and problem, or wait for lines at the watcher.
 */
#include "server/alerts/MqttPublisher.h"

#include "core/model/SystemClock.h"
#include "support/Eventually.h"
#include "support/HangingPort.h"
#include "support/MosquittoBroker.h"

#include <asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <functional>
#include <thread>

namespace tolly {
namespace {

using test::MosquittoBroker;
using test::MqttWatcher;

// Fixed camera ids keep the expected topics predictable.
const UUID kNursery = *UUID::parse("00000001-0000-4000-8000-0000000000AB");
const UUID kHall = *UUID::parse("00000002-0000-4000-8000-0000000000CD");

// libmosquitto's thread makes these true.
::testing::AssertionResult eventually(const std::function<bool()>& done, const std::string& what) {
  // Polls every 20 ms for up to 20 s.
  return test::eventually(done, std::chrono::seconds(20), what, std::chrono::milliseconds(20));
}

class MqttPublisherTest : public ::testing::Test {
protected:
  void SetUp() override {
    // GTEST_SKIP in SetUp skips the test body as well.
    if (auto reason = MosquittoBroker::unavailableReason()) GTEST_SKIP() << *reason;
    broker = std::make_unique<MosquittoBroker>();
  }

  // A hub for the broker, with `adjust` applied to its settings.
  std::unique_ptr<MqttPublisher> connect(const std::function<void(MqttConfig&)>& adjust = {},
                                         const std::function<void(MqttPublisher::Options&)>& adjustOptions = {}) {
    MqttConfig config;
    config.host = "127.0.0.1";
    config.port = broker->port();
    config.username = MosquittoBroker::kUser;
    config.password = MosquittoBroker::kPassword;
    if (adjust) adjust(config);
    MqttPublisher::Options options;
    // Short reconnect delays keep broker restarts well inside the 20 s polling limit.
    options.firstReconnect = 1;
    options.longestReconnect = 2;
    if (adjustOptions) adjustOptions(options);
    auto publisher = std::make_unique<MqttPublisher>(config, options);
    // Camera names with wildcards and non-ASCII letters stay in payloads.
    publisher->setCameras({CameraConfig{kNursery, "Kinderzimmer #1/+ ü", "rtsp://10.0.0.1/live"}});
    publisher->start();
    return publisher;
  }
  void awaitConnected(const MqttPublisher& publisher) {
    // An empty problem() is read as connected and logged in.
    EXPECT_TRUE(eventually([&] { return !publisher.problem(); }, "the broker to take the login")) << publisher.statusText();
  }
  static std::string payloadOf(const std::string& line, const std::string& prefix) {
    // The +1 skips the space between the topic and the payload.
    return line.substr(prefix.size() + 1);
  }

  std::unique_ptr<MosquittoBroker> broker;
};

TEST_F(MqttPublisherTest, DiscoveryAndStatesAreRetainedUnderCameraIds) {
  auto hub = connect();
  awaitConnected(*hub);
  EXPECT_EQ(hub->statusText(), "MQTT: connected to 127.0.0.1:" + std::to_string(broker->port()));
  hub->setHealth("ok");

  MqttWatcher watcher(broker->port());
  const std::string id = kNursery.string();
  // Topics use the camera id; the camera's name appears only inside payloads.
  const std::string crying = "1 homeassistant/binary_sensor/tollymac_" + id + "/crying/config";
  auto line = watcher.waitFor(crying);
  ASSERT_TRUE(line) << testing::PrintToString(watcher.seen());
  const auto config = nlohmann::json::parse(payloadOf(*line, crying));
  EXPECT_EQ(config["unique_id"], "tollymac_" + id + "_crying");
  EXPECT_EQ(config["state_topic"], "tollymac/" + id + "/crying");
  EXPECT_EQ(config["availability_topic"], "tollymac/status");
  EXPECT_EQ(config["json_attributes_topic"], "tollymac/" + id + "/crying/attributes");
  EXPECT_EQ(config["device"]["name"], "Kinderzimmer #1/+ ü");
  EXPECT_EQ(config["device"]["identifiers"], nlohmann::json::array({"tollymac_" + id}));

  // The discovery entries end in a space so that only their topic is compared, not their payload.
  const std::vector<std::string> wants = {
       "1 homeassistant/sensor/tollymac_" + id + "/watcher/config ",
        "1 homeassistant/binary_sensor/tollymac_" + id + "/connectivity/config ",
        "1 tollymac/" + id + "/crying OFF", "1 tollymac/" + id + "/connectivity OFF",
        "1 tollymac/" + id + "/watcher {\"reason\":\"\",\"state\":\"connecting\"}",
        "1 tollymac/status online", "1 tollymac/health ok"};
  for (const auto& want : wants) {
    bool found = false;
    // A line may have arrived before waitFor is called, so what was already seen is searched
    // first.
    for (const auto& l : watcher.seen()) found = found || l.rfind(want, 0) == 0;
    if (!found) found = watcher.waitFor(want).has_value();
    EXPECT_TRUE(found) << want << " in " << testing::PrintToString(watcher.seen());
  }
  for (const auto& l : watcher.seen()) {
    // The topic runs from after the two-character flag to the next space.
    const auto topic = l.substr(2, l.find(' ', 2) - 2);
    // The camera name's '+', '#' and 'ü' must not leak into any topic.
    EXPECT_EQ(topic.find_first_of("+#ü"), std::string::npos) << topic;
  }
}

TEST_F(MqttPublisherTest, CryingTurnsOnAndOffAlertsAreEventsAndARemovedCameraIsWithdrawn) {
  auto hub = connect();
  awaitConnected(*hub);
  MqttWatcher watcher(broker->port());
  ASSERT_TRUE(watcher.waitFor("1 tollymac/status online"));
  const std::string id = kNursery.string();

  // The watcher is already subscribed, so each state change arrives as a live line flagged 0.
  hub->observe(WatcherStateChanged{kNursery, 1000, WatcherState::watching()});
  ASSERT_TRUE(watcher.waitFor("0 tollymac/" + id + "/connectivity ON"));
  CryState cry;
  cry.crying = true;
  cry.confidence = 0.75f;
  cry.qualifyingConfidence = 0.75f;
  hub->observe(CryEpisodeChanged{kNursery, 1001, cry});
  ASSERT_TRUE(watcher.waitFor("0 tollymac/" + id + "/crying ON"));
  auto attributes = watcher.waitFor("0 tollymac/" + id + "/crying/attributes ");
  ASSERT_TRUE(attributes);
  // The attributes payload is the JSON from the first '{'; confidence 0.75 is sent with cause
  // "cry".
  EXPECT_EQ(nlohmann::json::parse(attributes->substr(attributes->find('{'))),
            (nlohmann::json{{"cause", "cry"}, {"confidence", 0.75}}));

  Alert alert;
  alert.kind = Alert::Kind::cry;
  alert.cameraID = kNursery;
  alert.cameraName = "Kinderzimmer #1/+ ü";
  alert.title = alert.cameraName;
  alert.body = "Baby is crying.";
  // An alert becomes a non-retained event on the camera's own event topic.
  hub->publish(alert);
  auto event = watcher.waitFor("0 tollymac/" + id + "/event ");
  ASSERT_TRUE(event);
  const auto json = nlohmann::json::parse(event->substr(event->find('{')));
  EXPECT_EQ(json["kind"], "cry");
  EXPECT_EQ(json["camera"], "Kinderzimmer #1/+ ü");

  cry.crying = false;
  hub->observe(CryEpisodeChanged{kNursery, 1010, cry});
  ASSERT_TRUE(watcher.waitFor("0 tollymac/" + id + "/crying OFF"));

  // Removed: its discovery configs become empty retained messages.
  hub->setCameras({CameraConfig{kHall, "Hall", "rtsp://10.0.0.2/live"}});
  ASSERT_TRUE(watcher.waitFor("0 homeassistant/binary_sensor/tollymac_" + kHall.string() + "/crying/config"));
  // A new subscriber sees only retained messages, and none of them may name the removed camera.
  MqttWatcher fresh(broker->port());
  ASSERT_TRUE(fresh.waitFor("1 tollymac/" + kHall.string() + "/crying OFF"));
  for (const auto& l : fresh.seen()) EXPECT_EQ(l.find(id), std::string::npos) << l;
}

// The attributes say how sure the hub is of what it hears. A voice
// episode's windows have a cry confidence of about 0; a voice window that
// keeps a cry episode open too. Events come in the watcher's order: its
// report, then the start.
TEST_F(MqttPublisherTest, CryingAttributesCarryTheConfidenceOfWhatIsHeard) {
  auto hub = connect();
  awaitConnected(*hub);
  MqttWatcher watcher(broker->port());
  ASSERT_TRUE(watcher.waitFor("1 tollymac/status online"));
  const std::string attributes = "0 tollymac/" + kNursery.string() + "/crying/attributes ";
  const struct {
    bool crying;
    EpisodeCause cause;
    float cryConfidence;
    float qualifyingConfidence;
    nlohmann::json want;
  } kReports[] = {
      {true, EpisodeCause::voice, 0.0f, 0.75f, {{"cause", "voice"}, {"confidence", 0.75}}},
      {true, EpisodeCause::cry, 0.625f, 0.625f, {{"cause", "cry"}, {"confidence", 0.625}}},
      // A talking window refreshes the cry episode.
      {true, EpisodeCause::cry, 0.0f, 0.5f, {{"cause", "cry"}, {"confidence", 0.5}}},
  };
  // Each report is stamped 10 later than the one before.
  double at = 1000;
  for (const auto& r : kReports) {
    SCOPED_TRACE(r.want.dump());
    CryState cry;
    cry.crying = r.crying;
    cry.cause = r.cause;
    cry.confidence = r.cryConfidence;
    cry.qualifyingConfidence = r.qualifyingConfidence;
    hub->observe(CryEpisodeChanged{kNursery, at, cry});
    at += 10;
    const auto line = watcher.waitFor(attributes);
    ASSERT_TRUE(line) << testing::PrintToString(watcher.seen());
    // In every case the reported confidence equals the qualifying confidence, even when the cry
    // confidence is 0.
    EXPECT_EQ(nlohmann::json::parse(line->substr(attributes.size())), r.want);
  }
}

// A camera removed while the broker is away must not stay in Home
// Assistant as a ghost that says "crying" for good: it is withdrawn as soon
// as the broker is back.
TEST_F(MqttPublisherTest, ACameraRemovedWhileTheBrokerIsAwayIsWithdrawnWhenItIsBack) {
  // This broker keeps retained messages across a restart, so a camera left unwithdrawn would still
  // be there.
  broker = std::make_unique<MosquittoBroker>(MosquittoBroker::Transport::plain, /*keepsRetained=*/true);
  auto hub = connect();
  awaitConnected(*hub);
  const std::string id = kNursery.string();
  CryState cry;
  cry.crying = true;
  cry.confidence = 0.8f;
  hub->observe(CryEpisodeChanged{kNursery, 1000, cry});
  {
    // The watcher lives only in this block, so it is gone before the broker stops.
    MqttWatcher watcher(broker->port());
    ASSERT_TRUE(watcher.waitFor("1 tollymac/" + id + "/crying ON"));
  }
  broker->stop();
  // The camera list changes only once the hub has seen the broker go.
  ASSERT_TRUE(eventually([&] { return hub->problem().has_value(); }, "the broker to be out of reach"));
  hub->setCameras({CameraConfig{kHall, "Hall", "rtsp://10.0.0.2/live"}});
  broker->start();
  awaitConnected(*hub);

  MqttWatcher fresh(broker->port());
  // The first retained line shows the subscription is live; retained messages come before later
  // ones.
  ASSERT_TRUE(fresh.waitFor("1 "));  // Subscribed: every retained message comes before what follows.
  // Once the live marker arrives, every retained message is already in seen().
  hub->setHealth("marker");
  ASSERT_TRUE(fresh.waitFor("0 tollymac/health marker")) << testing::PrintToString(fresh.seen());
  for (const auto& l : fresh.seen()) {
    if (l.rfind("1 ", 0) == 0) {
      EXPECT_EQ(l.find(id), std::string::npos) << "a ghost: " << l;
    }
  }
}

// A broker that takes the connection and never answers is said to within
// the answer time, with the reason, and tried again.
TEST_F(MqttPublisherTest, ABrokerThatNeverAnswersIsReportedWithTheReason) {
  // HangingPort takes the connection and never answers.
  test::HangingPort silent;
  asio::io_context context;
  auto clock = std::make_shared<SystemClock>(context.get_executor());
  auto hub = connect([&](MqttConfig& c) { c.port = silent.port(); },
                     [&](MqttPublisher::Options& o) {
                       o.clock = clock;
                       // answerWithin 1 with a real clock gives the "within 1 s" wording checked
                       // below.
                       o.answerWithin = 1;
                     });
  const std::string want = "MQTT: cannot reach 127.0.0.1:" + std::to_string(silent.port()) +
                           " (it took the connection but did not answer within 1 s)";
  EXPECT_TRUE(eventually([&] { return hub->statusText() == want; }, "the status " + want)) << hub->statusText();
}

TEST_F(MqttPublisherTest, ABrokerRestartIsReconnectedAndTheStatesPublishedAgain) {
  auto hub = connect();
  awaitConnected(*hub);
  hub->observe(WatcherStateChanged{kNursery, 1000, WatcherState::watching()});
  broker->stop();
  EXPECT_TRUE(eventually([&] { return hub->problem().has_value(); }, "the broker to be missed"));
  EXPECT_NE(hub->statusText().find("reconnecting to 127.0.0.1:"), std::string::npos) << hub->statusText();
  // The restarted broker holds nothing retained, so the lines seen below were published again by
  // the hub.
  broker->start();  // Nothing retained survives.
  awaitConnected(*hub);
  MqttWatcher watcher(broker->port());
  EXPECT_TRUE(watcher.waitFor("1 tollymac/" + kNursery.string() + "/connectivity ON"))
      << testing::PrintToString(watcher.seen());
  EXPECT_TRUE(watcher.waitFor("1 homeassistant/sensor/tollymac_" + kNursery.string() + "/watcher/config"));
}

TEST_F(MqttPublisherTest, StoppingMarksTheHubOffline) {
  auto hub = connect();
  awaitConnected(*hub);
  MqttWatcher watcher(broker->port());
  ASSERT_TRUE(watcher.waitFor("1 tollymac/status online"));
  // Destroying the hub publishes "offline" to status, seen live because the watcher is subscribed.
  hub.reset();
  EXPECT_TRUE(watcher.waitFor("0 tollymac/status offline")) << testing::PrintToString(watcher.seen());
}

TEST_F(MqttPublisherTest, AWrongPasswordIsAClearStateThatNeverQuotesIt) {
  auto hub = connect([](MqttConfig& c) { c.password = "wrong-SECRET"; });
  EXPECT_TRUE(eventually([&] {
    return hub->statusText().find("refused the login") != std::string::npos;
  }, "the login to be refused")) << hub->statusText();
  // The wrong password contains "SECRET", which must not appear in the status.
  EXPECT_EQ(hub->statusText().find("SECRET"), std::string::npos);
}

// Over TLS the broker is verified: against the authority "caFile" names, or
// else the system's; a failure is a state saying so, never a plain connection.
TEST_F(MqttPublisherTest, TlsTrustsOnlyAVerifiedBroker) {
  // A second broker speaks TLS; the fixture's plain broker keeps running beside it.
  MosquittoBroker tlsBroker(MosquittoBroker::Transport::tls);
  const std::string tlsAddress = "127.0.0.1:" + std::to_string(tlsBroker.port());
  const struct {
    const char* name;
    std::uint16_t port;
    std::optional<std::filesystem::path> caFile;
    std::string want;  // The status it settles on, or its start.
  } kCases[] = {
      {"its own authority named", tlsBroker.port(), tlsBroker.certificate(), "MQTT: connected to " + tlsAddress},
      {"the system's authorities", tlsBroker.port(), std::nullopt,
       "MQTT: the certificate of " + tlsAddress +
           " does not verify (certificate verify failed); name its authority with \"caFile\" in mqtt.json"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto hub = connect([&](MqttConfig& config) {
      config.port = c.port;
      config.tls = true;
      config.caFile = c.caFile;
    });
    const std::string connecting = "MQTT: connecting to 127.0.0.1:" + std::to_string(c.port);
    // Waits until the status leaves "connecting", whatever it becomes.
    EXPECT_TRUE(eventually([&] { return hub->statusText() != connecting; }, "an answer from the broker")) << hub->statusText();
    EXPECT_EQ(hub->statusText().rfind(c.want, 0), 0u) << hub->statusText();
    // For the failing case the hub must report a problem and never claim a connection.
    if (c.want.rfind("MQTT: connected", 0) != 0) {
      EXPECT_TRUE(hub->problem()) << "never connected in the clear";
      EXPECT_EQ(hub->statusText().find("connected to"), std::string::npos) << hub->statusText();
    }
  }
}

TEST_F(MqttPublisherTest, AnUnreachableBrokerIsAClearStateAndIsTriedAgainUntilItAnswers) {
  const std::string address = "127.0.0.1:" + std::to_string(broker->port());
  // With the broker stopped, connecting to its port is refused.
  broker->stop();  // Nothing listens on its port now.
  auto hub = connect();
  EXPECT_TRUE(eventually([&] {
    return hub->statusText() == "MQTT: cannot reach " + address + " (Connection refused)";
  }, "connection refused")) << hub->statusText();
  // Meanwhile the states are kept, to be published once it answers.
  hub->observe(WatcherStateChanged{kNursery, 1000, WatcherState::watching()});
  broker->start();  // The next attempt, a second or two later, gets through.
  awaitConnected(*hub);
  MqttWatcher watcher(broker->port());
  EXPECT_TRUE(watcher.waitFor("1 tollymac/" + kNursery.string() + "/connectivity ON"))
      << testing::PrintToString(watcher.seen());
}

TEST_F(MqttPublisherTest, AHostNameThatDoesNotResolveIsAClearState) {
  // A label longer than 63 letters fails in the resolver itself: no query
  // leaves the machine.
  const std::string host = std::string(70, 'n') + ".example";
  auto hub = connect([&](MqttConfig& c) { c.host = host; });
  EXPECT_TRUE(eventually([&] {
    return hub->statusText().rfind("MQTT: cannot find " + host + " (", 0) == 0;
  }, "the host not to be found")) << hub->statusText();
}

}  // namespace
}  // namespace tolly
