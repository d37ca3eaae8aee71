/*
 * Tests for VideoSurfaceView. Each test builds NV12 frames by hand, hands them to the view through
 * display() or a sink, runs one turn of the Qt loop, and then reads the view's counters
 * (queuedPaintsRun, paintedFrames), frameSize or grabbed pixels. Together they show that frames
 * given before the loop runs collapse into one queued paint of the newest frame. They also show
 * that the view paints only when shown or allowed to paint detached, that clear() goes black and
 * drops a pending frame, and that the crop aperture is letterboxed on black. The fixture sizes
 * every view to 200x100 before each test.
 */
#include "app/live/VideoSurfaceView.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <QCoreApplication>
#include <QImage>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace tolly {
namespace {

struct Colour {
  std::uint8_t y, cb, cr;
};
// BT.601, video range.
constexpr Colour kRed{81, 90, 240};
constexpr Colour kGreen{145, 54, 34};

// Pixels cut from each edge, copied into the AVFrame crop fields. All zeros means the whole frame
// is shown.
struct Crop {
  int left = 0, top = 0, right = 0, bottom = 0;
};

// An NV12 picture filled with `fill`, its first `bandWidth` columns `band`.
VideoFrame picture(int width, int height, Colour fill, Crop crop = {}, int bandWidth = 0, Colour band = {}) {
  AVFrame* f = av_frame_alloc();
  f->format = AV_PIX_FMT_NV12;
  f->width = width;
  f->height = height;
  // Alignment 0 lets libavutil choose the line padding, so linesize can exceed width. Rows are
  // therefore reached through linesize, never through width.
  if (av_frame_get_buffer(f, 0) < 0) throw std::runtime_error("no memory for a test picture");
  for (int row = 0; row < height; ++row) {
    std::uint8_t* luma = f->data[0] + row * f->linesize[0];
    std::memset(luma, fill.y, width);
    // The band overwrites the start of a row that is already filled. A bandWidth of 0 writes
    // nothing and leaves the plain fill.
    std::memset(luma, band.y, bandWidth);
  }
  // NV12 chroma is one interleaved Cb,Cr plane at half size both ways, rounded up. A 70x66 picture
  // gets 33 rows of 35 pairs.
  for (int row = 0; row < (height + 1) / 2; ++row) {
    std::uint8_t* chroma = f->data[1] + row * f->linesize[1];
    for (int col = 0; col < (width + 1) / 2; ++col) {
      // A chroma pair covers luma columns col*2 and col*2+1, so it takes the band colour when its
      // left column lies in the band. With bandWidth 6, pairs 0 to 2 are band.
      const Colour& c = col * 2 < bandWidth ? band : fill;
      chroma[col * 2] = c.cb;
      chroma[col * 2 + 1] = c.cr;
    }
  }
  f->crop_left = crop.left;
  f->crop_top = crop.top;
  f->crop_right = crop.right;
  f->crop_bottom = crop.bottom;
  // The VideoFrame carries the full width and height. The crop exists only in the AVFrame's crop
  // fields.
  return VideoFrame{sharePixels(f), {}, width, height};
}

// Loose bounds, so that colour conversion and scaling need not give exact values.
bool isRed(QRgb p) { return qRed(p) > 200 && qGreen(p) < 60 && qBlue(p) < 60; }
bool isBlack(QRgb p) { return qRed(p) < 20 && qGreen(p) < 20 && qBlue(p) < 20; }

class VideoSurfaceViewTest : public ::testing::Test {
protected:
  VideoSurfaceViewTest() { view.resize(200, 100); }

  // One turn of the Qt loop: what was queued so far runs.
  static void turn() { QCoreApplication::processEvents(); }

  // Renders the view into an image and reads one pixel, so the check sees what a paint would draw.
  QRgb at(int x, int y) { return view.grab().toImage().pixel(x, y); }

