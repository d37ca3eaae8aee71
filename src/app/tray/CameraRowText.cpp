/*
 * Builds a camera row's detail by removing the first "name: " found in the summary, then adding
 * "talking now" for a voice cause, else "crying now", while the child is crying.
 */
#include "app/tray/CameraRowText.h"

namespace tolly {

std::string cameraRowDetail(const WatcherSnapshot& snapshot, double now) {
  std::string detail = snapshot.summary(now);
  const std::string prefix = snapshot.name + ": ";
  if (auto at = detail.find(prefix); at != std::string::npos) detail.erase(at, prefix.size());
  if (snapshot.crying) detail += snapshot.cryCause == EpisodeCause::voice ? ", talking now" : ", crying now";
  return detail;
}

}  // namespace tolly
