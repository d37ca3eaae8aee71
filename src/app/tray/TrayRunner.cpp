#include "app/tray/TrayRunner.h"

#include "app/HeadlessRunner.h"
#include "app/ServerHost.h"
#include "app/ShutdownDeadline.h"
#include "app/StatusLines.h"
#include "app/tray/AppModel.h"
#include "app/tray/TrayApp.h"
#include "app/tray/TrayPanel.h"
#include "core/audio/AudioOutput.h"
#include "server/CombinedSleepInhibitor.h"
#include "server/TollyMacServer.h"
#include "server/platform/DesktopSessionSleepInhibitor.h"
#include "server/platform/LibnotifyNotifier.h"
#include "server/platform/LogindSleepInhibitor.h"
#include "server/storage/StoreError.h"

#include <QApplication>
#include <QMessageBox>
#include <QSettings>
#include <QTimer>

#include <asio/signal_set.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace tolly {
namespace {

// Each part's own waits are bounded at 10 s and reported; this bounds them all.
constexpr double kShutdownLimit = 15.0;

// Screenshots and tests may shorten the wait for a tray host.
int trayWait() {
  const char* text = std::getenv("TOLLY_TRAY_WAIT");
  if (!text || !*text) return 30;
  return std::max(0, std::atoi(text));
}

bool hasScreen() {
  const QString platform = QGuiApplication::platformName();
  return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

}  // namespace

int runTray(const LaunchOptions& options, int& argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Tolly Mac"));
  QApplication::setOrganizationName(QStringLiteral("TollyMac"));
  QApplication::setDesktopFileName(QStringLiteral("tollymac"));
  QApplication::setQuitOnLastWindowClosed(false);  // The tray icon is no window.
  QSettings settings(QStringLiteral("TollyMac"), QStringLiteral("tollymac"));

  // Besides the login manager's lock, the desktop session's own idle suspend.
  auto inhibitor = std::make_shared<CombinedSleepInhibitor>(
      std::vector<std::shared_ptr<SleepInhibitor>>{std::make_shared<LogindSleepInhibitor>(),
                                                   std::make_shared<DesktopSessionSleepInhibitor>()});
  std::unique_ptr<ServerHost> host;
  std::string failure;
  try {
    host = std::make_unique<ServerHost>(
        options, ServerHost::FaceParts{"tray", std::make_shared<LibnotifyNotifier>(), inhibitor, {}});
  } catch (const DataFolderInUse& e) {
    // Two hubs would fight over the files and the relay: this one leaves.
    const std::string message = std::string("Tolly Mac could not open its data folder: ") + e.what();
    std::fprintf(stderr, "%s\n", message.c_str());
    if (hasScreen()) {
      QMessageBox box(QMessageBox::Information, QStringLiteral("Tolly Mac"), QString::fromStdString(message));
      box.setTextFormat(Qt::PlainText);  // The folder's path is the user's text.
      QTimer::singleShot(15000, &box, &QMessageBox::accept);
      box.exec();
    }
    return 1;
  } catch (const std::exception& e) {
    failure = e.what();  // Shown in the glance; the tray stays to say so.
  }

  AppModel::Setup setup;
  setup.server = host ? &host->server() : nullptr;
  setup.constructionError = failure;
  if (host) setup.executor = host->loop().executor();
  setup.configuredPort = options.port;
  setup.settings = &settings;
  setup.autostart = AutostartEntry(AutostartEntry::current());
  auto model = std::make_unique<AppModel>(std::move(setup));
  TrayApp::Options trayOptions;
  trayOptions.trayWait = trayWait();
  trayOptions.showPanel = std::getenv("TOLLY_TRAY_SHOW_PANEL") != nullptr;
  trayOptions.watchFirstCamera = std::getenv("TOLLY_TRAY_WATCH") != nullptr;
  trayOptions.sound = [] { return &AudioOutput::shared(); };
  auto tray = std::make_unique<TrayApp>(*model, trayOptions);

  // For scripts and the person at a terminal, as the headless face says it.
  QObject::connect(model.get(), &AppModel::changed, [&model, said = false]() mutable {
    if (said || model->port() == 0) return;
    said = true;
    printLine(statusLines::listening(model->port()));
  });

  // SIGINT and SIGTERM (a logout) quit as the Quit button does. The entry
  // blocked them before any thread started; this thread takes them now.
  ShutdownDeadline deadline;
  std::unique_ptr<asio::signal_set> signals;
  if (host) {
    signals = std::make_unique<asio::signal_set>(host->loop().context(), SIGINT, SIGTERM);
    signals->async_wait([&tray, &deadline](std::error_code ec, int) {
      if (ec) return;
      deadline.arm(kShutdownLimit, 0);  // Also when the Qt thread is what hangs.
      QMetaObject::invokeMethod(tray.get(), [&tray] { tray->quit(); }, Qt::QueuedConnection);
    });
  } else {
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
  }
  // However the stop began, it ends within the limit.
  QObject::connect(tray.get(), &TrayApp::quitting, [&deadline] { deadline.arm(kShutdownLimit, 0); });
  const sigset_t stopSignals = HeadlessRunner::stopSignalSet();
  pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);

  tray->start();
  model->boot();
  const int status = app.exec();
  deadline.arm(kShutdownLimit, status);

  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  if (signals) {
    std::error_code ignored;
    signals->cancel(ignored);
  }
  tray.reset();
  model.reset();
  if (host) host->close();
  signals.reset();
  deadline.done();
  return status;
}

}  // namespace tolly
