/*
 * Shows one camera live in a Qt window. It asks locate where to read, then opens a CameraSession
 * whose video goes to the view and whose audio goes to the shared AudioOutput. A timer rebuilds
 * the status lines from the session's snapshot through LiveStatus. When the connection falls it
 * asks locate again, and swaps sessions if the endpoint changed. A file-level pointer marks the
 * one window playing sound, and showing or activating a window takes it over. end() runs once,
 * handing the session to retire when given, else stopping it.
 */
#include "app/live/LiveWindow.h"

#include "app/live/PlainText.h"
#include "app/live/VideoSurfaceView.h"
#include "core/audio/AudioOutput.h"
#include "core/media/CameraSession.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QStyle>
#include <QVBoxLayout>

namespace tolly {
namespace {

const QString kWarning = QStringLiteral("color: #e07000;");

// The window whose camera the sound output plays, if any. Qt thread only.
LiveWindow* speaking = nullptr;

// Empty text hides the label, so lines LiveStatus leaves empty take no space.
void setLine(QLabel* label, const std::string& text) {
  label->setText(QString::fromStdString(text));
  label->setVisible(!text.empty());
}

}  // namespace

LiveWindow::LiveWindow(Setup setup)
    : camera_(setup.camera),
      clock_(std::move(setup.clock)),
      sound_(setup.sound),
      retire_(std::move(setup.retire)),
      locate_(setup.locate),
      view_(new VideoSurfaceView),
      state_(plainLabel()),
      picture_(plainLabel()),
      soundLine_(plainLabel()),
      mute_(new QPushButton),
      volume_(new QSlider(Qt::Horizontal)) {
  setWindowTitle(plainWindowTitle(QString::fromStdString(setup.name)));
  setObjectName(QStringLiteral("live"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 10);
  layout->setSpacing(8);
  layout->addWidget(view_, 1);

  auto* bottom = new QHBoxLayout;
  bottom->setContentsMargins(12, 0, 12, 0);
  bottom->setSpacing(10);
  auto* lines = new QVBoxLayout;
  lines->setSpacing(2);
  state_->setObjectName(QStringLiteral("state"));
  QFont bold = state_->font();
  bold.setBold(true);
  state_->setFont(bold);
  state_->setWordWrap(true);
  // The warning lines start hidden and appear only once refresh gives them text.
  for (QLabel* line : {picture_, soundLine_}) {
    line->setStyleSheet(kWarning);
    line->setWordWrap(true);
    line->hide();
  }
  picture_->setObjectName(QStringLiteral("picture"));
  soundLine_->setObjectName(QStringLiteral("sound"));
  lines->addWidget(state_);
  lines->addWidget(picture_);
  lines->addWidget(soundLine_);
  bottom->addLayout(lines, 1);

  mute_->setObjectName(QStringLiteral("mute"));
  volume_->setObjectName(QStringLiteral("volume"));
  volume_->setRange(0, 100);
  volume_->setValue(100);
  volume_->setFixedWidth(120);
  volume_->setToolTip(QStringLiteral("Volume"));
  bottom->addWidget(mute_, 0, Qt::AlignTop);
  bottom->addWidget(volume_, 0, Qt::AlignTop);
  layout->addLayout(bottom);
  resize(640, 440);

  // Without a sound output there is nothing to mute or adjust, so these controls stay hidden.
  if (!sound_) {
    mute_->hide();
    volume_->hide();
  }
  // Gives the button its first text and icon; applySound does nothing yet, since this window is
  // not speaking.
  setMuted(false);
  connect(mute_, &QPushButton::clicked, this, [this] { setMuted(!muted_); });
  connect(volume_, &QSlider::valueChanged, this, [this] { applySound(); });
  connect(&timer_, &QTimer::timeout, this, &LiveWindow::refresh);
  // A zero or negative interval leaves the timer off; the lines then change only when begin or
  // refresh runs.
  if (setup.refreshMilliseconds > 0) timer_.start(setup.refreshMilliseconds);

  // The callback holds only a weak reference to alive_, so an answer arriving after the window is
  // destroyed finds it expired and is dropped.
  std::weak_ptr<int> alive = alive_;
  setup.locate([this, alive](Where where) {
    if (alive.lock()) begin(std::move(where));
  });
  // Draws the lines once before any answer or timer tick.
  refresh();
}

LiveWindow::~LiveWindow() { end(); }

void LiveWindow::begin(Where where) {
  resolving_ = false;
  // A string answer is why the camera cannot be opened; it is shown, and no session is made.
  if (auto* why = std::get_if<std::string>(&where)) {
    unavailable_ = *why;
  } else if (!ended_ && clock_) {
    endpoint_ = std::get<CameraEndpoint>(where);
    // Reset so the new session's first fall asks locate again.
    wasDown_ = false;
    session_ = std::make_shared<CameraSession>(camera_, std::get<CameraEndpoint>(std::move(where)), clock_, true);
    // The view's sink and the shared output both outlive the session's
    // threads, however late its stop ends.
    session_->onVideo = view_->sink();
    if (sound_) {
      AudioOutput* sound = sound_;
      // Copies of the pointer and id, not this, go into the callback that runs on the session's
      // threads.
      const UUID camera = camera_;
      session_->onAudio = [sound, camera](const AudioChunk& chunk) { sound->submit(chunk, camera); };
    }
    session_->start();
  }
  refresh();
}

void LiveWindow::refresh() {
  LiveStatus::Inputs in;
  in.resolving = resolving_;
  in.unavailable = unavailable_;
  if (session_) {
    const CameraSnapshot snapshot = session_->snapshot();
    in.connection = snapshot.state;
    in.cameraSound = snapshot.audio;
    relocateIfDown(snapshot.state);
    // A connection that ended takes its picture with it: a frozen image
    // must not pass for the room as it is now.
    const bool ended = snapshot.state.kind == ConnectionState::Kind::retrying ||
                       snapshot.state.kind == ConnectionState::Kind::needsLogin;
    // Compared with the count at the last clear, so the view is cleared once per fall, not on
    // every tick while down.
    if (ended && view_->paintedFrames() > paintedAtClear_) {
      view_->clear();
      paintedAtClear_ = view_->paintedFrames();
    }
    in.pictureSinceConnect = view_->paintedFrames() > paintedAtClear_;
    if (snapshot.lastFrameAt) in.pictureAge = clock_->now() - *snapshot.lastFrameAt;
  }
  if (sound_) {
    const OutputHealth health = sound_->currentHealth();
    if (health.kind == OutputHealth::Kind::failed || health.kind == OutputHealth::Kind::interrupted) {
      in.speakerFailure = health.message;
    }
  }
  // Controls are updated only when a speaker failure starts or ends.
  if (speakerFailed_ != in.speakerFailure.has_value()) {
    speakerFailed_ = in.speakerFailure.has_value();
    updateControls();
  }
  status_ = LiveStatus::of(in);
  setLine(state_, status_.state);
  setLine(picture_, status_.picture);
  setLine(soundLine_, status_.sound);
  // The black area says why it is black.
  view_->setPlaceholder(QString::fromStdString(status_.picture.empty() ? status_.state : status_.picture));
}

void LiveWindow::setMuted(bool muted) {
  muted_ = muted;
  mute_->setText(muted ? QStringLiteral("Unmute") : QStringLiteral("Mute"));
  mute_->setIcon(style()->standardIcon(muted ? QStyle::SP_MediaVolumeMuted : QStyle::SP_MediaVolume));
  updateControls();
  applySound();
}

void LiveWindow::updateControls() {
  // Controls of a sound that cannot play would only pretend to work.
  mute_->setEnabled(!speakerFailed_);
  // The volume also greys out while muted.
  volume_->setEnabled(!speakerFailed_ && !muted_);
}

void LiveWindow::setVolume(int percent) { volume_->setValue(percent); }

void LiveWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Showing a window moves the sound to it.
  speak();
}

bool LiveWindow::event(QEvent* event) {
  if (event->type() == QEvent::WindowActivate) speak();
  return QWidget::event(event);
}

void LiveWindow::closeEvent(QCloseEvent* event) {
  end();
  QWidget::closeEvent(event);
}

bool LiveWindow::hasSound() const { return sound_ && speaking == this; }

void LiveWindow::speak() {
  // After end() the window never takes the sound back.
  if (!sound_ || ended_ || speaking == this) return;
  speaking = this;
  sound_->setSource(camera_);
  applySound();
}

void LiveWindow::applySound() {
  if (!sound_ || speaking != this) return;
  // The slider's 0 to 100 maps to 0.0 to 1.0: 50 gives 0.5.
  sound_->setVolume(float(volume_->value()) / 100.0f);
  sound_->setSpeakerOpen(!muted_);
}

void LiveWindow::releaseSound() {
  // Only the speaking window can release; afterwards no window plays until one is shown or
  // activated.
  if (!sound_ || speaking != this) return;
  speaking = nullptr;
  sound_->setSpeakerOpen(false);
  sound_->setSource(std::nullopt);
}

void LiveWindow::relocateIfDown(const ConnectionState& state) {
  const bool down = state.kind == ConnectionState::Kind::retrying || state.kind == ConnectionState::Kind::needsLogin;
  // Once per fall: a session that keeps failing asks again at each new try.
  if (down && !wasDown_ && !relocating_ && !ended_) {
    relocating_ = true;
    std::weak_ptr<int> alive = alive_;
    locate_([this, alive](Where where) {
      if (alive.lock()) relocated(std::move(where));
    });
  }
  // Tracking the state each tick lets a session that recovered and falls again trigger a new
  // lookup.
  wasDown_ = down;
}

void LiveWindow::relocated(Where where) {
  relocating_ = false;
  const auto* endpoint = std::get_if<CameraEndpoint>(&where);
  // The same endpoint keeps the current session, which retries on its own; a string answer is
  // ignored here, unlike in begin.
  if (ended_ || !endpoint || *endpoint == endpoint_) return;
  // Read elsewhere now (the relay went away, or came back): a new session.
  if (std::shared_ptr<CameraSession> old = std::move(session_)) {
    if (retire_) {
      retire_(std::move(old));
    } else {
      old->stop();
    }
  }
  // Old frames must not show under the new session, and resetting paintedAtClear_ makes
  // pictureSinceConnect count only new frames.
  view_->clear();
  paintedAtClear_ = view_->paintedFrames();
  begin(std::move(where));
}

void LiveWindow::end() {
  // Reached from both closeEvent and the destructor; the flag makes the second call do nothing.
  if (ended_) return;
  ended_ = true;
  timer_.stop();
  // Released before the session goes, so the output stops playing this camera.
  releaseSound();
  view_->clear();
  std::shared_ptr<CameraSession> session = std::move(session_);
  if (!session) return;
  if (retire_) {
    retire_(std::move(session));
  } else {
    session->stop();
  }
}

}  // namespace tolly
