/*
 * Builds the panel's widgets once and refreshes them from AppModel on each changed signal. Plain
 * labels and switches are simply reset. The cameras, pairing and devices sections are torn down
 * and rebuilt only when a string fingerprint of their content differs from the last one shown.
 * Buttons call model actions, and after each refresh the panel's height is refitted to its wrapped
 * text. readOut walks the same layouts to list the visible text for tests.
 */
#include "app/tray/TrayPanel.h"

#include "app/live/LiveWindow.h"
#include "app/live/PlainText.h"
#include "app/tray/LiveWindows.h"
#include "app/tray/AddCameraDialog.h"
#include "app/tray/AppModel.h"
#include "app/tray/CameraRowText.h"
#include "app/tray/TrayIcons.h"

#include <QCheckBox>
#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace tolly {
namespace {

// Passed to isHealthy with the model's now. It picks a camera row's green or orange dot and is
// part of the cameras fingerprint.
constexpr int kHealthyWindow = 30;
const QString kSecondary = QStringLiteral("color: palette(mid);");
const QString kOrange = QStringLiteral("color: #e07000;");

QString text(const std::string& s) { return QString::fromStdString(s); }

// A secondary line: 85% of the default font size, styled by `style`, wrapped to the panel's width.
QLabel* caption(const QString& s, const QString& style) {
  auto* label = plainLabel(s);
  QFont font = label->font();
  font.setPointSizeF(font.pointSizeF() * 0.85);
  label->setFont(font);
  label->setStyleSheet(style);
  label->setWordWrap(true);
  return label;
}

// A flat button drawn in the palette's link colour, with no border or padding, at the caption
// size.
QPushButton* link(const QString& s) {
  auto* button = new QPushButton(s);
  button->setFlat(true);
  button->setCursor(Qt::PointingHandCursor);
  button->setStyleSheet(QStringLiteral("QPushButton { color: palette(link); border: none; padding: 0; }"));
  QFont font = button->font();
  font.setPointSizeF(font.pointSizeF() * 0.85);
  button->setFont(font);
  return button;
}

// A section: its title upper-cased, small and grey, then its content.
QVBoxLayout* section(QVBoxLayout* parent, const QString& title) {
  auto* box = new QVBoxLayout;
  box->setSpacing(6);
  auto* heading = plainLabel(title.toUpper());
  QFont font = heading->font();
  font.setPointSizeF(font.pointSizeF() * 0.75);
  heading->setFont(font);
  heading->setStyleSheet(kSecondary);
  box->addWidget(heading);
  auto* content = new QVBoxLayout;
  content->setSpacing(6);
  box->addLayout(content);
  parent->addLayout(box);
  return content;
}

// Empties a layout recursively. Widgets go through deleteLater, so a button whose click led to
// this rebuild is not destroyed while its signal still runs.
void clear(QLayout* layout) {
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* w = item->widget()) w->deleteLater();
    // A nested layout is its own layout item, so deleting it frees the item too; the continue
    // avoids deleting it twice.
    if (QLayout* inner = item->layout()) {
      clear(inner);
      delete inner;
      continue;
    }
    delete item;
  }
}

// Collects text in layout order. It skips hidden widgets and empty labels, and descends into
// nested layouts and into widgets' own layouts.
void readOut(const QLayout* layout, QStringList& out) {
  for (int i = 0; i < layout->count(); ++i) {
    QLayoutItem* item = layout->itemAt(i);
    if (const QLayout* inner = item->layout()) {
      readOut(inner, out);
      continue;
    }
    QWidget* w = item->widget();
    if (!w || w->isHidden()) continue;
    if (auto* label = qobject_cast<QLabel*>(w); label && !label->text().isEmpty()) out << label->text();
    // Check boxes are buttons too, so both switches' texts are included.
    if (auto* button = qobject_cast<QAbstractButton*>(w)) out << button->text();
    if (w->layout()) readOut(w->layout(), out);
  }
}

}  // namespace

