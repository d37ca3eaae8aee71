#include "server/history/HistoryEpisode.h"

namespace tolly {

std::string_view kindName(HistoryEpisode::Kind kind) {
  return kind == HistoryEpisode::Kind::voice ? "voice" : "cry";
}

}  // namespace tolly
