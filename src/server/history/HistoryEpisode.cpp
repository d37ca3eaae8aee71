/*
 * Maps episode kinds to the names the history stores and back; an unknown kind or an unrecognised
 * stored name both fall back to cry.
 */
#include "server/history/HistoryEpisode.h"

#include "core/model/EnumNames.h"

namespace tolly {
namespace {

constexpr auto kKinds = enumNames<HistoryEpisode::Kind>({
    {HistoryEpisode::Kind::cry, "cry"},
    {HistoryEpisode::Kind::voice, "voice"},
});

}  // namespace

std::string_view kindName(HistoryEpisode::Kind kind) { return kKinds.name(kind, "cry"); }

HistoryEpisode::Kind historyKindNamed(std::string_view text) {
  return kKinds.parse(text).value_or(HistoryEpisode::Kind::cry);
}

}  // namespace tolly