TrayPanel::TrayPanel(AppModel& model, std::function<AudioOutput*()> sound, QWidget* parent)
    : QWidget(parent),
      model_(model),
      live_(std::make_unique<LiveWindows>(model, std::move(sound))),
      addCamera_(new AddCameraDialog(model, this)),
      notice_(plainLabel()),
      icon_(new QLabel),
      glance_(plainLabel()),
      lastNight_(new QPushButton),
      push_(nullptr),
      channels_(nullptr),
      port_(nullptr),
      relay_(nullptr),
      talking_(new QCheckBox(QStringLiteral("Alert when they talk"))),
      startAtLogin_(new QCheckBox(QStringLiteral("Start at login"))),
      note_(nullptr),
      message_(nullptr) {
  addCamera_->setWindowFlag(Qt::Window);  // Its own window, not inside the panel.
  setObjectName(QStringLiteral("panel"));
  setWindowTitle(QStringLiteral("Tolly Mac"));
  // The fixed width is what fitHeight passes to heightForWidth.
  setFixedWidth(320);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(14, 14, 14, 14);
  layout->setSpacing(12);

  notice_->setWordWrap(true);
  notice_->setStyleSheet(kOrange);
  notice_->hide();
  layout->addWidget(notice_);

  auto* header = new QHBoxLayout;
  header->setSpacing(8);
  header->setAlignment(Qt::AlignTop);
  icon_->setFixedSize(28, 28);
  glance_->setObjectName(QStringLiteral("glance"));
  glance_->setWordWrap(true);
  QFont headline = glance_->font();
  headline.setBold(true);
  glance_->setFont(headline);
  header->addWidget(icon_, 0, Qt::AlignTop);
  header->addWidget(glance_, 1);
  layout->addLayout(header);
  // Flat, like a line of text, but it opens the nights in the browser.
  lastNight_->setObjectName(QStringLiteral("lastNight"));
  lastNight_->setFlat(true);
  lastNight_->setCursor(Qt::PointingHandCursor);
  lastNight_->setStyleSheet(QStringLiteral("text-align: left; padding: 0;"));
  lastNight_->setToolTip(QStringLiteral("Open the nights in the browser"));
  lastNight_->hide();
  layout->addWidget(lastNight_);
  connect(lastNight_, &QPushButton::clicked, &model_, &AppModel::openNights);

  cameras_ = section(layout, QStringLiteral("Cameras"));
  pairing_ = section(layout, QStringLiteral("Pair a phone"));
  devices_ = section(layout, QStringLiteral("Paired devices"));

  auto* divider = new QFrame;
  divider->setFrameShape(QFrame::HLine);
  divider->setFrameShadow(QFrame::Sunken);
  layout->addWidget(divider);

  // Created empty; update() fills each status line and shows it only when it has text.
  push_ = caption({}, kSecondary);
  channels_ = caption({}, kSecondary);
  port_ = caption({}, kSecondary);
  relay_ = caption({}, kSecondary);
  layout->addWidget(push_);
  layout->addWidget(channels_);
  layout->addWidget(port_);
  layout->addWidget(relay_);
  talking_->setToolTip(QStringLiteral("Also alert when your child talks or calls out, not only when they cry."));
  layout->addWidget(talking_);
  layout->addWidget(startAtLogin_);
  note_ = caption({}, kSecondary);
  message_ = caption({}, kOrange);
  layout->addWidget(note_);
  layout->addWidget(message_);

  auto* quitRow = new QHBoxLayout;
  quitRow->addStretch();
  auto* quit = new QPushButton(QStringLiteral("Quit Tolly Mac"));
  quit->setObjectName(QStringLiteral("quit"));
  quitRow->addWidget(quit);
  layout->addLayout(quitRow);

  connect(talking_, &QCheckBox::toggled, &model_, &AppModel::setAlertForTalking);
  connect(startAtLogin_, &QCheckBox::toggled, &model_, &AppModel::setStartAtLogin);
  connect(quit, &QPushButton::clicked, this, &TrayPanel::quitRequested);
  connect(&model_, &AppModel::changed, this, &TrayPanel::update);
  // Fills the panel from the model before its first show.
  update();
}

TrayPanel::~TrayPanel() = default;

void TrayPanel::setNotice(const QString& s) {
  notice_->setText(s);
  notice_->setVisible(!s.isEmpty());
}

