/*
 * Tests AppModel, the tray's view of the hub server, on the TrayFixture. The fixture supplies
 * makeServer, makeModel, boot, pump, refresh, refreshUntil, the clock t, a settings file and a
 * secrets store. Actions answer asynchronously, either through a callback or through state that a
 * test waits for with pump, while polled state (snapshots, pairing countdown) changes only on a
 * refresh. The cases cover: boot publishing the port and push status, and camera checks that match
 * the phone API. They also cover the pairing window and its rate limit, the device list, the
 * alert-for-talking preference, starts that fail or have no server, quit, and the start-at-login
 * desktop entry.
 */
#include "app/tray/AppModel.h"
#include "server/storage/Store.h"
#include "app/tray/TrayFixture.h"

#include <gmock/gmock.h>

#include <asio/ip/tcp.hpp>

#include <fstream>

namespace tolly {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

class AppModelTest : public test::TrayFixture {
protected:
  // Adds a camera through the model and waits for its answer.
  std::optional<std::string> add(const std::string& name, const std::string& url, const std::string& user = "",
                                 const std::string& password = "") {
    // The callback may come later, so pump drives the fixture until it sets `answered`. A nullopt
    // result means the add succeeded; otherwise it holds the refusal text.
    bool answered = false;
    std::optional<std::string> error;
    model->addCamera(name, url, user, password, [&](std::optional<std::string> e) {
      answered = true;
      error = std::move(e);
    });
    EXPECT_TRUE(pump([&] { return answered; })) << "no answer to the add";
    return error;
  }
  std::optional<std::string> rename(const UUID& id, const std::string& name) {
    bool answered = false;
    std::optional<std::string> error;
    model->renameCamera(id, name, [&](std::optional<std::string> e) {
      answered = true;
      error = std::move(e);
    });
    EXPECT_TRUE(pump([&] { return answered; })) << "no answer to the rename";
    return error;
  }
};

TEST_F(AppModelTest, BootPublishesThePortAndPushThenPollsTheServer) {
  makeServer();
  makeModel();
  EXPECT_EQ(model->glance(), Glance::starting());
  EXPECT_EQ(model->port(), 0);
  boot();
  EXPECT_EQ(model->port(), server->port());
  EXPECT_EQ(model->pushStatus(), server->pushStatus());
  EXPECT_FALSE(model->pushConfigured());
  EXPECT_EQ(model->glance(), Glance::noCameras());
  EXPECT_EQ(model->relayLine(), "Relay off");
  EXPECT_TRUE(model->relayOK());
  EXPECT_TRUE(model->refreshing()) << "the 1 s refresh is installed after the start";
}

TEST_F(AppModelTest, CamerasAreAddedRenamedAndRemovedWithTheAPIsChecks) {
  makeServer();
  makeModel();
  boot();

  // What the phone API refuses, the tray refuses with the same words.
  const struct {
    const char* name;
    std::string cameraName, url, message;
  } refusals[] = {
      {"no name", "  ", "rtsp://10.0.0.7/live", "Name is required"},
      {"not rtsp", "Nursery", "http://10.0.0.7/live", "URL must look like rtsp://host:port/path"},
      {"the prefilled scheme alone", "Nursery", "rtsp://", "URL must look like rtsp://host:port/path"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(add(r.cameraName, r.url), r.message);
  }
  // No refusal reached the store.
  EXPECT_TRUE(server->store().cameras().empty());

  EXPECT_EQ(add("Nursery", "rtsp://10.0.0.7/live", "admin", "hunter2"), std::nullopt);
  ASSERT_EQ(server->store().cameras().size(), 1u);
  const CameraConfig stored = server->store().cameras()[0];
  EXPECT_EQ(stored.username, "admin");
  // The password goes to the secrets store under the camera id, not into the stored camera config.
  EXPECT_EQ(secrets->lookup(stored.id).password, "hunter2");

  // Empty user name and password are absent, not empty.
  EXPECT_EQ(add("Hall", "rtsp://10.0.0.8/live"), std::nullopt);
  ASSERT_EQ(server->store().cameras().size(), 2u);
  const CameraConfig hall = server->store().cameras()[1];
  EXPECT_EQ(hall.username, std::nullopt);
  EXPECT_EQ(secrets->lookup(hall.id).outcome, SecretLookup::Outcome::notFound);

  // Snapshots reach the model only through refreshes, so refreshes repeat until both cameras show.
  ASSERT_TRUE(refreshUntil([&] { return model->snapshots().size() == 2; }))
      << "the refresh after an add shows the cameras";
  // Neither test camera is reachable, so both sit in connecting and the glance names the first
  // one.
  EXPECT_EQ(model->glance(), Glance::problem("Nursery: connecting"));

  EXPECT_EQ(rename(hall.id, "Landing"), std::nullopt);
  EXPECT_EQ(server->store().camera(hall.id)->name, "Landing");
  // A refused rename leaves the stored name as it was.
  EXPECT_EQ(rename(hall.id, ""), "Name is required");
  EXPECT_EQ(server->store().camera(hall.id)->name, "Landing");
  EXPECT_EQ(model->lastMessage(), "Name is required") << "the panel's rename shows the refusal";

  // Removal is asynchronous: the pump waits until both the store entry and the secret are gone.
  model->removeCamera(stored.id);
  EXPECT_TRUE(pump([&] {
    return server->store().cameras().size() == 1 &&
           secrets->lookup(stored.id).outcome == SecretLookup::Outcome::notFound;
  })) << "the camera and its password go";
  // The second removal of the same id fails, and the failure surfaces only as lastMessage.
  model->removeCamera(stored.id);
  EXPECT_TRUE(pump([&] { return model->lastMessage() == "No such camera"; }));
}

TEST_F(AppModelTest, PairingCodeCountsDownAndIsRateLimited) {
  makeServer();
  makeModel();
  boot();
  model->startPairing();
  ASSERT_TRUE(pump([&] { return model->pairingCode().has_value(); }));
  EXPECT_THAT(model->pairingCode()->code, MatchesRegex("[0-9]{6}"));
  // A window lasts 120 s. After t.advance(30) and a refresh, 120-30 gives 90.
  EXPECT_EQ(model->pairingCode()->secondsLeft, 120);
  const std::string code = model->pairingCode()->code;

  // The clock is the fixture's, so the countdown moves only when it is advanced and a refresh
  // reads it.
  t.advance(30);
  refresh();
  EXPECT_EQ(model->pairingCode()->secondsLeft, 90);
  model->startPairing();  // Asking again keeps the window and its code.
  refresh();
  EXPECT_EQ(model->pairingCode()->code, code);

  model->cancelPairing();
  ASSERT_TRUE(pump([&] { return !model->pairingCode(); }));

  // Ten windows a minute, then a message instead of an eleventh.
  for (int i = 1; i < 10; ++i) {
    model->startPairing();
    model->cancelPairing();
  }
  EXPECT_EQ(model->lastMessage(), std::nullopt);
  model->startPairing();
  EXPECT_EQ(model->lastMessage(), "Too many pairing attempts. Wait a minute.");
  // The refused start leaves no window, so a refresh finds no code.
  refresh();
  EXPECT_FALSE(model->pairingCode());
}

TEST_F(AppModelTest, PairedDevicesAreListedAndRemoved) {
  makeServer();
  DeviceRecord phone;
  phone.id = *UUID::parse("5B2C1D0E-9F8A-4B7C-8D6E-5F4A3B2C1D0E");
  phone.name = "Ann's phone";
  phone.tokenHash = std::string(64, 'a');
  // The device is stored before the model exists, so it is listed by boot without any add through
  // the model.
  ASSERT_TRUE(server->store().addDevice(phone).saved());
  makeModel();
  boot();
  ASSERT_EQ(model->devices().size(), 1u);
  EXPECT_EQ(model->devices()[0].name, "Ann's phone");
  model->removeDevice(phone.id);
  ASSERT_TRUE(pump([&] { return model->devices().empty(); }));
  EXPECT_TRUE(server->store().devices().empty());
}

TEST_F(AppModelTest, AlertForTalkingIsAStoredPreferenceThatTurnsTheDetectorSwitch) {
  makeServer();
  makeModel();
  // With nothing stored the preference defaults to on, and the model sets the server's detector
  // switch to match as soon as it is built.
  EXPECT_TRUE(model->alertForTalking()) << "on when nothing is stored";
  EXPECT_TRUE(server->detectorSettings().voiceOpensEpisode());
  model->setAlertForTalking(false);
  EXPECT_FALSE(server->detectorSettings().voiceOpensEpisode());

  // A restart reads it back from the file.
  model.reset();
  QSettings reread(settings.fileName(), QSettings::IniFormat);
  AppModel::Setup s = setup();
  s.settings = &reread;
  // The switch is turned back on first, so that the false seen below can only come from the new
  // model reading the stored value.
  server->detectorSettings().setVoiceOpensEpisode(true);
  AppModel again(std::move(s));
  EXPECT_FALSE(again.alertForTalking());
  EXPECT_FALSE(server->detectorSettings().voiceOpensEpisode());

  // A stored value that is not a bool is ignored in favour of the default, true.
  settings.setValue(AppModel::kAlertForTalkingKey, 7);  // Not a bool: the default.
  AppModel odd(setup());
  EXPECT_TRUE(odd.alertForTalking());
}

TEST_F(AppModelTest, AStartThatCannotListenIsShownAndNothingPolls) {
  asio::io_context io;
  // Binding port 0 gets a free port and holds it, so the server cannot listen there.
  asio::ip::tcp::acceptor taken(io, {asio::ip::make_address("127.0.0.1"), 0});
  ServerConfig c = config();
  c.port = taken.local_endpoint().port();
  makeServer(c);
  AppModel::Setup s = setup();
  s.configuredPort = c.port;
  model = std::make_unique<AppModel>(std::move(s));
  model->boot();
  // The failure arrives asynchronously, so the pump waits for the failed glance.
  ASSERT_TRUE(pump([&] { return model->glance().kind == Glance::Kind::failed; }));
  EXPECT_THAT(model->glance().text(), StartsWith("Could not listen on port " + std::to_string(c.port) + ": "));
  EXPECT_EQ(model->port(), 0);
  EXPECT_FALSE(model->refreshing());
  ASSERT_TRUE(pump([&] { return server->isStopping(); })) << "a failed start stops what it started";
  // The stopped hub takes no more actions, and the failure stays shown.
  std::optional<std::string> answer;
  // With the server stopped, the answer comes synchronously: it is checked with no pump.
  model->addCamera("Nursery", "rtsp://10.0.0.7/live", "", "", [&](auto e) { answer = e; });
  EXPECT_EQ(answer, "Server is not running");
  model->startPairing();
  pump([] { return true; });
  EXPECT_EQ(model->glance().kind, Glance::Kind::failed);
  EXPECT_FALSE(model->pairingCode());
  EXPECT_FALSE(server->pairing().current()) << "no code for a hub that does not listen";
}

TEST_F(AppModelTest, WithoutAServerTheFailureShowsAndActionsSaySo) {
  AppModel::Setup s = setup();
  s.server = nullptr;
  // A model with no server shows this error, prefixed, in place of any hub state.
  s.constructionError = "the folder /x is not writable";
  model = std::make_unique<AppModel>(std::move(s));
  model->boot();
  EXPECT_EQ(model->glance().text(), "Could not open the data folder: the folder /x is not writable");
  std::optional<std::string> answer;
  model->addCamera("Nursery", "rtsp://10.0.0.7/live", "", "", [&](auto e) { answer = e; });
  EXPECT_EQ(answer, "Server is not running");
  bool quit = false;
  // Without a server, quit calls back at once.
  model->quit([&] { quit = true; });
  EXPECT_TRUE(quit);
}

TEST_F(AppModelTest, QuitStopsTheServerThenReturns) {
  makeServer();
  makeModel();
  boot();
  bool quit = false;
  model->quit([&] { quit = true; });
  ASSERT_TRUE(pump([&] { return quit; }));
  EXPECT_TRUE(server->isStopping());
  // The callback runs only after the server stops, and by then the port reads 0.
  EXPECT_EQ(server->port(), 0) << "the listener is closed";
}

class StartAtLoginTest : public test::TrayFixture {
protected:
  // An installed hub: <prefix>/bin/tollymac beside its desktop file.
  AutostartEntry::Places installed() {
    // A minimal install under the temp folder: an empty program file in bin and its desktop file
    // in share/applications.
    const auto prefix = tmp.path() / "usr";
    std::filesystem::create_directories(prefix / "bin");
    std::filesystem::create_directories(prefix / "share/applications");
    std::ofstream(prefix / "bin/tollymac") << "";
    std::ofstream(prefix / "share/applications/tollymac.desktop")
        << "[Desktop Entry]\nType=Application\nName=Tolly Mac\nExec=tollymac\nIcon=tollymac\n";
    // The program path and the config folder, under which the autostart entry is written.
    return {prefix / "bin/tollymac", tmp.path() / "config"};
  }
  std::filesystem::path entry() const { return tmp.path() / "config/autostart/tollymac.desktop"; }
};

TEST_F(StartAtLoginTest, AnInstalledHubTurnsItOnOnceOnItsFirstLaunch) {
  makeServer();
  makeModel(installed());
  EXPECT_TRUE(model->startAtLogin());
  EXPECT_EQ(model->startAtLoginNote(), std::nullopt);
  std::ifstream in(entry());
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  // The installed desktop file says Exec=tollymac, but the entry written must give the full path.
  EXPECT_THAT(text, HasSubstr("Exec=" + (tmp.path() / "usr/bin/tollymac").string() + "\n"))
      << "the entry names the program by its full path";
  EXPECT_THAT(text, HasSubstr("Icon=tollymac\n"));

  model->setStartAtLogin(false);
  EXPECT_FALSE(model->startAtLogin());
  EXPECT_FALSE(std::filesystem::exists(entry()));
  // The second model reads the same settings, where the first launch is already recorded, so the
  // earlier off stays off.
  makeModel(installed());
  EXPECT_FALSE(model->startAtLogin()) << "turned off by the user: not turned on again";
  model->setStartAtLogin(true);
  EXPECT_TRUE(std::filesystem::exists(entry()));
}

TEST_F(StartAtLoginTest, ABuildFolderHubCannotUseItAndSaysWhy) {
  makeServer();
  // Nothing is installed at or near this program path, so start at login is unavailable.
  makeModel({tmp.path() / "build/src/app/tollymac", tmp.path() / "config"});
  EXPECT_FALSE(model->canUseStartAtLogin());
  EXPECT_FALSE(model->startAtLogin());
  EXPECT_EQ(model->startAtLoginNote(), "Needs the installed Tolly Mac app (cmake --install)");
  model->setStartAtLogin(true);
  EXPECT_FALSE(std::filesystem::exists(entry()));
  // An unusable start at login does not use up the first launch.
  EXPECT_FALSE(settings.contains(AppModel::kFirstLaunchKey)) << "the first launch is still to come";
}

TEST_F(StartAtLoginTest, AnEntryThatCannotBeWrittenIsTheMessage) {
  makeServer();
  auto places = installed();
  // A regular file named config blocks the autostart folder from being made, so writing the entry
  // fails.
  std::ofstream(tmp.path() / "config") << "a file where the folder should be";
  makeModel(places);
  EXPECT_FALSE(model->startAtLogin());
  ASSERT_TRUE(model->lastMessage());
  EXPECT_THAT(*model->lastMessage(), StartsWith("Start at login: "));
}

}  // namespace
}  // namespace tolly
