/*
 * Computes one night's figures from history rows. Cry episodes are clipped to the part of the
 * night that has passed, then counted and merged so crying time counts overlaps once. The merged
 * cries plus clipped outages form the busy spans, and the gaps between them give the longest quiet
 * stretch.
 */
#include "server/history/NightSummary.h"

#include <algorithm>
#include <utility>

namespace tolly {
namespace {

using Span = std::pair<WallTime, WallTime>;

std::chrono::seconds secondsOf(WallTime::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d);
}

// The span clipped to [from, to); absent when nothing is left.
std::optional<Span> clip(WallTime start, std::optional<WallTime> end, WallTime now, WallTime from, WallTime to) {
  const WallTime a = std::max(start, from);
  // An open row runs until now, but never ends before its own start, so a start after now gives an
  // empty span and nothing.
  const WallTime b = std::min(end.value_or(std::max(now, start)), to);
  if (b <= a) return std::nullopt;
  return Span{a, b};
}

// Sorted, with overlapping and touching spans joined.
std::vector<Span> merged(std::vector<Span> spans) {
  std::sort(spans.begin(), spans.end());
  std::vector<Span> out;
  for (const Span& s : spans) {
    // Touching spans join too: [1,3) and [3,5) give [1,5), since 3 <= 3.
    if (!out.empty() && s.first <= out.back().second) {
      out.back().second = std::max(out.back().second, s.second);
    } else {
      out.push_back(s);
    }
  }
  return out;
}

}  // namespace

NightSummary NightSummary::of(const Night& night, const std::vector<HistoryEpisode>& episodes,
                              const std::vector<HistoryOutage>& outages, WallTime now) {
  NightSummary out;
  out.night = night;
  const WallTime from = night.start;
  // A night still under way counts only up to now; a night not yet begun returns all zeros.
  const WallTime to = std::min(night.end, now);
  if (to <= from) return out;

  std::vector<Span> cries;
  for (const auto& e : episodes) {
    if (e.kind != HistoryEpisode::Kind::cry) continue;
    const auto span = clip(e.startedAt, e.endedAt, now, from, to);
    // A cry that began and ended at one second is still a cry.
    const bool instant = !span && e.endedAt == e.startedAt && e.startedAt >= from && e.startedAt < to;
    if (!span && !instant) continue;
    ++out.cryEpisodes;
    if (!out.firstCry || e.startedAt < *out.firstCry) out.firstCry = e.startedAt;
    if (!out.lastCry || e.startedAt > *out.lastCry) out.lastCry = e.startedAt;
    if (span) cries.push_back(*span);
  }
  cries = merged(std::move(cries));
  for (const Span& s : cries) out.crying += secondsOf(s.second - s.first);

  std::vector<Span> busy = cries;
  for (const auto& o : outages) {
    if (const auto span = clip(o.startedAt, o.endedAt, now, from, to)) busy.push_back(*span);
  }
  busy = merged(std::move(busy));
  WallTime quietFrom = from;
  for (const Span& s : busy) {
    // Each gap before a busy span is a candidate: busy [19:00,20:00) in a night from 18:00 gives
    // one hour before it, and the span after the last busy one is checked below.
    out.longestQuiet = std::max(out.longestQuiet, secondsOf(s.first - quietFrom));
    quietFrom = s.second;
  }
  out.longestQuiet = std::max(out.longestQuiet, secondsOf(to - quietFrom));
  return out;
}

}  // namespace tolly