void TrayPanel::update() {
  const Glance& glance = model_.glance();
  icon_->setPixmap(trayIcon(glance).pixmap(28, 28));
  glance_->setText(text(glance.text()));
  glance_->setStyleSheet(QStringLiteral("color: %1;").arg(glanceColor(glance)));
  lastNight_->setText(text(model_.lastNight()));
  lastNight_->setVisible(!model_.lastNight().empty());
  rebuildCameras();
  rebuildPairing();
  rebuildDevices();

  push_->setText(text(model_.pushStatus()));
  // Orange unless push is configured and delivery has no trouble.
  push_->setStyleSheet(model_.pushConfigured() && !model_.deliveryTrouble() ? kSecondary : kOrange);
  push_->setVisible(!model_.pushStatus().empty());
  QStringList channels;
  for (const auto& line : model_.alertChannels()) channels << text(line);
  channels_->setText(channels.join(QLatin1Char('\n')));
  channels_->setVisible(!channels.isEmpty());
  port_->setText(QStringLiteral("Port %1").arg(model_.port()));
  // Port 0 means no port is known yet, so the line stays hidden.
  port_->setVisible(model_.port() != 0);
  relay_->setText(text(model_.relayLine()));
  relay_->setStyleSheet(model_.relayOK() ? kSecondary : kOrange);
  relay_->setVisible(!model_.relayLine().empty());
  {
    // Blocks toggled while the boxes take the model's values, so they do not call the model's
    // setters back.
    const QSignalBlocker a(talking_), b(startAtLogin_);
    talking_->setChecked(model_.alertForTalking());
    startAtLogin_->setChecked(model_.startAtLogin());
  }
  startAtLogin_->setEnabled(model_.canUseStartAtLogin());
  note_->setText(text(model_.startAtLoginNote().value_or("")));
  note_->setVisible(model_.startAtLoginNote().has_value());
  message_->setText(text(model_.lastMessage().value_or("")));
  message_->setVisible(model_.lastMessage().has_value());
  fitHeight();
  // Rows just rebuilt are shown by their layout a moment later: fit again then.
  QTimer::singleShot(0, this, &TrayPanel::fitHeight);
}

void TrayPanel::fitHeight() {
  // Tall enough for every wrapped line at the panel's width: a plain size
  // hint would squeeze wrapped labels over their neighbours.
  layout()->activate();
  // With word-wrapped labels, heightForWidth(320) counts every wrapped line.
  setFixedHeight(hasHeightForWidth() ? heightForWidth(width()) : sizeHint().height());
}

void TrayPanel::rebuildCameras() {
  const double now = model_.now();
  std::string shown;
  for (const auto& s : model_.snapshots()) {
    // Joins each camera's id, name, detail text and health flag. A changed detail line or a dot
    // turning orange changes the fingerprint and forces a rebuild.
    shown += s.cameraID.string() + s.name + cameraRowDetail(s, now) + (s.isHealthy(now, kHealthyWindow) ? "1" : "0");
  }
  // Without cameras the fingerprint is empty, like the initial value. The count check makes the
  // first call still build the placeholder and the Add button.
  if (shown == camerasShown_ && cameras_->count() > 0) return;
  camerasShown_ = shown;
  clear(cameras_);
  if (model_.snapshots().empty()) {
    // The Add Camera button below is still added after this placeholder.
    cameras_->addWidget(caption(QStringLiteral("Add a camera here or from the Tolly app."), kSecondary));
  }
  for (const auto& s : model_.snapshots()) {
    auto* row = new QHBoxLayout;
    auto* dot = plainLabel(QStringLiteral("\u25CF"));
    dot->setStyleSheet(QStringLiteral("color: %1;").arg(s.isHealthy(now, kHealthyWindow) ? "#2e9d4a" : "#e07000"));
    dot->setObjectName(QStringLiteral("dot"));
    row->addWidget(dot, 0, Qt::AlignTop);
    auto* lines = new QVBoxLayout;
    lines->setSpacing(0);
    lines->addWidget(plainLabel(text(s.name)));
    lines->addWidget(caption(text(cameraRowDetail(s, now)), kSecondary));
    row->addLayout(lines, 1);
    // The id travels as text to askRename, which parses it back.
    const QString id = text(s.cameraID.string());
    const QString name = text(s.name);
    auto* watch = link(QStringLiteral("Watch"));
    watch->setToolTip(QStringLiteral("Live picture and sound"));
    // Copied into the lambdas so they never refer to a snapshot in the model's list after it
    // changes.
    const UUID watched = s.cameraID;
    const std::string watchedName = s.name;
    connect(watch, &QPushButton::clicked, this, [this, watched, watchedName] { live_->open(watched, watchedName); });
    auto* rename = link(QStringLiteral("Rename"));
    connect(rename, &QPushButton::clicked, this, [this, id, name] { askRename(id, name); });
    auto* remove = link(QStringLiteral("Remove"));
    const UUID cameraID = s.cameraID;
    // With the model as context, the connection is dropped if the model is destroyed first.
    connect(remove, &QPushButton::clicked, &model_, [this, cameraID] { model_.removeCamera(cameraID); });
    row->addWidget(watch, 0, Qt::AlignTop);
    row->addWidget(rename, 0, Qt::AlignTop);
    row->addWidget(remove, 0, Qt::AlignTop);
    cameras_->addLayout(row);
  }
  auto* add = new QPushButton(QStringLiteral("Add Camera..."));
  add->setObjectName(QStringLiteral("addCamera"));
  connect(add, &QPushButton::clicked, addCamera_, &AddCameraDialog::open);
  auto* addRow = new QHBoxLayout;
  addRow->addWidget(add);
  addRow->addStretch();
  cameras_->addLayout(addRow);
}

