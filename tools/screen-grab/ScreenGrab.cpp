// Saves what an X display shows as a PNG: `tolly-screen-grab OUT.png`, with
// DISPLAY naming the display. Used by scripts/tray-screenshots.

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: tolly-screen-grab OUT.png\n", stderr);
    return 2;
  }
  qputenv("QT_QPA_PLATFORM", "xcb");
  QGuiApplication app(argc, argv);
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen || !screen->grabWindow(0).save(QString::fromLocal8Bit(argv[1]), "PNG")) {
    std::fprintf(stderr, "tolly-screen-grab: could not save %s\n", argv[1]);
    return 1;
  }
  return 0;
}
