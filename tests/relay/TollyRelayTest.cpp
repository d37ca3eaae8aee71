// tolly-relay run as a program on loopback, between a fake camera and
// ffmpeg readers, from a configuration the hub's builder wrote.

#include "server/relay/RelayConfigBuilder.h"
#include "server/relay/RelayPaths.h"
#include "server/storage/SecureHash.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/FakeCamera.h"
#include "support/FreePort.h"
#include "support/HostileCamera.h"
#include "support/TempFolder.h"
#include "support/TestPaths.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

namespace tolly {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

const UUID kCam = *UUID::parse("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
const std::string kPhone = "5E6F7A8B-9C0D-4E1F-8A2B-3C4D5E6F7A8B";
const std::string kToken = "phone-token";
const std::string kInternalSecret = "inner-secret";
const std::string kCameraPassword = "cam\"pw";

// Established TCP connections (IPv4, this network namespace) to `port`: the
// relay's connections to the camera, as readers connect to the relay's port.
int connectionsTo(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // Header.
  char remote[16];
  std::snprintf(remote, sizeof remote, ":%04X", port);
  int count = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, peer, state;
    fields >> slot >> local >> peer >> state;
    if (state == "01" && peer.size() > 5 && peer.substr(peer.size() - 5) == remote) ++count;
  }
  return count;
}

// The most memory process `pid` has held, from /proc; 0 when unknown.
// What the relay may grow to while a camera lies about its answer: far
// below what taking the answer in would cost (1.5 GB), with room for the
// sanitizers' shadow memory and quarantine in their build.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kRelayMemoryLimitKiB = 192 * 1024;
#else
constexpr long kRelayMemoryLimitKiB = 64 * 1024;
#endif

long peakResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

struct APIReply {
  long status = 0;
  std::string body;
};

APIReply getPaths(std::uint16_t port, const std::optional<std::string>& login) {
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  APIReply reply;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v3/paths/list?itemsPerPage=1000";
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  if (login) curl_easy_setopt(curl.get(), CURLOPT_USERPWD, login->c_str());
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  if (curl_easy_perform(curl.get()) == CURLE_OK) curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

class TollyRelayTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (auto why = test::FakeCamera::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    camera_ = std::make_unique<test::FakeCamera>(test::FakeCamera::Options{
        .codec = test::FakeCamera::Codec::pcmu, .user = "admin", .password = kCameraPassword});
  }

  // Starts the relay on `text` and waits for both listeners.
  void startRelay(const std::string& text, const std::vector<std::string>& env = {}) {
    writeConfig(text);
    relay_ = std::make_unique<test::ChildProcess>(
        std::vector<std::string>{tolly::test::relayProgram(), config().string()}, env);
    ASSERT_FALSE(relay_->readUntil("[API] listener opened", true).empty()) << relay_->errorOutput();
  }

  // Replaces the file as the hub does: a whole new file renamed over it.
  void writeConfig(std::string text) {
    // Tests listen on loopback only; the hub's file listens on every interface.
    const std::string all = "rtspAddress: \":" + std::to_string(options_.rtspPort) + "\"";
    if (const auto at = text.find(all); at != std::string::npos) {
      text.replace(at, all.size(), "rtspAddress: \"127.0.0.1:" + std::to_string(options_.rtspPort) + "\"");
    }
    const auto next = folder_.path() / "relay.yml.new";
    std::ofstream(next) << text;
    std::filesystem::rename(next, config());
  }

  std::string hubConfig(std::vector<RelaySource> sources = {}, std::vector<RelayReader> readers = {}) {
    if (options_.rtspPort == 8096) {
      options_.rtspPort = test::freeLoopbackPort();
      options_.apiPort = test::freeLoopbackPort();
    }
    if (sources.empty()) sources = {{kCam, camera_->url(), "admin", kCameraPassword, std::nullopt}};
    if (readers.empty()) readers = {{kPhone, SecureHash::sha256Hex(kToken)}};
    return RelayConfigBuilder::yaml(options_, kInternalSecret, sources, readers);
  }

  APIReply paths() {
    return getPaths(options_.apiPort, std::string(RelayConfigBuilder::internalUser) + ":" + kInternalSecret);
  }

  // Polls the relay's path list until it holds `text`.
  // On failure says what the list held instead and what the relay printed.
  ::testing::AssertionResult waitForPaths(const std::string& text, std::chrono::seconds bound = 20s) {
    std::string last;
    auto result = waitFor(
        [&] {
          last = paths().body;
          return last.find(text) != std::string::npos;
        },
        bound, "the path list to hold " + text);
    if (!result && relay_) result << "\nthe list: " << last << "\n" << relayState();
    return result;
  }

  // For a failure's message: whether the relay still runs, the lines it
  // printed that the test had not read yet, and its stderr.
  std::string relayState() {
    std::string state;
    std::ifstream stat("/proc/" + std::to_string(relay_->pid()) + "/stat");
    std::string pid, name, code;
    stat >> pid >> name >> code;
    state += code == "Z" || code.empty() ? "the relay has exited\n" : "the relay runs\n";
    for (int i = 0; i < 200; ++i) {
      const auto line = relay_->readLine(std::chrono::milliseconds(50));
      if (!line) break;
      state += *line + "\n";
    }
    return state + "stderr: " + relay_->errorOutput();
  }

  static std::string pathState(const std::string& path, bool ready) {
    return "{\"name\":\"" + path + "\",\"ready\":" + (ready ? "true" : "false");
  }

  static ::testing::AssertionResult waitFor(const std::function<bool()>& condition, std::chrono::seconds bound,
                                            const std::string& what) {
    return test::eventually(condition, bound, what, 100ms);
  }

  std::string relayURL(const std::string& user, const std::string& password, const std::string& path) {
    return "rtsp://" + user + ":" + password + "@127.0.0.1:" + std::to_string(options_.rtspPort) + "/" + path;
  }

  // An ffmpeg reader copying `seconds` of the stream; no decoding. It
  // reports its progress on standard output (see secondsRead).
  static std::unique_ptr<test::ChildProcess> reader(const std::string& url, int seconds = 2) {
    return std::make_unique<test::ChildProcess>(std::vector<std::string>{
        "/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-nostats", "-progress", "pipe:1",
        "-rtsp_transport", "tcp", "-i", url, "-t", std::to_string(seconds), "-c", "copy", "-f", "null", "-"});
  }

  // How much of the stream a finished reader received, in seconds: a reader
  // whose connection is cut ends early, and ffmpeg may still exit with 0.
  static double secondsRead(test::ChildProcess& reader) {
    double seconds = 0;
    for (const auto& line : reader.readRest(30s)) {
      if (line.rfind("out_time_us=", 0) == 0) seconds = std::atof(line.c_str() + 12) / 1e6;
    }
    return seconds;
  }

  // Reads a running reader's progress until it has received `seconds`.
  static bool receives(test::ChildProcess& reader, double seconds) {
    while (const auto line = reader.readLine()) {
      if (line->rfind("out_time_us=", 0) == 0 && std::atof(line->c_str() + 12) / 1e6 >= seconds) return true;
    }
    return false;
  }

  std::filesystem::path config() const { return folder_.path() / "relay.yml"; }

  test::TempFolder folder_;
  RelayOptions options_;
  std::unique_ptr<test::FakeCamera> camera_;
  std::unique_ptr<test::ChildProcess> relay_;
};

// Two readers joining one path at once share one camera connection; the
// relay stops with status 0 on SIGTERM while they are still playing, and its
// output holds no camera password even with the debug variables set.
TEST_F(TollyRelayTest, PhoneAndHubReadOneCameraTogether) {
  startRelay(hubConfig(), {"GST_DEBUG=*:9", "G_MESSAGES_DEBUG=all", "GST_DEBUG_FILE=" + (folder_.path() / "debug").string()});
  const std::string path = RelayPaths::main(kCam);
  auto phone = reader(relayURL(kPhone, kToken, path), 30);
  auto hub = reader(relayURL(RelayConfigBuilder::internalUser, kInternalSecret, path), 30);

  // Both readers show on the one path while they play.
  EXPECT_TRUE(waitForPaths(pathState(path, true) + ",\"readers\":[{\"type\":\"rtspSession\"},{\"type\":\"rtspSession\"}]}"));
  EXPECT_EQ(connectionsTo(camera_->port()), 1);  // One upstream connection for both readers.
  EXPECT_TRUE(receives(*phone, 0.5)) << phone->errorOutput();
  EXPECT_TRUE(receives(*hub, 0.5)) << hub->errorOutput();

  relay_->signal(SIGTERM);
  const auto output = relay_->readRest();
  EXPECT_EQ(relay_->wait(), 0) << relay_->errorOutput();
  for (const auto& line : output) EXPECT_THAT(line, Not(HasSubstr("pw"))) << line;
  EXPECT_THAT(relay_->errorOutput(1 << 20), Not(HasSubstr("pw")));
  EXPECT_FALSE(std::filesystem::exists(folder_.path() / "debug"));
}

// The main stream is pulled before anyone reads it; the substream only
// while it is read, closing after its last reader (1 s here instead of 15).
TEST_F(TollyRelayTest, PullsMainStreamsAlwaysAndSubstreamsOnDemand) {
  std::string text = hubConfig({{kCam, camera_->url(), "admin", kCameraPassword, camera_->url()}});
  text.replace(text.find("sourceOnDemandCloseAfter: 15s"), 29, "sourceOnDemandCloseAfter: 1s");
  startRelay(text);
  EXPECT_TRUE(waitForPaths(pathState(RelayPaths::main(kCam), true)));
  EXPECT_THAT(paths().body, HasSubstr(pathState(RelayPaths::sub(kCam), false)));
  EXPECT_EQ(connectionsTo(camera_->port()), 1);

  auto sub = reader(relayURL(kPhone, kToken, RelayPaths::sub(kCam)), 2);
  EXPECT_TRUE(waitFor([&] { return connectionsTo(camera_->port()) == 2; }, 20s, "substream connection"));
  EXPECT_GT(secondsRead(*sub), 1.5) << sub->errorOutput();
  EXPECT_EQ(sub->wait(), 0) << sub->errorOutput();
  EXPECT_TRUE(waitFor([&] { return connectionsTo(camera_->port()) == 1; }, 20s, "substream close"));
  EXPECT_THAT(paths().body, HasSubstr(pathState(RelayPaths::main(kCam), true)));
}

// A camera that drops is retried with back-off; meanwhile its path is not
// ready and readers get 503 at once; once it is back, readers play again.
TEST_F(TollyRelayTest, ReconnectsToACameraThatComesBack) {
  startRelay(hubConfig());
  const std::string path = RelayPaths::main(kCam);
  ASSERT_TRUE(waitForPaths(pathState(path, true)));
  auto cut = reader(relayURL(kPhone, kToken, path), 60);
  ASSERT_TRUE(waitForPaths(pathState(path, true) + ",\"readers\":[{"));

  camera_->stop();
  EXPECT_TRUE(waitForPaths(pathState(path, false)));
  EXPECT_TRUE(cut->wait(20s).has_value()) << "a reader of the lost camera kept hanging";
  auto refused = reader(relayURL(kPhone, kToken, path));
  EXPECT_NE(refused->wait(20s), 0);
  EXPECT_THAT(refused->errorOutput(), HasSubstr("503"));

  camera_->start();
  EXPECT_TRUE(waitForPaths(pathState(path, true), 40s));
  auto later = reader(relayURL(kPhone, kToken, path), 1);
  EXPECT_GT(secondsRead(*later), 0.5) << later->errorOutput();
  EXPECT_EQ(later->wait(), 0) << later->errorOutput();

  relay_->signal(SIGTERM);
  for (const auto& line : relay_->readRest()) EXPECT_THAT(line, Not(HasSubstr("pw"))) << line;
  EXPECT_EQ(relay_->wait(), 0);
}

// A camera that hangs with its connection open is given up after the read
// timeout (2 s here), its readers are dropped, and it is connected again once
// it answers.
TEST_F(TollyRelayTest, GivesUpOnACameraThatHangs) {
  std::string text = hubConfig();
  text.replace(text.find("readTimeout: 10s"), 16, "readTimeout: 2s");
  startRelay(text);
  const std::string path = RelayPaths::main(kCam);
  ASSERT_TRUE(waitForPaths(pathState(path, true)));
  auto stuck = reader(relayURL(kPhone, kToken, path), 60);
  ASSERT_TRUE(waitForPaths(pathState(path, true) + ",\"readers\":[{"));

  camera_->freeze();
  EXPECT_TRUE(waitForPaths(pathState(path, false)));
  EXPECT_TRUE(stuck->wait(20s).has_value()) << "the reader of the hung camera was not dropped";
  camera_->thaw();
  EXPECT_TRUE(waitForPaths(pathState(path, true), 40s));
}

// A new file changes only what changed: a reader of an unchanged path keeps
// playing, a new phone reads at once, a removed phone's reader and a removed
// path's reader are dropped, the removed path answers 404; a damaged file is
// refused and the relay keeps serving the hub.
TEST_F(TollyRelayTest, ReloadsOnlyWhatChanged) {
  const UUID other = *UUID::parse("1B2C3D4E-5F60-4B7C-8D9E-0F1A2B3C4D5E");
  const std::string kept = RelayPaths::main(kCam);
  const std::string removed = RelayPaths::main(other);
  const std::string leaving = "7A8B9C0D-1E2F-4A3B-8C4D-5E6F7A8B9C0D";
  const std::string arriving = "8B9C0D1E-2F3A-4B4C-9D5E-6F7A8B9C0D1E";
  const RelaySource camera{kCam, camera_->url(), "admin", kCameraPassword, std::nullopt};
  startRelay(hubConfig({camera, {other, camera_->url(), "admin", kCameraPassword, std::nullopt}},
                       {{kPhone, SecureHash::sha256Hex(kToken)}, {leaving, SecureHash::sha256Hex("old")}}));
  ASSERT_TRUE(waitForPaths(pathState(kept, true)));
  ASSERT_TRUE(waitForPaths(pathState(removed, true)));
  auto staying = reader(relayURL(kPhone, kToken, kept), 6);
  auto ofLeaving = reader(relayURL(leaving, "old", kept), 60);
  auto ofRemoved = reader(relayURL(kPhone, kToken, removed), 60);
  ASSERT_TRUE(waitForPaths(pathState(removed, true) + ",\"readers\":[{"));
  ASSERT_TRUE(waitForPaths(pathState(kept, true) + ",\"readers\":[{\"type\":\"rtspSession\"},{"));

  writeConfig(hubConfig({camera}, {{kPhone, SecureHash::sha256Hex(kToken)}, {arriving, SecureHash::sha256Hex("new")}}));
  ASSERT_FALSE(relay_->readUntil("configuration reloaded").empty()) << relay_->errorOutput();
  EXPECT_TRUE(ofLeaving->wait(20s).has_value()) << "the removed phone's reader was not dropped";
  EXPECT_TRUE(ofRemoved->wait(20s).has_value()) << "the removed path's reader was not dropped";
  auto newcomer = reader(relayURL(arriving, "new", kept), 1);
  EXPECT_EQ(newcomer->wait(30s), 0) << newcomer->errorOutput();
  auto gone = reader(relayURL(kPhone, kToken, removed));
  EXPECT_NE(gone->wait(30s), 0);
  EXPECT_THAT(gone->errorOutput(), HasSubstr("404"));
  EXPECT_GT(secondsRead(*staying), 5.5) << staying->errorOutput();

  writeConfig("paths: [damaged\n");
  EXPECT_TRUE(waitFor([&] { return paths().body.find("\"configError\":\"refused configuration") != std::string::npos; },
                      20s, "the refusal in the path list"));
  auto after = reader(relayURL(RelayConfigBuilder::internalUser, kInternalSecret, kept), 1);
  EXPECT_EQ(after->wait(30s), 0) << after->errorOutput();
}

// A file it cannot take at all may be the one that revoked a phone: every
// reader but the hub's own is cut off and refused until a file is taken,
// while the hub keeps hearing the camera.
TEST_F(TollyRelayTest, AFileItCannotTakeCutsOffEveryoneButTheHub) {
  startRelay(hubConfig());
  const std::string path = RelayPaths::main(kCam);
  ASSERT_TRUE(waitForPaths(pathState(path, true)));
  auto phone = reader(relayURL(kPhone, kToken, path), 60);
  auto hub = reader(relayURL(RelayConfigBuilder::internalUser, kInternalSecret, path), 60);
  ASSERT_TRUE(waitForPaths(pathState(path, true) + ",\"readers\":[{\"type\":\"rtspSession\"},{"));

  writeConfig("paths: [damaged\n");
  ASSERT_FALSE(relay_->readUntil("ERR refused configuration: not valid YAML", true).empty()) << relay_->errorOutput();
  EXPECT_TRUE(phone->wait(20s).has_value()) << "a phone kept reading after a file that may have revoked it";
  auto refused = reader(relayURL(kPhone, kToken, path));
  EXPECT_NE(refused->wait(30s), 0);
  EXPECT_THAT(refused->errorOutput(), HasSubstr("401"));
  EXPECT_TRUE(receives(*hub, 3)) << hub->errorOutput();
  EXPECT_THAT(paths().body, HasSubstr("\"configError\":\"refused configuration: not valid YAML at line"));

  writeConfig(hubConfig());
  ASSERT_FALSE(relay_->readUntil("configuration reloaded").empty()) << relay_->errorOutput();
  auto back = reader(relayURL(kPhone, kToken, path), 1);
  EXPECT_EQ(back->wait(30s), 0) << back->errorOutput();
  EXPECT_THAT(paths().body, Not(HasSubstr("configError")));
}

// A path the relay cannot take is listed with the reason and left out; the
// others are served, a scheme in capitals among them.
TEST_F(TollyRelayTest, OnePathItCannotTakeStopsNoOther) {
  const UUID other = *UUID::parse("1B2C3D4E-5F60-4B7C-8D9E-0F1A2B3C4D5E");
  std::string shouting = camera_->url();
  shouting.replace(0, 4, "RTSP");
  std::string text = hubConfig({{kCam, shouting, "admin", kCameraPassword, std::nullopt},
                                {other, "rtsp://127.0.0.1:9/x", std::nullopt, std::nullopt, std::nullopt}});
  text.replace(text.find("rtsp://127.0.0.1:9/x"), 4, "http");
  startRelay(text);
  EXPECT_TRUE(waitForPaths(pathState(RelayPaths::main(kCam), true)));
  EXPECT_THAT(paths().body, HasSubstr(pathState(RelayPaths::main(other), false) +
                                      ",\"readers\":[],\"sourceError\":{\"kind\":\"config\",\"text\":\"refused path: "));
  auto phone = reader(relayURL(kPhone, kToken, RelayPaths::main(kCam)), 1);
  EXPECT_EQ(phone->wait(30s), 0) << phone->errorOutput();
  auto left = reader(relayURL(kPhone, kToken, RelayPaths::main(other)));
  EXPECT_NE(left->wait(30s), 0);
  EXPECT_THAT(left->errorOutput(), HasSubstr("404"));
}

// A reader without a valid login is answered 401 before anything else: it
// never makes the relay open a camera's connection.
TEST_F(TollyRelayTest, AReaderWithoutALoginNeverWakesACamera) {
  startRelay(hubConfig({{kCam, camera_->url(), "admin", kCameraPassword, camera_->url()}}));
  ASSERT_TRUE(waitForPaths(pathState(RelayPaths::main(kCam), true)));
  for (const auto& url : {"rtsp://127.0.0.1:" + std::to_string(options_.rtspPort) + "/" + RelayPaths::sub(kCam),
                          relayURL(kPhone, "wrong", RelayPaths::sub(kCam))}) {
    SCOPED_TRACE(url);
    auto stranger = reader(url);
    EXPECT_NE(stranger->wait(30s), 0);
    EXPECT_THAT(stranger->errorOutput(), HasSubstr("401"));
    EXPECT_EQ(connectionsTo(camera_->port()), 1) << "the substream was opened for a stranger";
  }
}

// A camera that refuses the relay's login is reported as such in the path
// list, and asked again only after a minute: many cameras lock the account
// after a few wrong logins.
TEST_F(TollyRelayTest, ACameraThatRefusesTheLoginIsAskedAgainAfterAMinute) {
  test::HostileCamera refusing(test::HostileCamera::Answer::unauthorized);
  startRelay(hubConfig({{kCam, refusing.url(), "admin", "wrong", std::nullopt}}));
  const std::string path = RelayPaths::main(kCam);
  EXPECT_TRUE(waitForPaths(pathState(path, false) +
                           ",\"readers\":[],\"sourceError\":{\"kind\":\"login\",\"text\":\"Wrong username or password\"}"));
  const auto retry = relay_->readUntil("[path " + path + "] retrying in ", true);
  ASSERT_FALSE(retry.empty()) << relay_->errorOutput();
  EXPECT_EQ(retry.back(), "[path " + path + "] retrying in 60 s");
  EXPECT_EQ(refusing.connectionsWithLogin(), 1);
}

// A camera that lies in its answer costs the relay one bounded look per
// attempt (an rtsps:// one, bounded reading through TLS): the path says why, and the relay's memory stays where it was
// (a declared 1.5 GB answer grew it by as much at each retry).
TEST_F(TollyRelayTest, HostileCamerasCannotHurtTheRelay) {
  using Answer = test::HostileCamera::Answer;
  const struct { const char* name; Answer answer; std::string kind; bool tls = false; } kCases[] = {
      {"huge Content-Length", Answer::hugeBody, "invalidAnswer"},
      {"endless header line", Answer::endless, "endlessAnswer"},
      {"garbage", Answer::garbage, "invalidAnswer"},
      // No first look behind TLS: the bounds on the connection hold alone.
      {"huge Content-Length over TLS", Answer::hugeBody, "invalidAnswer", true},
      {"endless header line over TLS", Answer::endless, "endlessAnswer", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    test::HostileCamera hostile(c.answer, {.tls = c.tls});
    startRelay(hubConfig({{kCam, hostile.url(), "admin", kCameraPassword, std::nullopt}}));
    EXPECT_TRUE(waitForPaths("\"sourceError\":{\"kind\":\"" + c.kind + "\""));
    EXPECT_LT(peakResidentKiB(relay_->pid()), kRelayMemoryLimitKiB) << "the camera's answer was taken into memory";
    relay_->signal(SIGTERM);
    EXPECT_EQ(relay_->wait(), 0);
  }
}

// A camera that passes the first look and turns hostile afterwards is cut
// by the bounds on the whole connection (a redirect, which would lead the
// connection out of them, too): its path says why, it is retried
// with the back-off, the relay's memory stays where it was, and another
// camera's reader plays on throughout.
TEST_F(TollyRelayTest, CamerasThatTurnHostileAfterTheFirstLookAreCut) {
  using Answer = test::HostileCamera::Answer;
  const std::string invalid = "{\"kind\":\"invalidAnswer\",\"text\":\"Camera's answer is not valid RTSP\"}";
  const std::string endless = "{\"kind\":\"endlessAnswer\",\"text\":\"Camera's answer never ended\"}";
  const std::string redirect =
      "{\"kind\":\"redirect\",\"text\":\"Camera sent the stream to another address, which the relay does not "
      "follow\"}";
  // Where the redirect leads: rtspsrc would follow it outside the bounds.
  test::HostileCamera elsewhere(Answer::hugeBody);
  const struct { const char* name; Answer answer; const char* at; std::string error; } kCases[] = {
      {"a 1.5 GB answer to SETUP", Answer::hugeBody, "SETUP", invalid},
      {"a redirect to a 1.5 GB answer", Answer::redirect, "DESCRIBE", redirect},
      {"a header line that never ends", Answer::endless, "SETUP", endless},
      {"a flood of header lines", Answer::flood, "SETUP", endless},
      {"a stall inside an answer", Answer::stall, "SETUP", endless},
      {"junk among the packets", Answer::junk, "PLAY", invalid},
  };
  std::vector<std::unique_ptr<test::HostileCamera>> hostile;
  std::vector<RelaySource> sources{{kCam, camera_->url(), "admin", kCameraPassword, std::nullopt}};
  std::vector<std::string> cut;
  for (const auto& c : kCases) {
    hostile.push_back(std::make_unique<test::HostileCamera>(c.answer, test::HostileCamera::Options{.at = c.at, .location = elsewhere.url()}));
    const UUID id = *UUID::parse("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4" + std::to_string(cut.size()));
    sources.push_back({id, hostile.back()->url(), std::nullopt, std::nullopt, std::nullopt});
    cut.push_back(RelayPaths::main(id));
  }
  startRelay(hubConfig(sources));
  // Seven cameras start at once, six of them hostile: on a busy machine the
  // good one can take a while.
  ASSERT_TRUE(waitForPaths(pathState(RelayPaths::main(kCam), true), 60s));
  auto phone = reader(relayURL(kPhone, kToken, RelayPaths::main(kCam)), 60);
  ASSERT_TRUE(receives(*phone, 0.5)) << phone->errorOutput();

  for (std::size_t i = 0; i < cut.size(); ++i) {
    SCOPED_TRACE(kCases[i].name);
    EXPECT_TRUE(waitForPaths(pathState(cut[i], false) + ",\"readers\":[],\"sourceError\":" + kCases[i].error));
    // It got as far as the request it turned on, so the first look passed.
    EXPECT_NO_THROW(hostile[i]->waitFor("REQUEST 2 " + std::string(kCases[i].at)));
  }
  EXPECT_FALSE(relay_->readUntil("[path " + cut[0] + "] retrying in 2 s", false, 30s).empty())
      << "the cut camera was not retried with the back-off";
  EXPECT_TRUE(receives(*phone, 8)) << "the other camera's reader stopped: " << phone->errorOutput();
  EXPECT_THAT(paths().body, HasSubstr(pathState(RelayPaths::main(kCam), true)));
  EXPECT_LT(peakResidentKiB(relay_->pid()), kRelayMemoryLimitKiB) << "a camera's answer was taken into memory";
  EXPECT_EQ(elsewhere.connections(), 0) << "a redirect was followed";
}

// An rtsps:// camera reads through the relay as when the hub reads it
// itself: encrypted, its self-made certificate not checked, its login
// taken or refused the same way, and the login in no line the relay prints.
TEST_F(TollyRelayTest, ReadsAnRtspsCameraAsTheHubDoes) {
  test::FakeCamera secure(
      {.codec = test::FakeCamera::Codec::pcmu, .user = "admin", .password = kCameraPassword, .tls = true});
  const UUID refused = *UUID::parse("1B2C3D4E-5F60-4B7C-8D9E-0F1A2B3C4D5E");
  startRelay(hubConfig({{kCam, secure.url(), "admin", kCameraPassword, std::nullopt},
                        {refused, secure.url(), "admin", "wrong", std::nullopt}}));
  const std::string path = RelayPaths::main(kCam);
  EXPECT_TRUE(waitForPaths(pathState(path, true)));
  EXPECT_TRUE(waitForPaths(pathState(RelayPaths::main(refused), false) +
                           ",\"readers\":[],\"sourceError\":{\"kind\":\"login\",\"text\":\"Wrong username or password\"}"));
  auto phone = reader(relayURL(kPhone, kToken, path), 2);
  EXPECT_GT(secondsRead(*phone), 1.5) << phone->errorOutput();
  EXPECT_EQ(phone->wait(), 0) << phone->errorOutput();

  relay_->signal(SIGTERM);
  for (const auto& line : relay_->readRest()) EXPECT_THAT(line, Not(HasSubstr("pw"))) << line;
  EXPECT_EQ(relay_->wait(), 0);
}

TEST_F(TollyRelayTest, RefusesWrongLoginsAndUnknownPaths) {
  startRelay(hubConfig());
  const std::string path = RelayPaths::main(kCam);
  const struct { const char* name; std::string url; std::string want; } kCases[] = {
      {"wrong token", relayURL(kPhone, "wrong", path), "401"},
      {"unknown user", relayURL("NOBODY", kToken, path), "401"},
      {"anonymous", "rtsp://127.0.0.1:" + std::to_string(options_.rtspPort) + "/" + path, "401"},
      {"token of the hub's user", relayURL(RelayConfigBuilder::internalUser, kToken, path), "401"},
      {"unknown path", relayURL(kPhone, kToken, "nope"), "404"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto client = reader(c.url);
    EXPECT_NE(client->wait(30s), 0);
    EXPECT_THAT(client->errorOutput(), HasSubstr(c.want));
  }
}

TEST_F(TollyRelayTest, APIAnswersOnlyTheHubsUser) {
  startRelay(hubConfig());
  EXPECT_EQ(getPaths(options_.apiPort, std::nullopt).status, 401);
  EXPECT_EQ(getPaths(options_.apiPort, kPhone + ":" + kToken).status, 401);
  EXPECT_EQ(getPaths(options_.apiPort, std::string(RelayConfigBuilder::internalUser) + ":x").status, 401);
  const auto paths = getPaths(options_.apiPort, std::string(RelayConfigBuilder::internalUser) + ":" + kInternalSecret);
  EXPECT_EQ(paths.status, 200);
  EXPECT_THAT(paths.body, HasSubstr("\"items\":[{\"name\":\"" + RelayPaths::main(kCam) + "\""));
}

// A reader that connects and sends nothing is dropped after the read
// timeout; one that talks keeps playing past it.
TEST_F(TollyRelayTest, DropsASilentReader) {
  std::string text = hubConfig();
  text.replace(text.find("readTimeout: 10s"), 16, "readTimeout: 1s");
  startRelay(text);

  const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(options_.rtspPort);
  ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  auto talking = reader(relayURL(kPhone, kToken, RelayPaths::main(kCam)), 3);

  timeval bound{20, 0};  // Fails the test instead of hanging when nothing drops it.
  ::setsockopt(silent, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  char byte = 0;
  EXPECT_EQ(::recv(silent, &byte, 1, 0), 0) << "the silent connection was not closed";
  ::close(silent);
  EXPECT_EQ(talking->wait(30s), 0) << talking->errorOutput();
}

// A file it cannot take at all at start: one line saying why, status 1.
TEST_F(TollyRelayTest, RefusesADamagedFileWithOneLine) {
  std::string text = hubConfig();
  text.replace(text.find("readTimeout: 10s"), 16, "readTimeout: 0s");
  std::ofstream(config()) << text;
  test::ChildProcess relay({tolly::test::relayProgram(), config().string()});
  const auto lines = relay.readRest();
  EXPECT_EQ(relay.wait(), 1);
  EXPECT_EQ(lines, std::vector<std::string>{
                       "ERR refused configuration: 'readTimeout' must be a number of seconds such as 15s"});
}

}  // namespace
}  // namespace tolly
