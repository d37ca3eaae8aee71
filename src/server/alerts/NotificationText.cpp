/*
 * Escapes text for markup-reading notification bodies and maps each alert kind to a sound-theme
 * name.
 */
#include "server/alerts/NotificationText.h"

namespace tolly {

// Only these three characters change; quotes pass through unchanged.
std::string markupEscaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

const char* alertSoundName(Alert::Kind kind) {
  switch (kind) {
    case Alert::Kind::cry:
    case Alert::Kind::stillCrying:
      return "alarm-clock-elapsed";
    case Alert::Kind::cameraDown:
    case Alert::Kind::classifierStalled:
      return "dialog-warning";
  }
  // Only for a kind outside the listed ones.
  return "alarm-clock-elapsed";
}

}  // namespace tolly
