#pragma once

#include "app/tray/Glance.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QMenu;
class QSystemTrayIcon;

namespace tolly {

class AppModel;
class AudioOutput;
class TrayPanel;

// The tray face's views: a tray icon that follows the glance and opens the
// panel. A desktop without a tray host (GNOME without its extension, a bare
// window manager) gets up to `trayWait` seconds for one to appear, since a
// login session may start us before its panel; then the panel opens as an
// ordinary window that says why, so the pairing code is always reachable.
// Qt thread only.
class TrayApp : public QObject {
  Q_OBJECT
public:
  struct Options {
    int trayWait = 30;       // Seconds.
    bool showPanel = false;  // Open the panel at once (for screenshots).
    // Open the first camera's live window once the cameras are known (for
    // screenshots).
    bool watchFirstCamera = false;
    // The live windows' sound output; empty: silent windows.
    std::function<AudioOutput*()> sound;
  };
  static constexpr const char* kNoTrayNotice =
      "No system tray was found on this desktop, so Tolly Mac shows its panel in this window. "
      "Closing the window quits Tolly Mac.";

  TrayApp(AppModel& model, Options options);
  ~TrayApp() override;

  // Looks for a tray host, then shows the icon or the window.
  void start();
  // Stops the hub in order, then ends the Qt event loop. Once.
  void quit();

  // The icon's tooltip: the glance, and the pairing code while one is open.
  static QString toolTip(const Glance& glance, const std::optional<std::string>& pairingCode);

  TrayPanel& panel() const { return *panel_; }
  bool usesWindow() const { return usesWindow_; }

Q_SIGNALS:
  // The orderly stop began (from the panel, the menu or a signal).
  void quitting();

private:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void lookForTray();
  void useTray();
  void useWindow();
  void togglePanel();
  void update();

  AppModel& model_;
  const Options options_;
  std::unique_ptr<TrayPanel> panel_;
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> icon_;
  QTimer trayPoll_;
  int trayPolls_ = 0;
  bool usesWindow_ = false;
  bool quitting_ = false;
  std::string codeShown_;  // The pairing code last announced.
  bool watchedFirst_ = false;
};

}  // namespace tolly
