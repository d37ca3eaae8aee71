// What showing a camera's picture costs the Qt thread: one paint of the live
// view (the NV12 -> RGB conversion scaled to the letter-box, and the draw) for
// 1080p and 360p pictures at a few window sizes, as CPU milliseconds per
// picture; and what handing a frame to the view costs a decoder thread.
//
//   live-paint-bench [--frames N]
//
// Runs on Qt's offscreen platform; two alternating pictures, so every paint
// converts.

#include "app/live/VideoSurfaceView.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace {

double cpuSeconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A picture with some detail, so the scaler does real work.
tolly::VideoFrame picture(int width, int height, int seed) {
  AVFrame* f = av_frame_alloc();
  f->format = AV_PIX_FMT_NV12;
  f->width = width;
  f->height = height;
  if (av_frame_get_buffer(f, 0) < 0) std::abort();
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) f->data[0][y * f->linesize[0] + x] = std::uint8_t((x + y + seed) & 0xff);
  }
  for (int y = 0; y < height / 2; ++y) {
    for (int x = 0; x < width; ++x) f->data[1][y * f->linesize[1] + x] = std::uint8_t((x * 3 + seed) & 0xff);
  }
  return tolly::VideoFrame{tolly::sharePixels(f), {}, width, height};
}

}  // namespace

int main(int argc, char** argv) {
  int frames = 300;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--frames") == 0 && i + 1 < argc) frames = std::max(1, std::atoi(argv[++i]));
  }
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);

  std::printf("%-10s %-10s %14s\n", "picture", "window", "ms CPU/paint");
  const struct {
    int width, height;
  } kPictures[] = {{1920, 1080}, {640, 360}};
  const struct {
    int width, height;
  } kWindows[] = {{640, 400}, {1280, 760}, {1920, 1100}};
  for (const auto& p : kPictures) {
    const tolly::VideoFrame a = picture(p.width, p.height, 0), b = picture(p.width, p.height, 7);
    for (const auto& w : kWindows) {
      tolly::VideoSurfaceView view;
      view.resize(w.width, w.height);
      view.show();
      QCoreApplication::processEvents();
      // One paint to build the scaler and the image first.
      view.display(a);
      QCoreApplication::processEvents();
      view.repaint();
      const double start = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
      for (int n = 0; n < frames; ++n) {
        view.display(n % 2 ? a : b);
        QCoreApplication::processEvents();
        view.repaint();
      }
      const double perPaint = (cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - start) / frames * 1000;
      std::printf("%4dx%-5d %4dx%-5d %14.2f\n", p.width, p.height, w.width, w.height, perPaint);
    }
  }

  // The decoder thread's side: storing the frame and, at most once per Qt
  // turn, queueing the paint. Nothing runs the Qt loop meanwhile, so this is
  // the common case under load (a paint already queued).
  tolly::VideoSurfaceView view;
  view.setPaintsWhenDetached(true);
  const tolly::VideoFrame frame = picture(64, 64, 0);
  const int calls = 1'000'000;
  double handOff = 0;
  std::thread producer([&] {
    const double start = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    for (int n = 0; n < calls; ++n) view.display(frame);
    handOff = (cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - start) / calls * 1e9;
  });
  producer.join();
  QCoreApplication::processEvents();
  std::printf("\nhand-off from a decoder thread: %.0f ns CPU per frame\n", handOff);
  return 0;
}
