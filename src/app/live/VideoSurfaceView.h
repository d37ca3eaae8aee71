#pragma once

#include "core/media/VideoFrame.h"

#include <QImage>
#include <QRect>
#include <QSize>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

struct SwsContext;

namespace tolly {

// Shows the newest decoded camera picture, letter-boxed on black.
//
// Frames may arrive from any thread at any rate (typically a camera
// session's video thread): each one replaces the unpainted one before it,
// and at most one queued paint is outstanding, so a busy Qt thread skips
// pictures instead of building a backlog. The NV12 -> RGB conversion runs
// only in paintEvent, scaled straight to the picture's on-screen size.
//
// The view paints while it is visible in a window, or always with
// paintsWhenDetached; frames that arrive otherwise are kept (the newest
// only) and painted once it is shown.
//
// display() and the function sink() returns: any thread. Everything else:
// Qt thread only.
class VideoSurfaceView : public QWidget {
  Q_OBJECT
public:
  using Sink = std::function<void(const VideoFrame&)>;

  explicit VideoSurfaceView(QWidget* parent = nullptr);
  ~VideoSurfaceView() override;

  // Stores the frame as the one to paint next (dropping an older unpainted
  // one) and queues a paint on the Qt thread when attached and none is queued.
  void display(const VideoFrame& frame);
  // display() as a function that stays safe to call after the view is gone
  // (frames are then dropped): what a producer that may outlive the view holds.
  Sink sink() const;
  // Drops the pending and shown pictures: the view turns black until the
  // next display().
  void clear();

  bool paintsWhenDetached() const { return paintsWhenDetached_; }
  void setPaintsWhenDetached(bool on);

  // Pictures taken into the view so far (each leads to one repaint).
  int paintedFrames() const { return paintedFrames_; }
  // Queued paints run so far, whether or not they found a frame: at most one
  // is queued at a time, so a burst of frames costs the Qt thread one.
  int queuedPaintsRun() const { return queuedPaintsRun_; }
  // Width and height of the last picture taken; empty before the first.
  QSize frameSize() const { return frameSize_; }
  // Shown in grey, centred, while there is no picture (e.g. why not).
  void setPlaceholder(const QString& text);
  const QString& placeholder() const { return placeholder_; }

  // The frame's clean aperture in pixels when it is non-empty and lies inside
  // the frame, else the whole frame.
  static QRect cleanRect(const AVFrame& frame);

  QSize sizeHint() const override { return {640, 360}; }

protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

private:
  // The hand-off from producers to the Qt thread, shared with sink()s so
  // they outlive the view safely.
  struct Slot {
    std::mutex mutex;  // Guards the fields below; held only to swap them.
    VideoSurfaceView* view = nullptr;  // Cleared when the view goes.
    std::optional<VideoFrame> pending;
    bool hopScheduled = false;
    bool attached = false;
  };
  static void hand(Slot& slot, const VideoFrame& frame);
  // Queues takePending() on the Qt thread unless one is queued; needs the lock.
  static void scheduleHopLocked(Slot& slot);

  void reevaluateAttached();
  // The queued paint: takes the pending frame, if any, and shows it.
  Q_SLOT void takePending();
  void present(VideoFrame frame);
  // Converts the current picture into image_ at `size` device pixels.
  bool convert(const QSize& size);

  const std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();

  // Qt thread only.
  bool paintsWhenDetached_ = false;
  std::optional<VideoFrame> current_;
  // The picture before, released at the next one: the view never keeps more
  // than two of the decoder's buffers.
  std::optional<VideoFrame> previous_;
  int paintedFrames_ = 0;
  int queuedPaintsRun_ = 0;
  QSize frameSize_;
  QString placeholder_;
  bool converted_ = false;  // image_ holds current_ at its size.
  // What the scaler was made for; it is rebuilt when any of it changes.
  struct ScalerKey {
    QSize source, output;
    int colorspace = -1;
    int fullRange = 0;
    bool operator==(const ScalerKey&) const = default;
  };
  SwsContext* scaler_ = nullptr;
  ScalerKey scalerKey_;
  std::unique_ptr<std::uint8_t, void (*)(void*)> pixels_{nullptr, nullptr};
  QImage image_;  // Over pixels_.
};

}  // namespace tolly