void TrayPanel::rebuildPairing() {
  const auto& code = model_.pairingCode();
  // The seconds left are part of the fingerprint, so the section is rebuilt as the countdown
  // changes and the caption stays current.
  const std::string shown = code ? code->code + "/" + std::to_string(code->secondsLeft) : "";
  // No code gives an empty fingerprint, equal to the initial value; the count check lets the first
  // call still build the Show button.
  if (shown == pairingShown_ && pairing_->count() > 0) return;
  pairingShown_ = shown;
  clear(pairing_);
  if (!code) {
    auto* show = new QPushButton(QStringLiteral("Show Pairing Code"));
    connect(show, &QPushButton::clicked, &model_, &AppModel::startPairing);
    auto* row = new QHBoxLayout;
    row->addWidget(show);
    row->addStretch();
    pairing_->addLayout(row);
    return;
  }
  auto* digits = plainLabel(text(code->code));
  digits->setObjectName(QStringLiteral("pairingCode"));
  // The system's fixed-width font at 30 pt, so every character of the code takes the same width.
  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  mono.setPointSize(30);
  mono.setWeight(QFont::DemiBold);
  digits->setFont(mono);
  digits->setTextInteractionFlags(Qt::TextSelectableByMouse);
  pairing_->addWidget(digits);
  pairing_->addWidget(caption(QStringLiteral("Type this code in Tolly on your phone. %1 s left.").arg(code->secondsLeft),
                              QString()));
  auto* cancel = new QPushButton(QStringLiteral("Cancel"));
  connect(cancel, &QPushButton::clicked, &model_, &AppModel::cancelPairing);
  auto* row = new QHBoxLayout;
  row->addWidget(cancel);
  row->addStretch();
  pairing_->addLayout(row);
}

void TrayPanel::rebuildDevices() {
  // The prefix keeps the fingerprint from ever being empty, so the first call always builds the
  // section, even the "None yet." line.
  std::string shown = "devices:";
  for (const auto& d : model_.devices()) shown += d.id.string() + d.name + (d.apnsToken ? "1" : "0");
  if (shown == devicesShown_) return;
  devicesShown_ = shown;
  clear(devices_);
  if (model_.devices().empty()) {
    devices_->addWidget(caption(QStringLiteral("None yet."), kSecondary));
    return;
  }
  for (const auto& d : model_.devices()) {
    auto* row = new QHBoxLayout;
    row->addWidget(plainLabel(text(d.name)));
    // A device without an APNs token is marked as getting no push alerts.
    if (!d.apnsToken) row->addWidget(caption(QStringLiteral("no push"), kSecondary));
    row->addStretch();
    auto* remove = link(QStringLiteral("Remove"));
    const UUID id = d.id;
    connect(remove, &QPushButton::clicked, &model_, [this, id] { model_.removeDevice(id); });
    row->addWidget(remove);
    devices_->addLayout(row);
  }
}

void TrayPanel::askRename(const QString& id, const QString& name) {
  bool ok = false;
  const QString next =
      QInputDialog::getText(this, QStringLiteral("Rename Camera"), QStringLiteral("Name"), QLineEdit::Normal, name, &ok);
  // A cancelled dialog changes nothing.
  if (!ok) return;
  const auto cameraID = UUID::parse(id.toStdString());
  // An id that does not parse back to a UUID is dropped without renaming.
  if (!cameraID) return;
  QPointer<TrayPanel> self(this);
  model_.renameCamera(*cameraID, next.toStdString(), [self](std::optional<std::string>) {});
}

QStringList TrayPanel::readOut() const {
  QStringList out;
  // Starts from the panel's top layout, so the notice comes first and Quit last.
  tolly::readOut(layout(), out);
  return out;
}

}  // namespace tolly
