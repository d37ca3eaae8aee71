#pragma once

#include <QString>

class QLabel;

namespace tolly {

// Camera and device names, reasons and error texts come from phones, the web
// page and cameras: whatever they hold is shown as the characters it is,
// never read as markup (an <img src="/dev/zero"> in a name would have Qt
// read that file without end). Qt thread only.

// A label that shows its text as plain text, whatever it holds.
QLabel* plainLabel(const QString& text = {});
// A tooltip that shows `text` as written: tooltips have no plain-text
// switch, so the text is escaped into rich text of its own.
QString plainToolTip(const QString& text);
// A window title that shows `text` as written: Qt reads "[*]" in a title
// as the unsaved-changes mark.
QString plainWindowTitle(const QString& text);

}  // namespace tolly
