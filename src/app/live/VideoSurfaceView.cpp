#include "app/live/VideoSurfaceView.h"

extern "C" {
#include <libavutil/mem.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <QHideEvent>
#include <QMetaObject>
#include <QPainter>
#include <QShowEvent>

#include <utility>

namespace tolly {
namespace {

// Rows of the converted picture start on this boundary, which swscale's
// vector code wants.
constexpr int kRowAlignment = 64;

}  // namespace

VideoSurfaceView::VideoSurfaceView(QWidget* parent) : QWidget(parent) {
  slot_->view = this;
  // Every pixel is painted by paintEvent: black bars and the picture.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setMinimumSize(32, 18);
}

VideoSurfaceView::~VideoSurfaceView() {
  std::optional<VideoFrame> dropped;  // Released after the lock.
  {
    std::lock_guard lock(slot_->mutex);
    slot_->view = nullptr;
    dropped = std::exchange(slot_->pending, std::nullopt);
  }
  sws_freeContext(scaler_);
}

void VideoSurfaceView::display(const VideoFrame& frame) { hand(*slot_, frame); }

VideoSurfaceView::Sink VideoSurfaceView::sink() const {
  return [slot = slot_](const VideoFrame& frame) { hand(*slot, frame); };
}

void VideoSurfaceView::hand(Slot& slot, const VideoFrame& frame) {
  // Declared before the lock so the replaced frame is released after it:
  // releasing returns its buffer to the decoder's pool.
  std::optional<VideoFrame> older;
  std::lock_guard lock(slot.mutex);
  if (!slot.view) return;
  older = std::exchange(slot.pending, frame);
  scheduleHopLocked(slot);
}

void VideoSurfaceView::scheduleHopLocked(Slot& slot) {
  if (!slot.view || !slot.attached || slot.hopScheduled || !slot.pending) return;
  slot.hopScheduled = true;
  // Posted under the lock, so the view cannot be destroyed between the check
  // and the post: its destructor clears `view` under this lock, and Qt drops
  // the calls still queued for a destroyed object. By name rather than as a
  // functor: the call then carries no data of ours across threads, only Qt's
  // event behind Qt's lock, which ThreadSanitizer cannot see into and would
  // take a captured pointer's hand-over for a race.
  QMetaObject::invokeMethod(slot.view, "takePending", Qt::QueuedConnection);
}

void VideoSurfaceView::takePending() {
  ++queuedPaintsRun_;
  std::optional<VideoFrame> frame;
  {
    std::lock_guard lock(slot_->mutex);
    frame = std::exchange(slot_->pending, std::nullopt);
    slot_->hopScheduled = false;
  }
  if (frame) present(std::move(*frame));
}

void VideoSurfaceView::present(VideoFrame frame) {
  frameSize_ = QSize(frame.width, frame.height);
  if (!current_ || current_->pixels != frame.pixels) {
    previous_ = std::exchange(current_, std::move(frame));
    converted_ = false;
  }
  ++paintedFrames_;
  update();
}

void VideoSurfaceView::clear() {
  std::optional<VideoFrame> dropped;
  {
    std::lock_guard lock(slot_->mutex);
    dropped = std::exchange(slot_->pending, std::nullopt);
  }
  current_.reset();
  previous_.reset();
  converted_ = false;
  update();
}

void VideoSurfaceView::setPlaceholder(const QString& text) {
  if (text == placeholder_) return;
  placeholder_ = text;
  if (!current_) update();
}

void VideoSurfaceView::setPaintsWhenDetached(bool on) {
  paintsWhenDetached_ = on;
  reevaluateAttached();
}

void VideoSurfaceView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  reevaluateAttached();
}

void VideoSurfaceView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  reevaluateAttached();
}

void VideoSurfaceView::reevaluateAttached() {
  // A minimised window stays visible to Qt and keeps taking pictures (its
  // repaints are skipped), so it shows the newest one when restored.
  const bool attached = paintsWhenDetached_ || isVisible();
  std::lock_guard lock(slot_->mutex);
  slot_->attached = attached;
  scheduleHopLocked(*slot_);
}

