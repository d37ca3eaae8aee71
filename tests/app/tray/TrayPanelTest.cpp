/*
 * Drives the tray's panel, Add Camera dialog, live windows and tooltip against a real server built
 * by TrayFixture, and reads what they show through readOut and their child widgets. Most tests
 * follow the same order: seed the store before the model exists, boot, then refresh until the
 * model holds the wanted state, and only then compare text. The tests cover camera rows, the
 * pairing countdown, names that look like markup, delivery problems, a missing server and a
 * missing tray host. A separate test checks the camera row's detail text on its own.
 */
#include "app/live/LiveWindow.h"
#include "app/tray/AddCameraDialog.h"
#include "app/tray/CameraRowText.h"
#include "app/tray/TrayApp.h"
#include "app/tray/LiveWindows.h"
#include "app/tray/TrayPanel.h"
#include "app/tray/TrayFixture.h"
#include "server/alerts/AlertCenter.h"
#include "server/storage/Store.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTextDocument>
#include <QWindow>

#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>

namespace tolly {
namespace {

using ::testing::Contains;

// What a label or tooltip puts on the screen: Qt reads text that looks like
// markup as rich text unless it is told the text is plain.
QString shown(const QString& text, Qt::TextFormat format = Qt::AutoText) {
  // RichText always goes through the HTML parser, and AutoText does only when mightBeRichText
  // guesses markup. A name like "<b>Nursery</b>" in an AutoText label would therefore lose its
  // tags here, which the hostile-names test would catch.
  const bool rich = format == Qt::RichText || (format == Qt::AutoText && Qt::mightBeRichText(text));
  if (!rich) return text;
  QTextDocument document;
  // Parsing as HTML and taking the plain text gives what the label draws. For example, "Tom &amp;
  // Jerry" comes out as "Tom & Jerry".
  document.setHtml(text);
  return document.toPlainText();
}

class TrayPanelTest : public test::TrayFixture {
protected:
  // Hidden buttons are skipped, so a button in a row that has been hidden cannot match. On a miss
  // it records a test failure and returns null.
  QPushButton* button(TrayPanel& panel, const QString& text) {
    for (auto* b : panel.findChildren<QPushButton*>()) {
      if (b->text() == text && !b->isHidden()) return b;
    }
    ADD_FAILURE() << "no button " << text.toStdString();
    return nullptr;
  }
  // The predicate is true from the start, so pump runs no loop turn; only the single processEvents
  // call lets queued view updates land.
  void settleViews() { pump([] { return true; }); QCoreApplication::processEvents(); }
};

TEST_F(TrayPanelTest, ShowsItsSectionsAndLinesInOrder) {
  makeServer();
  DeviceRecord phone;
  phone.id = *UUID::parse("5B2C1D0E-9F8A-4B7C-8D6E-5F4A3B2C1D0E");
  phone.name = "Ann's phone";
  phone.tokenHash = std::string(64, 'a');
  DeviceRecord pad = phone;
  pad.id = *UUID::parse("6B2C1D0E-9F8A-4B7C-8D6E-5F4A3B2C1D0E");
  pad.name = "Kitchen iPad";
  // Only the pad gets a push token, so "no push" appears in the expected read-out after Ann's
  // phone and not after the pad.
  pad.apnsToken = "abcd";
  ASSERT_TRUE(server->store().addDevice(phone).saved());
  ASSERT_TRUE(server->store().addDevice(pad).saved());
  makeModel();
  TrayPanel panel(*model);
  // Before boot the glance line reads "Starting".
  EXPECT_EQ(panel.readOut().first(), "Starting");
  boot();
  const QString port = QStringLiteral("Port %1").arg(server->port());
  // Nothing heard yet; how long the quiet has lasted depends on the hour.
  const QString lastNight = QString::fromStdString(model->lastNight());
  EXPECT_TRUE(lastNight.startsWith("Last night: no crying; longest quiet stretch ")) << lastNight.toStdString();
  // The expected list is the whole panel, top to bottom: glance, last night, then each section
  // heading with its rows, then the status lines and settings.
  EXPECT_EQ(panel.readOut(),
            QStringList({"No cameras yet", lastNight,
                         "CAMERAS", "Add a camera here or from the Tolly app.", "Add Camera...",
                         "PAIR A PHONE", "Show Pairing Code",
                         "PAIRED DEVICES", "Ann's phone", "no push", "Remove", "Kitchen iPad", "Remove",
                         QString::fromStdString(server->pushStatus()), port, "Relay off",
                         "Alert when they talk", "Start at login",
                         "Needs the installed Tolly Mac app (cmake --install)", "Quit Tolly Mac"}));
  // Index 1 relies on findChildren returning the checkboxes in read-out order, where "Start at
  // login" comes second.
  auto* startAtLogin = panel.findChildren<QCheckBox*>().at(1);
  EXPECT_FALSE(startAtLogin->isEnabled()) << "a build-folder hub cannot start at login";
}

// A hub that copies alerts to ntfy or MQTT says so under the push line; a
// channel that cannot be used says why.
TEST_F(TrayPanelTest, ShowsTheHomeAlertChannelsUnderPush) {
  // The config files are written before the server is made, so the server finds them in its data
  // directory. ntfy.json points at port 9 on the loopback address, and mqtt.json is not valid
  // JSON.
  std::filesystem::create_directories(tmp.path() / "data");
  std::ofstream(tmp.path() / "data" / "ntfy.json") << R"({"url": "http://127.0.0.1:9/nursery-alerts"})";
  std::ofstream(tmp.path() / "data" / "mqtt.json") << "not json";
  makeServer();
  makeModel();
  TrayPanel panel(*model);
  boot();
  // The channel list reaches the model only through a refresh, so the test refreshes until it is
  // non-empty.
  ASSERT_TRUE(refreshUntil([&] { return !model->alertChannels().empty(); }));
  settleViews();
  const QStringList lines = panel.readOut();
  const auto push = lines.indexOf(QString::fromStdString(server->pushStatus()));
  ASSERT_GE(push, 0) << lines.join(" | ").toStdString();
  ASSERT_GT(lines.size(), push + 1);
  // The channels text is the read-out entry right after the push line, with one line per channel
  // joined by a newline.
  const QString channels = lines.at(push + 1);
  EXPECT_TRUE(channels.startsWith("ntfy: on (nursery-alerts)")) << channels.toStdString();
  EXPECT_TRUE(channels.contains("\nMQTT: ")) << channels.toStdString();
}

TEST_F(TrayPanelTest, CameraRowsAndTheCountdown) {
  makeServer();
  const UUID id = *UUID::parse("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
  ASSERT_TRUE(server->store().upsertCamera({id, "Nursery", "rtsp://10.0.0.7/live", std::nullopt}).saved());
  makeModel();
  TrayPanel panel(*model);
  boot();
  // The camera was stored before the model existed; it shows up only once a refresh brings back
  // its snapshot.
  ASSERT_TRUE(refreshUntil([&] { return model->snapshots().size() == 1; }));
  QStringList lines = panel.readOut();
  // A row reads as the status dot, the name, the state and the row's three buttons; the section's
  // "Add Camera..." follows the last row.
  const QStringList row{"\u25CF", "Nursery", "connecting", "Watch", "Rename", "Remove", "Add Camera..."};
  // Starting at index 3 skips the glance, the last-night line and the CAMERAS heading.
  EXPECT_EQ(lines.mid(3, row.size()), row);  // After the glance, last night and the heading.
  EXPECT_EQ(lines.first(), "Nursery: connecting");
  EXPECT_THAT(panel.findChild<QLabel*>("dot")->styleSheet().toStdString(), ::testing::HasSubstr("#e07000"))
      << "an unhealthy camera's dot is orange";

  button(panel, "Show Pairing Code")->click();
  ASSERT_TRUE(pump([&] { return model->pairingCode().has_value(); }));
  const QString code = QString::fromStdString(model->pairingCode()->code);
  lines = panel.readOut();
  EXPECT_THAT(lines, Contains(code));
  EXPECT_THAT(lines, Contains("Type this code in Tolly on your phone. 120 s left."));
  // The fixture's manual clock drives the pairing countdown, so one second moves 120 s to 119 s
  // once a refresh picks it up.
  t.advance(1);
  refresh();
  EXPECT_THAT(panel.readOut(), Contains("Type this code in Tolly on your phone. 119 s left."));
  // These 119 s bring the total to 120 s, the whole window, so after this refresh the code is
  // gone.
  t.advance(119);
  refresh();
  EXPECT_THAT(panel.readOut(), Contains("Show Pairing Code")) << "an expired window gives the button back";

  // No devices are paired in this test, so the only visible "Remove" is the camera row's.
  button(panel, "Remove")->click();
  ASSERT_TRUE(refreshUntil([&] { return model->snapshots().empty(); }));
  EXPECT_THAT(panel.readOut(), Contains("Add a camera here or from the Tolly app."));
}

TEST_F(TrayPanelTest, TheAddCameraWindowKeepsWhatWasTypedUntilTheHubTakesIt) {
  makeServer();
  makeModel();
  TrayPanel panel(*model);
  boot();
  button(panel, "Add Camera...")->click();
  AddCameraDialog& dialog = panel.addCameraDialog();
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_EQ(dialog.windowTitle(), "Add Camera");
  // The URL field starts with the scheme already typed.
  EXPECT_EQ(dialog.urlField()->text(), "rtsp://");
  EXPECT_TRUE(dialog.addButton()->isDefault()) << "Return adds";

  dialog.nameField()->setText("Nursery");
  dialog.urlField()->setText("http://10.0.0.7/live");
  dialog.usernameField()->setText("admin");
  dialog.passwordField()->setText("hunter2");
  dialog.addButton()->click();
  // The error comes back from the hub, not from the dialog, so the test pumps until the error
  // label shows.
  ASSERT_TRUE(pump([&] { return !dialog.errorLabel()->isHidden(); }));
  EXPECT_EQ(dialog.errorLabel()->text(), "URL must look like rtsp://host:port/path");
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_EQ(dialog.nameField()->text(), "Nursery");
  EXPECT_EQ(dialog.urlField()->text(), "http://10.0.0.7/live");
  EXPECT_EQ(dialog.usernameField()->text(), "admin");
  EXPECT_EQ(dialog.passwordField()->text(), "hunter2");

  dialog.urlField()->setText("rtsp://10.0.0.7/live");
  dialog.addButton()->click();
  // Success hides the dialog. Of the fields it checks, only the password is cleared afterwards.
  ASSERT_TRUE(pump([&] { return !dialog.isVisible(); }));
  EXPECT_EQ(server->store().cameras().size(), 1u);
  EXPECT_EQ(dialog.passwordField()->text(), "") << "the password is not kept";
  EXPECT_EQ(dialog.nameField()->text(), "Nursery") << "the rest stays for the next camera";

  // Reopening the dialog hides the earlier error label even though the field values stay.
  dialog.open();
  EXPECT_TRUE(dialog.errorLabel()->isHidden()) << "a reopened window starts without the old error";
}

TEST_F(TrayPanelTest, WithoutAServerTheWindowSaysSoAndStaysOpen) {
  AppModel::Setup s = setup();
  s.server = nullptr;
  s.constructionError = "x";
  model = std::make_unique<AppModel>(std::move(s));
  TrayPanel panel(*model);
  // With no server, the construction error text replaces the glance line.
  EXPECT_EQ(panel.readOut().first(), "Could not open the data folder: x");
  AddCameraDialog& dialog = panel.addCameraDialog();
  dialog.open();
  dialog.nameField()->setText("Nursery");
  // With no server, submit reports its error at once, with no pump, and the dialog keeps the typed
  // name.
  dialog.submit();
  EXPECT_EQ(dialog.errorLabel()->text(), "Server is not running");
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_EQ(dialog.nameField()->text(), "Nursery");
}

// Any paired phone or the web page can name a camera or a device: the tray
// shows each name as typed, never as markup (an <img> in a name made Qt read
// the file it names, without end for /dev/zero).
TEST_F(TrayPanelTest, HostileNamesAreShownAsTypedEverywhere) {
  // Each name is used both as a camera name and as a device name, so every place that shows either
  // kind of name is checked.
  const struct {
    const char* what;
    std::string name;
  } kNames[] = {
      {"markup", "<b>Nursery</b>"},
      {"an image read from a file", "<img src=\"/nonexistent/tolly.png\">Hall"},
      {"entities", "Tom &amp; Jerry &lt;3"},
      {"the title's unsaved mark", "Porch [*]"},
      {"right-to-left override", "\u202Eyresrun <i>x</i>"},
      {"very long", std::string(400, 'N') + "<u>!</u>"},
  };
  makeServer();
  std::vector<UUID> ids;
  for (std::size_t i = 0; i < std::size(kNames); ++i) {
    const std::string hex = std::to_string(i);
    // With six names, each i is a single digit, which keeps the UUID at full length; a tenth name
    // would give a two-digit suffix that no longer parses.
    ids.push_back(*UUID::parse("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4" + hex));
    ASSERT_TRUE(server->store().upsertCamera({ids.back(), kNames[i].name, "rtsp://127.0.0.1:9/cam", std::nullopt}).saved());
    DeviceRecord phone;
    phone.id = *UUID::parse("5B2C1D0E-9F8A-4B7C-8D6E-5F4A3B2C1D0" + hex);
    phone.name = kNames[i].name;
    phone.tokenHash = std::string(64, 'a');
    ASSERT_TRUE(server->store().addDevice(phone).saved());
  }
  makeModel();
  TrayPanel panel(*model);
  boot();
  ASSERT_TRUE(refreshUntil([&] { return model->snapshots().size() == std::size(kNames); }));
  settleViews();
  QStringList labels;
  for (const auto* label : panel.findChildren<QLabel*>()) {
    // Each visible label's text is put through shown() using that label's own format, so the list
    // holds what is actually drawn.
    if (!label->isHidden()) labels << shown(label->text(), label->textFormat());
  }
  // The glance names the first camera by the name exactly as typed, followed by its state.
  EXPECT_EQ(shown(panel.findChild<QLabel*>("glance")->text(), panel.findChild<QLabel*>("glance")->textFormat()),
            QString::fromStdString(model->snapshots().front().name + ": connecting"));

  for (std::size_t i = 0; i < std::size(kNames); ++i) {
    SCOPED_TRACE(kNames[i].what);
    const QString name = QString::fromStdString(kNames[i].name);
    // Two matches: one from the camera row and one from the paired-device row.
    EXPECT_EQ(labels.count(name), 2) << "the camera's row and the phone's";
    // Both a problem glance and a crying glance must keep the name as typed in the tooltip,
    // together with its prefix and the pairing-code line.
    for (const Glance& glance : {Glance::problem(kNames[i].name + ": connecting"), Glance::crying(kNames[i].name + ": crying")}) {
      EXPECT_EQ(shown(TrayApp::toolTip(glance, "123456")),
                "Tolly Mac: " + QString::fromStdString(glance.text()) + "\nPairing code: 123456");
    }
    // Qt reads "[*]" in a window title as the unsaved-changes mark, so the "Porch [*]" case checks
    // that the title the desktop shows keeps it literally.
    LiveWindow& window = panel.liveWindows().open(ids[i], kNames[i].name);
    ASSERT_NE(window.windowHandle(), nullptr);
    EXPECT_EQ(window.windowHandle()->title(), name) << "the title the desktop shows";
  }
  panel.liveWindows().closeAll();
  // The test waits until no window is open and none is still stopping, so the server is not
  // stopped under a live window.
  ASSERT_TRUE(pump([&] {
    return std::none_of(ids.begin(), ids.end(), [&](const UUID& id) { return panel.liveWindows().find(id); }) &&
           panel.liveWindows().stopping() == 0;
  }));
}

// A desktop whose notification service refuses every notification.
class RefusingDesktop final : public DesktopNotifier {
public:
  // With no problem reported, the desktop looks usable; every show is then refused, and
  // lastFailure gives the reason afterwards.
  std::optional<std::string> problem() const override { return std::nullopt; }
  asio::awaitable<void> show(Alert) override {
    refused = true;
    co_return;
  }
  std::optional<std::string> lastFailure() const override {
    if (!refused) return std::nullopt;
    return "the notification service refused: no such service";
  }
  std::atomic<bool> refused = false;
};

// Alerts that do not get out are the tray's news, not only the log's.
TEST_F(TrayPanelTest, TheLastDeliveryProblemIsOnThePushLine) {
  // desktop must be set before makeServer, which hands it to the server's dependencies.
  desktop = std::make_shared<RefusingDesktop>();
  makeServer();
  const UUID id = *UUID::parse("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
  ASSERT_TRUE(server->store().upsertCamera({id, "Nursery", "rtsp://10.0.0.7/live", std::nullopt}).saved());
  makeModel();
  TrayPanel panel(*model);
  boot();
  ASSERT_TRUE(refreshUntil([&] { return model->snapshots().size() == 1; }));
  EXPECT_FALSE(model->deliveryTrouble());
  // The test drives the alert center directly with a cry episode starting on the camera, so no
  // detector has to hear anything.
  auto handled = asio::co_spawn(t.context, server->alerts().handleNow(CryEpisodeChanged::started(id, 1000, EpisodeCause::cry)),
                                asio::use_future);
  ASSERT_TRUE(pump([&] { return handled.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  // deliveryTrouble reaches the model only through a refresh, after the alert has been handled.
  ASSERT_TRUE(refreshUntil([&] { return model->deliveryTrouble(); }));
  const QString want = QString::fromStdString(server->pushStatus());
  // The push status ends with the refusal text, wrapped in the hub's own words for a desktop
  // notification that was not shown.
  EXPECT_TRUE(want.endsWith("Delivery problem: the desktop notification was not shown: the notification service "
                            "refused: no such service."))
      << want.toStdString();
  EXPECT_THAT(panel.readOut(), Contains(want));
}

TEST(CameraRowTextTest, DetailLineDropsTheNameAndSaysCryingOrTalking) {
  WatcherSnapshot s;
  s.name = "Nursery";
  s.state = WatcherState::watching();
  s.lastClassificationAt = 995;
  // The reference detail text is the snapshot's own summary at time 1000 with the "Nursery: "
  // prefix removed.
  const std::string watching = s.summary(1000).substr(std::string("Nursery: ").size());
  const struct {
    const char* name;
    bool crying;
    EpisodeCause cause;
    std::string want;
  } cases[] = {
      {"quiet", false, EpisodeCause::voice, watching},
      {"crying", true, EpisodeCause::cry, watching + ", crying now"},
      {"talking", true, EpisodeCause::voice, watching + ", talking now"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.crying = c.crying;
    s.cryCause = c.cause;
    EXPECT_EQ(cameraRowDetail(s, 1000), c.want);
  }
  s.crying = false;
  // The expected text drops "Cam: Cam: ", the whole name plus its separator, not only the text up
  // to the first colon.
  s.name = "Cam: Cam";  // Only the first "name: " goes.
  EXPECT_EQ(cameraRowDetail(s, 1000), s.summary(1000).substr(std::string("Cam: Cam: ").size()));
}

}  // namespace
}  // namespace tolly

namespace tolly {
namespace {

// Offscreen there is no tray host: after the wait the panel is the window,
// saying why, with the pairing code in it.
TEST_F(TrayPanelTest, WithoutATrayHostThePanelBecomesAWindowThatSaysWhy) {
  makeServer();
  makeModel();
  TrayApp::Options options;
  // A short tray wait makes the offscreen run give up on a tray host quickly.
  options.trayWait = 1;
  TrayApp tray(*model, options);
  tray.start();
  boot();
  // Right after boot the wait is still running, so the panel is not yet a window.
  EXPECT_FALSE(tray.usesWindow()) << "a tray host may still appear";
  ASSERT_TRUE(pump([&] { return tray.usesWindow(); })) << "no window after the wait";
  EXPECT_TRUE(tray.panel().isVisible());
  // As a window, the panel's first line is the notice that explains why.
  EXPECT_EQ(tray.panel().readOut().first(), TrayApp::kNoTrayNotice);
  model->startPairing();
  ASSERT_TRUE(pump([&] { return model->pairingCode().has_value(); }));
  const QString code = QString::fromStdString(model->pairingCode()->code);
  // Rows added to a shown window appear at the next turn of the event loop.
  EXPECT_TRUE(pump([&] { return tray.panel().readOut().contains(code); })) << "the code is not in the window";
}

}  // namespace
}  // namespace tolly