  VideoSurfaceView view;
};

TEST_F(VideoSurfaceViewTest, TenFramesBeforeTheLoopRunsPaintOnlyTheTenth) {
  view.show();
  // Widths run from 16 to 160, so a frame size of 160x16 proves the tenth frame was the one
  // painted.
  for (int i = 1; i <= 10; ++i) view.display(picture(16 * i, 16, kRed));
  turn();
  EXPECT_EQ(view.queuedPaintsRun(), 1);
  EXPECT_EQ(view.paintedFrames(), 1);
  EXPECT_EQ(view.frameSize(), QSize(160, 16));
}

TEST_F(VideoSurfaceViewTest, PaintsOnlyWhileAttachedThenTheNewestKept) {
  view.display(picture(16, 16, kRed));
  view.display(picture(32, 16, kRed));
  turn();
  EXPECT_EQ(view.paintedFrames(), 0) << "a view in no window paints nothing";

  view.show();
  turn();
  EXPECT_EQ(view.paintedFrames(), 1);
  EXPECT_EQ(view.frameSize(), QSize(32, 16));

  view.hide();
  view.display(picture(48, 16, kRed));
  turn();
  EXPECT_EQ(view.paintedFrames(), 1) << "a hidden view paints nothing";

  // Nothing new is displayed here; allowing detached paints is enough for the next turn to paint
  // the 48-wide frame kept while hidden.
  view.setPaintsWhenDetached(true);
  turn();
  EXPECT_EQ(view.paintedFrames(), 2);
  EXPECT_EQ(view.frameSize(), QSize(48, 16));
  EXPECT_EQ(view.queuedPaintsRun(), 2) << "one queued paint per painted frame";
}

TEST_F(VideoSurfaceViewTest, ClearTurnsBlackAndALaterFramePaintsAgain) {
  view.show();
  view.display(picture(64, 64, kRed));
  turn();
  ASSERT_TRUE(isRed(at(100, 50)));

  view.clear();
  turn();
  EXPECT_TRUE(isBlack(at(100, 50)));

  // A frame still pending when clear() runs is dropped too.
  view.display(picture(64, 64, kRed));
  // clear() comes before the loop turns, so the paint queued by display() must find nothing to
  // draw.
  view.clear();
  turn();
  EXPECT_EQ(view.paintedFrames(), 1);
  EXPECT_TRUE(isBlack(at(100, 50)));

  view.display(picture(64, 64, kRed));
  turn();
  EXPECT_EQ(view.paintedFrames(), 2);
  EXPECT_TRUE(isRed(at(100, 50)));
}

TEST_F(VideoSurfaceViewTest, FramesFromAnotherThreadNeverQueueMoreThanOnePaint) {
  view.show();
  std::vector<VideoFrame> frames;
  for (int i = 1; i <= 8; ++i) frames.push_back(picture(16 * i, 16, kRed));

  // While the Qt thread is busy, a burst leaves a single queued paint.
  std::thread burst([&] {
    // Only frames 0 to 6 (16 to 112 wide) are used here, so the 128-wide frames[7] can appear only
    // when it is given last.
    for (int i = 0; i < 1000; ++i) view.display(frames[i % 7]);
  });
  // Joining before the turn means every display() happened while the loop was idle, so exactly one
  // paint may be queued.
  burst.join();
  turn();
  EXPECT_EQ(view.queuedPaintsRun(), 1);
  EXPECT_EQ(view.paintedFrames(), 1);

  // Racing the loop: every queued paint finds a frame, and the last shown
  // is the last given.
  std::atomic<bool> done = false;
  std::thread racer([&] {
    for (int i = 0; i < 5000; ++i) view.display(frames[i % 7]);
    view.display(frames[7]);
    done = true;
  });
  while (!done) turn();
  racer.join();
  turn();
  // Equal counts mean no queued paint ran without a frame to draw.
  EXPECT_EQ(view.queuedPaintsRun(), view.paintedFrames());
  EXPECT_EQ(view.frameSize(), QSize(128, 16));
}

// A sink outlives its view: frames given after the view is gone are dropped.
TEST_F(VideoSurfaceViewTest, SinkIsSafeAfterTheViewIsGone) {
  auto doomed = std::make_unique<VideoSurfaceView>();
  doomed->setPaintsWhenDetached(true);
  const VideoSurfaceView::Sink sink = doomed->sink();
  const VideoFrame frame = picture(16, 16, kRed);
  // The paint is queued while the view still exists. Letting paints run detached ensures the
  // queued paint would otherwise draw.
  sink(frame);  // Queues a paint the destruction must cancel.
  doomed.reset();
  sink(frame);
  turn();
  // A count of 1 means only `frame` still holds the pixels: neither the view's pending slot nor
  // the sink kept a copy.
  EXPECT_EQ(frame.pixels.use_count(), 1) << "the slot let go of the frame";
}

// Worked sizes: 64x64 in 200x100 scales to 100x100 at x=50. 64x32 in 100x200 scales to 100x50 at
// y=(200-50)/2=75. Both cropped cases leave a 64x64 aperture (80-16 across; 70-6 across and 66-2
// down), so they land like the square.
TEST_F(VideoSurfaceViewTest, LetterBoxesTheCleanApertureOnBlack) {
  const struct {
    const char* name;
    QSize view;
    VideoFrame frame;
    QRect picture;  // Where the red lands.
  } kCases[] = {
      {"square in wide", {200, 100}, picture(64, 64, kRed), {50, 0, 100, 100}},
      {"wide in tall", {100, 200}, picture(64, 32, kRed), {0, 75, 100, 50}},
      // A green band the crop removes: showing it would put green at the
      // picture's left edge and squeeze the square.
      {"cropped", {200, 100}, picture(80, 64, kRed, {.left = 16}, 16, kGreen), {50, 0, 100, 100}},
      {"cropped odd", {200, 100}, picture(70, 66, kRed, {.left = 6, .bottom = 2}, 6, kGreen), {50, 0, 100, 100}},
  };
  view.show();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    view.resize(c.view);
    view.display(c.frame);
    turn();
    const QImage shot = view.grab().toImage();
    ASSERT_EQ(shot.size(), c.view);
    const QRect r = c.picture;
    // Samples sit 2 pixels inside each edge, clear of any blending where the picture meets the
    // bars.
    for (const QPoint p : {r.topLeft() + QPoint(2, 2), r.center(), r.bottomRight() - QPoint(2, 2),
                           QPoint(r.left() + 2, r.center().y()), QPoint(r.right() - 2, r.center().y())}) {
      EXPECT_TRUE(isRed(shot.pixel(p))) << "inside at " << p.x() << "," << p.y() << ": " << std::hex
                                        << shot.pixel(p);
    }
    // The bars, just outside the picture where there is room for them.
    std::vector<QPoint> bars;
    if (r.left() >= 3) bars.push_back({r.left() - 3, r.center().y()});
    if (r.right() + 3 < c.view.width()) bars.push_back({r.right() + 3, r.center().y()});
    if (r.top() >= 3) bars.push_back({r.center().x(), r.top() - 3});
    if (r.bottom() + 3 < c.view.height()) bars.push_back({r.center().x(), r.bottom() + 3});
    // Each case fills the view along one axis, so bars exist on exactly two opposite sides.
    ASSERT_EQ(bars.size(), 2u);
    for (const QPoint p : bars) {
      EXPECT_TRUE(isBlack(shot.pixel(p))) << "bar at " << p.x() << "," << p.y() << ": " << std::hex << shot.pixel(p);
    }
  }
}