QRect VideoSurfaceView::cleanRect(const AVFrame& frame) {
  if (frame.width <= 0 || frame.height <= 0) return {};
  const QRect whole(0, 0, frame.width, frame.height);
  const auto w = static_cast<std::size_t>(frame.width);
  const auto h = static_cast<std::size_t>(frame.height);
  // Each term checked alone first: a garbage crop must not wrap the sum.
  if (frame.crop_left >= w || frame.crop_right >= w || frame.crop_left + frame.crop_right >= w) return whole;
  if (frame.crop_top >= h || frame.crop_bottom >= h || frame.crop_top + frame.crop_bottom >= h) return whole;
  return QRect(int(frame.crop_left), int(frame.crop_top), int(w - frame.crop_left - frame.crop_right),
               int(h - frame.crop_top - frame.crop_bottom));
}

void VideoSurfaceView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), Qt::black);
  if (!current_ || !current_->pixels) {
    if (!placeholder_.isEmpty()) {
      painter.setPen(QColor(0x9a, 0x9a, 0x9a));
      painter.drawText(rect().adjusted(16, 16, -16, -16), Qt::AlignCenter | Qt::TextWordWrap, placeholder_);
    }
    return;
  }
  const QRect clean = cleanRect(*current_->pixels);
  if (clean.isEmpty()) return;
  const QSize fit = clean.size().scaled(size(), Qt::KeepAspectRatio);
  if (fit.isEmpty()) return;
  const QRect target(QPoint((width() - fit.width()) / 2, (height() - fit.height()) / 2), fit);
  const QSize device = (QSizeF(fit) * devicePixelRatioF()).toSize();
  if (!converted_ || image_.size() != device) {
    if (!convert(device)) return;
  }
  painter.drawImage(target, image_);
}

bool VideoSurfaceView::convert(const QSize& size) {
  converted_ = false;
  const AVFrame& frame = *current_->pixels;
  if (frame.format != AV_PIX_FMT_NV12 || !frame.data[0] || !frame.data[1] || size.isEmpty()) return false;
  const QRect clean = cleanRect(frame);

  // The colour matrix and range the camera encoded with (601 limited when
  // it did not say); RGB out is always full range.
  const int colorspace = frame.colorspace;
  const int fullRange = frame.color_range == AVCOL_RANGE_JPEG ? 1 : 0;
  const ScalerKey key{clean.size(), size, colorspace, fullRange};
  if (!scaler_ || key != scalerKey_) {
    sws_freeContext(scaler_);
    scaler_ = sws_getContext(clean.width(), clean.height(), AV_PIX_FMT_NV12, size.width(), size.height(),
                             AV_PIX_FMT_RGB32, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!scaler_) return false;
    const int* coefficients = sws_getCoefficients(colorspace);
    sws_setColorspaceDetails(scaler_, coefficients, fullRange, coefficients, 1, 0, 1 << 16, 1 << 16);
    scalerKey_ = key;
  }
  if (image_.size() != size) {
    const int stride = (size.width() * 4 + kRowAlignment - 1) / kRowAlignment * kRowAlignment;
    image_ = QImage();
    pixels_ = {static_cast<std::uint8_t*>(av_malloc(std::size_t(stride) * size.height())), av_free};
    if (!pixels_) return false;
    image_ = QImage(pixels_.get(), size.width(), size.height(), stride, QImage::Format_RGB32);
  }
  image_.setDevicePixelRatio(devicePixelRatioF());

  // The clean aperture: the luma plane at full resolution, the interleaved
  // CbCr plane at half in both directions (two bytes per chroma sample).
  const std::uint8_t* source[4] = {
      frame.data[0] + std::ptrdiff_t(clean.y()) * frame.linesize[0] + clean.x(),
      frame.data[1] + std::ptrdiff_t(clean.y() / 2) * frame.linesize[1] + (clean.x() / 2) * 2, nullptr, nullptr};
  const int sourceStrides[4] = {frame.linesize[0], frame.linesize[1], 0, 0};
  std::uint8_t* destination[4] = {pixels_.get(), nullptr, nullptr, nullptr};
  const int destinationStrides[4] = {int(image_.bytesPerLine()), 0, 0, 0};
  if (sws_scale(scaler_, source, sourceStrides, 0, clean.height(), destination, destinationStrides) <= 0) return false;
  converted_ = true;
  return true;
}

}  // namespace tolly
