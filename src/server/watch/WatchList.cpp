/*
 * One pass keeps first occurrences up to kMaxCameras and gathers a line per refused entry; only
 * lines absent from the previous call are logged.
 */
#include "server/watch/WatchList.h"

#include <set>

namespace tolly {

std::vector<CameraConfig> WatchList::select(const std::vector<CameraConfig>& stored) {
  std::vector<CameraConfig> watched;
  std::set<UUID> seen;
  std::vector<std::string> problems;  // In the order of the file.
  for (const CameraConfig& camera : stored) {
    // Checked before the limit, so a repeated id is reported as a duplicate even past the limit.
    if (!seen.insert(camera.id).second) {
      problems.push_back("camera " + camera.id.string() +
                         " appears twice in cameras.json; keeping the first");
    } else if (watched.size() < kMaxCameras) {
      watched.push_back(camera);
    } else {
      // E.g. the 17th distinct camera and each one after it get this line.
      problems.push_back("camera " + camera.id.string() + " refused: cameras.json lists more than " +
                         std::to_string(kMaxCameras) + " cameras; only the first " +
                         std::to_string(kMaxCameras) + " are watched");
    }
  }
  std::set<std::string> current;
  for (std::string& line : problems) {
    if (current.insert(line).second && !reported_.count(line)) log_.error(line);
  }
  // Replacing the set, rather than adding to it, lets a problem that went away be logged again
  // when it returns.
  reported_ = std::move(current);
  return watched;
}

}  // namespace tolly
