#pragma once

#include "app/tray/Glance.h"

#include <QIcon>
#include <QString>

namespace tolly {

// The glance's icon, from the SVGs compiled into the program.
QIcon trayIcon(const Glance& glance);
// The colour of the panel's header for the glance (a style sheet colour).
QString glanceColor(const Glance& glance);

}  // namespace tolly
