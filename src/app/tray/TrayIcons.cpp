/*
 * Maps a Glance to its compiled-in SVG icon and to the panel header's colour.
 */
#include "app/tray/TrayIcons.h"

namespace tolly {

QIcon trayIcon(const Glance& glance) {
  return QIcon(QStringLiteral(":/icons/%1.svg").arg(QString::fromLatin1(glance.iconName())));
}

QString glanceColor(const Glance& glance) {
  switch (glance.kind) {
    case Glance::Kind::allWatched: return QStringLiteral("#2e9d4a");
    case Glance::Kind::problem: return QStringLiteral("#e07000");
    case Glance::Kind::failed: return QStringLiteral("#d32f2f");
    case Glance::Kind::crying: return QStringLiteral("#c2185b");
    case Glance::Kind::starting:
    // These kinds fall through to the palette's neutral mid colour.
    case Glance::Kind::noCameras: break;
  }
  return QStringLiteral("palette(mid)");
}

}  // namespace tolly
