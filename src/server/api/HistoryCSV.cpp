/*
 * Renders a history answer as CSV: each episode and outage becomes a Line holding its start and
 * its finished text, the lines are sorted by start, and the header goes first. Each row carries
 * UTC and local times, the night holding its start, and a duration that runs to the answer's now
 * while open. Camera names and reasons pass through cell for quoting.
 */
#include "server/api/HistoryCSV.h"

#include "core/model/IsoDate.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <tuple>

namespace tolly {
namespace {

constexpr const char* kHeader =
    "kind,camera,camera_id,started_at,ended_at,started_local,ended_local,night,duration_seconds,"
    "peak_confidence,reason\r\n";

// RFC 4180 quoting; a leading = + - @ (or a tab or return) would make a
// spreadsheet run the cell as a formula.
std::string cell(std::string text) {
  // "=SUM(A1)" becomes "'=SUM(A1)". The apostrophe goes in before the quoting check, so a cell
  // starting with a return gets both; "a,b" becomes "\"a,b\"" and any quote inside is doubled.
  if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos) {
    text.insert(text.begin(), '\'');
  }
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + '"';
}

// Night windows are half-open, start included and end left out; a start in no night gives an empty
// cell.
std::string nightOf(const HistoryDTO& h, WallTime at) {
  for (const auto& n : h.nights) {
    if (at >= n.night.start && at < n.night.end) return n.night.date;
  }
  return "";
}

struct Line {
  WallTime start;
  std::string text;
};

std::string line(const HistoryDTO& h, const std::string& kind, const std::string& camera, const UUID& cameraID,
                 WallTime start, const std::optional<WallTime>& end, const std::string& peak,
                 const std::string& reason) {
  // Open rows run to h.now; max keeps a start later than its end or now at 0 seconds instead of a
  // negative count.
  const WallTime until = end.value_or(h.now);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::max(until, start) - start).count();
  // Only the camera name and the reason go through cell; ids, dates and numbers are written as
  // they are.
  std::string out = kind + "," + cell(camera) + "," + cameraID.string() + "," + isoDate(start) + ",";
  out += (end ? isoDate(*end) : "") + "," + NightCalendar::localText(start) + ",";
  out += (end ? NightCalendar::localText(*end) : "") + "," + nightOf(h, start) + ",";
  out += std::to_string(seconds) + "," + peak + "," + cell(reason) + "\r\n";
  return out;
}

}  // namespace

std::string historyCSV(const HistoryDTO& h) {
  std::vector<Line> lines;
  for (const auto& e : h.episodes) {
    char peak[16];
    // Rounded as the JSON rounds it.
    std::snprintf(peak, sizeof peak, "%.3f", std::round(static_cast<double>(e.peakConfidence) * 1000) / 1000);
    lines.push_back({e.startedAt, line(h, std::string(kindName(e.kind)), e.cameraName, e.cameraID, e.startedAt,
                                       e.endedAt, peak, "")});
  }
  for (const auto& o : h.outages) {
    // Outages have no peak, so that column is empty, and a missing reason is an empty cell.
    lines.push_back(
        {o.startedAt, line(h, "outage", o.cameraName, o.cameraID, o.startedAt, o.endedAt, "", o.reason.value_or(""))});
  }
  // stable_sort keeps an episode ahead of an outage with the same start, since episodes were added
  // first.
  std::stable_sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) { return a.start < b.start; });
  std::string out = kHeader;
  for (const auto& l : lines) out += l.text;
  return out;
}

}  // namespace tolly
