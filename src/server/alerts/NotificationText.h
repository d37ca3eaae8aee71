#pragma once

#include "server/alerts/Alert.h"

#include <string>
#include <string_view>

namespace tolly {

// What desktop notifications need besides the alert's own texts.

// `text` for a notification body: most notification services read bodies
// as markup, so "&", "<" and ">" are escaped and a camera's name or error
// shows as written (and an <img> in it is never fetched).
std::string markupEscaped(std::string_view text);

// The freedesktop sound theme's name for the alert's sound ("sound-name"
// hint): an alarm for a child, a warning for a hub that cannot watch.
const char* alertSoundName(Alert::Kind kind);

}  // namespace tolly
