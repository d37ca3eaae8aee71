/*
 * Decides whether the panel hangs off a system tray icon or stands alone as a plain window, then
 * keeps the icon in step with the model. start() checks for a tray host at once. If there is none,
 * a one-second timer repeats the check until `trayWait` checks have failed, and the panel then
 * becomes an ordinary window with a notice. Each AppModel::changed runs update(), which refreshes
 * the icon, its tooltip and the pairing-code balloon. quit() hides every view and leaves ending
 * the event loop to the model's quit callback.
 */
#include "app/tray/TrayApp.h"

#include "app/live/PlainText.h"
#include "app/tray/LiveWindows.h"
#include "app/tray/AppModel.h"
#include "app/tray/TrayIcons.h"
#include "app/tray/TrayPanel.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QMenu>
#include <QScreen>
#include <QSystemTrayIcon>

namespace tolly {

TrayApp::TrayApp(AppModel& model, Options options)
    : model_(model), options_(options), panel_(std::make_unique<TrayPanel>(model, options_.sound)) {
  panel_->setWindowIcon(QIcon(QStringLiteral(":/icons/watching.svg")));
  // The filter lets eventFilter see the panel's Close events, which count as quitting only in
  // window mode.
  panel_->installEventFilter(this);
  connect(panel_.get(), &TrayPanel::quitRequested, this, &TrayApp::quit);
  connect(&model_, &AppModel::changed, this, &TrayApp::update);
  connect(&trayPoll_, &QTimer::timeout, this, &TrayApp::lookForTray);
}

TrayApp::~TrayApp() = default;

void TrayApp::start() {
  if (options_.showPanel) {
    panel_->show();
  }
  lookForTray();
  // The timer starts only when the first check settled nothing; that check may already have chosen
  // the tray, or the window when `trayWait` is 0.
  if (!icon_ && !usesWindow_) trayPoll_.start(1000);
}

void TrayApp::lookForTray() {
  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    trayPoll_.stop();
    return useTray();
  }
  // Post-increment counts the check made by start() as poll 0. With trayWait 30, the 31st check
  // (about 30 s later) falls back to the window; with 0, the first check does.
  if (trayPolls_++ >= options_.trayWait) {
    trayPoll_.stop();
    useWindow();
  }
}

void TrayApp::useTray() {
  menu_ = std::make_unique<QMenu>();
  menu_->addAction(QStringLiteral("Open Tolly Mac"), this, [this] {
    panel_->show();
    panel_->raise();
    panel_->activateWindow();
  });
  menu_->addSeparator();
  menu_->addAction(QStringLiteral("Quit Tolly Mac"), this, &TrayApp::quit);
  icon_ = std::make_unique<QSystemTrayIcon>();
  icon_->setContextMenu(menu_.get());
  connect(icon_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger) togglePanel();
  });
  // Sets the glance's picture and tooltip before show(), so the icon never appears blank.
  update();
  icon_->show();
}

void TrayApp::useWindow() {
  usesWindow_ = true;
  panel_->setNotice(QString::fromLatin1(kNoTrayNotice));
  panel_->show();
  panel_->raise();
}

void TrayApp::togglePanel() {
  if (panel_->isVisible()) return panel_->hide();
  // Beside the icon when the host says where it is, else at the pointer.
  QRect around = icon_ ? icon_->geometry() : QRect();
  QPoint at = around.isValid() ? around.bottomLeft() : QCursor::pos();
  if (QScreen* screen = QGuiApplication::screenAt(at)) {
    const QRect room = screen->availableGeometry();
    // Keeps the panel's right edge on screen: with room 0..1919 and width 320, an anchor at x 1900
    // moves to 1599.
    at.setX(std::clamp(at.x(), room.left(), room.right() - panel_->width()));
    // A panel that would run past the bottom goes above the icon's top, or above the pointer when
    // the icon's geometry is unknown.
    if (at.y() + panel_->height() > room.bottom()) at.setY((around.isValid() ? around.top() : at.y()) - panel_->height());
    // Moving it up must not push it past the screen's top.
    at.setY(std::max(at.y(), room.top()));
  }
  panel_->move(at);
  panel_->show();
  panel_->raise();
  panel_->activateWindow();
}

void TrayApp::update() {
  const auto& code = model_.pairingCode();
  if (icon_) {
    icon_->setIcon(trayIcon(model_.glance()));
    icon_->setToolTip(toolTip(model_.glance(), code ? std::optional(code->code) : std::nullopt));
    // A code opened by a phone must reach the person at the computer even
    // with the panel closed.
    if (code && code->code != codeShown_ && !panel_->isVisible()) {
      icon_->showMessage(QStringLiteral("Pairing code"),
                         QStringLiteral("Type %1 in Tolly on your phone.").arg(QString::fromStdString(code->code)),
                         QSystemTrayIcon::Information, 10000);
    }
  }
  // Recorded even without an icon or with the panel open, so a code already seen is not announced
  // later. When no code is open it becomes empty, so a new code is announced again.
  codeShown_ = code ? code->code : std::string();
  // Runs at most once, for the first snapshot, as soon as the model lists any camera.
  if (options_.watchFirstCamera && !watchedFirst_ && !model_.snapshots().empty()) {
    watchedFirst_ = true;
    const auto& first = model_.snapshots().front();
    panel_->liveWindows().open(first.cameraID, first.name);
  }
}

QString TrayApp::toolTip(const Glance& glance, const std::optional<std::string>& pairingCode) {
  QString tip = QStringLiteral("Tolly Mac: ") + QString::fromStdString(glance.text());
  if (pairingCode) tip += QStringLiteral("\nPairing code: ") + QString::fromStdString(*pairingCode);
  return plainToolTip(tip);
}

void TrayApp::quit() {
  // Later requests from the menu, the panel, the close event or a signal do nothing.
  if (quitting_) return;
  quitting_ = true;
  Q_EMIT quitting();
  panel_->hide();
  panel_->liveWindows().closeAll();
  if (icon_) icon_->hide();
  // The model stops asynchronously; its callback ends the Qt event loop.
  model_.quit([] { QCoreApplication::quit(); });
}

bool TrayApp::eventFilter(QObject* watched, QEvent* event) {
  // The window stands in for the tray: closing it is quitting.
  if (watched == panel_.get() && event->type() == QEvent::Close && usesWindow_) quit();
  // The event is passed on, not consumed, so the window still closes.
  return QObject::eventFilter(watched, event);
}

}  // namespace tolly