// Worked case "inside": 64-4-8=52 wide and 48-2-6=40 high from (4,2). Crops that leave zero or
// negative size fall back to the whole frame. A 0x0 frame gives an empty QRect.
TEST(VideoSurfaceViewCleanRect, IsTheApertureOnlyWhenItFits) {
  const struct {
    const char* name;
    int width, height;
    Crop crop;
    QRect want;
  } kCases[] = {
      {"no crop", 64, 48, {}, {0, 0, 64, 48}},
      {"inside", 64, 48, {4, 2, 8, 6}, {4, 2, 52, 40}},
      {"nothing left across", 64, 48, {32, 0, 32, 0}, {0, 0, 64, 48}},
      {"nothing left down", 64, 48, {0, 40, 0, 8}, {0, 0, 64, 48}},
      {"wider than the frame", 64, 48, {80, 0, 0, 0}, {0, 0, 64, 48}},
      {"no size", 0, 0, {}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A zeroed AVFrame with no buffers: cleanRect needs only the size and crop fields here.
    AVFrame f{};
    f.width = c.width;
    f.height = c.height;
    f.crop_left = c.crop.left;
    f.crop_top = c.crop.top;
    f.crop_right = c.crop.right;
    f.crop_bottom = c.crop.bottom;
    EXPECT_EQ(VideoSurfaceView::cleanRect(f), c.want);
  }
}

}  // namespace
}  // namespace tolly
