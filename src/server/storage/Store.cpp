/*
 * Keeps the cameras, devices and events lists as JSON files in one folder. It loads them at
 * construction, and a file that cannot be read or decoded is moved aside so the list starts empty.
 * Every change follows one path: copy the list, edit the copy, save it atomically, swap it in,
 * then run that list's change callback. writeLock_ makes writers take turns. lock_ guards the
 * in-memory lists and the callbacks and is held only briefly.
 */
#include "server/storage/Store.h"

#include "server/storage/SecureHash.h"

#include "core/diagnostics/Log.h"
#include "core/model/AtomicFile.h"
#include "core/model/JsonText.h"
#include "core/model/Redactor.h"
#include "core/model/WholeFile.h"
#include "server/platform/UserFolders.h"

#include <openssl/evp.h>

#include <algorithm>
#include <ctime>
#include <variant>

namespace tolly {
namespace {

// A function-local static, built once on first use.
const Logger& serverLog() {
  static const Logger log("com.quarnel.tollymac", "server");
  return log;
}

// "20261212T174501Z": sorts by time and needs no quoting in a shell.
std::string compactUtc(WallTime time) {
  const std::time_t t =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}


StoreResult unchanged() { return {StoreResult::Status::unchanged, {}}; }

}  // namespace

std::filesystem::path Store::defaultDirectory() { return defaultDataFolder(); }

Store::Store(std::filesystem::path directory, WallClock now)
    : folder_(std::move(directory)), now_(now ? std::move(now) : WallClock(systemWallNow)) {
  // The locks are taken in the same order change() uses: writeLock_, then lock_.
  std::lock_guard writing(writeLock_);
  std::lock_guard lock(lock_);
  // Left by a hub killed in the middle of a save; some hold passwords.
  if (const int removed = folder_.removeStaleTemporaries(); removed > 0) {
    serverLog().notice("removed " + std::to_string(removed) + " temporary files left by an interrupted save");
  }
  load(cameras_);
  load(devices_);
  load(events_);
  // Old or surplus events are dropped right after loading. The file itself is only rewritten by
  // the next event save.
  pruneEventsLocked(events_.items);
}

Store::~Store() = default;

template <typename Record>
void Store::load(List<Record>& list) {
  const auto path = directory() / list.fileName;
  auto contents = WholeFile::read(path);
  if (auto* bad = std::get_if<FileReadError>(&contents)) {
    // A missing file is not damage: the list simply starts empty.
    if (bad->missing()) return;
    list.damage = "cannot be read: " + bad->reason();
  } else {
    try {
      list.items = nlohmann::json::parse(std::get<std::string>(contents)).template get<std::vector<Record>>();
      return;
    } catch (const std::exception& e) {
      // A parse error quotes the text it stopped at, which could hold a URL login.
      list.damage = "cannot be decoded: " + Redactor::scrubUserinfo(e.what());
    }
  }
  // Whether or not the move below works, the list starts empty. If the move fails, damage stays
  // set, and saveWriting tries the move again before each save.
  list.items.clear();
  moveAsideWriting(list);
}

// A damaged file is kept for the user to inspect or repair, never overwritten
// by the next save. While it cannot be moved, saves of its list fail.
template <typename Record>
bool Store::moveAsideWriting(List<Record>& list) {
  const auto path = directory() / list.fileName;
  const std::string base = std::string(list.fileName) + ".damaged-" + compactUtc(now_());
  std::filesystem::path target = directory() / base;
  for (int n = 2; std::filesystem::symlink_status(target).type() !=
                      std::filesystem::file_type::not_found && n < 1000; ++n) {
    target = directory() / (base + "-" + std::to_string(n));
  }
  std::error_code error;
  std::filesystem::rename(path, target, error);
  if (error) {
    serverLog().error(std::string(list.fileName) + " " + list.damage + "; could not move it aside (" +
                      error.message() + "), so " + list.noun + " will not be saved until it is");
    return false;
  }
  serverLog().error(std::string(list.fileName) + " " + list.damage + "; moved it aside as " +
                    target.filename().string() + " and started with no " + list.noun);
  // With damage cleared, saveWriting no longer retries the move.
  list.damage.clear();
  return true;
}

template <typename Record>
StoreResult Store::saveWriting(List<Record>& list, const std::vector<Record>& next) {
  // While the damaged file cannot be moved, the save is refused so that file is never overwritten.
  if (!list.damage.empty() && !moveAsideWriting(list)) {
    return {StoreResult::Status::failed,
            std::string(list.fileName) + " is damaged and could not be moved aside"};
  }
  const std::string text = escapedSlashJsonText(nlohmann::json(next));
  // An error text means the write failed; the old file is left as it was.
  if (auto error = atomicFile::write(directory() / list.fileName, text, kFileMode)) {
    serverLog().error(std::string("could not save ") + list.noun + ": " + *error);
    return {StoreResult::Status::failed, std::move(*error)};
  }
  // An empty result is the success that change() tests with saved().
  return {};
}

// Writers take turns on writeLock_ for the whole change; the lists' lock is
// held only to copy the list out and to swap the saved one in, so readers
// never wait behind a disk sync.
template <typename Record>
StoreResult Store::change(List<Record>& list, const std::function<bool(std::vector<Record>&)>& edit,
                          std::function<void()> Store::*onChanged) {
  std::function<void()> notify;
  StoreResult result;
  {
    std::lock_guard writing(writeLock_);
    std::vector<Record> next;
    {
      std::lock_guard lock(lock_);
      next = list.items;
    }
    // The edit works on a copy. Returning false means nothing changed: no save, no callback.
    if (!edit(next)) return unchanged();
    result = saveWriting(list, next);
    // After a failed save the in-memory list is left untouched, so memory still matches the file
    // on disk.
    if (!result.saved()) return result;
    std::lock_guard lock(lock_);
    list.items = std::move(next);
    // The callback is copied under lock_ and run only after both locks are released, so it can
    // call back into the Store without deadlocking.
    if (onChanged) notify = this->*onChanged;
  }
  if (notify) notify();
  return result;
}

void Store::pruneEventsLocked(std::vector<EventRecord>& events) const {
  const WallTime cutoff =
      now_() - std::chrono::duration_cast<WallTime::duration>(
                   std::chrono::duration<double>(kEventRetentionSeconds));
  // This first drops events whose lastTime is older than now minus kEventRetentionSeconds. It then
  // keeps only the last kMaxEvents in list order, which are the most recently appended ones.
  std::erase_if(events, [&](const EventRecord& e) { return e.lastTime() < cutoff; });
  if (events.size() > kMaxEvents) {
    events.erase(events.begin(), events.end() - static_cast<std::ptrdiff_t>(kMaxEvents));
  }
}

void Store::setOnCamerasChanged(std::function<void()> callback) {
  std::lock_guard lock(lock_);
  onCamerasChanged_ = std::move(callback);
}

void Store::setOnDevicesChanged(std::function<void()> callback) {
  std::lock_guard lock(lock_);
  onDevicesChanged_ = std::move(callback);
}

// ---- Cameras

std::vector<CameraConfig> Store::cameras() const {
  std::lock_guard lock(lock_);
  return cameras_.items;
}

std::optional<CameraConfig> Store::camera(const UUID& id) const {
  std::lock_guard lock(lock_);
  // A linear search that returns the first camera with the id.
  for (const auto& c : cameras_.items) {
    if (c.id == id) return c;
  }
  return std::nullopt;
}

StoreResult Store::upsertCamera(const CameraConfig& camera) {
  return change<CameraConfig>(cameras_, [&](std::vector<CameraConfig>& next) {
    // A known id is replaced in place, keeping its position; a new id is appended at the end.
    auto it = std::find_if(next.begin(), next.end(), [&](const auto& c) { return c.id == camera.id; });
    if (it != next.end()) {
      *it = camera;
    } else {
      next.push_back(camera);
    }
    return true;
  }, &Store::onCamerasChanged_);
}

StoreResult Store::removeCamera(const UUID& id) {
  return change<CameraConfig>(cameras_, [&](std::vector<CameraConfig>& next) {
    // When nothing matched, erase_if returns 0, the change reports unchanged, and no save or
    // callback happens.
    return std::erase_if(next, [&](const auto& c) { return c.id == id; }) > 0;
  }, &Store::onCamerasChanged_);
}

// ---- Devices

std::vector<DeviceRecord> Store::devices() const {
  std::lock_guard lock(lock_);
  return devices_.items;
}

std::optional<DeviceRecord> Store::deviceForToken(std::string_view token) const {
  // Only token hashes are stored, so the token is hashed and the digests are compared. When
  // several devices match, the last one wins.
  const std::string digest = SecureHash::sha256Hex(token);
  std::vector<DeviceRecord> devices;
  {
    std::lock_guard lock(lock_);
    devices = devices_.items;
  }
  std::optional<DeviceRecord> match;
  for (const auto& d : devices) {  // No early exit: every device costs the same.
    if (SecureHash::constantTimeEqual(digest, d.tokenHash)) match = d;
  }
  return match;
}

StoreResult Store::addDevice(const DeviceRecord& device) {
  return change<DeviceRecord>(devices_, [&](std::vector<DeviceRecord>& next) {
    // There is no duplicate check; the caller supplies a new id.
    next.push_back(device);
    return true;
  }, &Store::onDevicesChanged_);
}

StoreResult Store::updateDevice(const UUID& id, const std::function<void(DeviceRecord&)>& edit) {
  return change<DeviceRecord>(devices_, [&](std::vector<DeviceRecord>& next) {
    auto it = std::find_if(next.begin(), next.end(), [&](const auto& d) { return d.id == id; });
    if (it == next.end()) return false;
    const DeviceRecord before = *it;
    edit(*it);
    // An edit that leaves the record equal reports unchanged and skips the save. With nullptr as
    // the callback, updates never call onDevicesChanged.
    return !(*it == before);
  }, nullptr);
}

StoreResult Store::removeDevice(const UUID& id) {
  return change<DeviceRecord>(devices_, [&](std::vector<DeviceRecord>& next) {
    return std::erase_if(next, [&](const auto& d) { return d.id == id; }) > 0;
  }, &Store::onDevicesChanged_);
}

// ---- Events

std::vector<EventRecord> Store::events(std::optional<WallTime> since) {
  std::lock_guard lock(lock_);
  // Pruning here changes the stored list under lock_ alone, so even a read trims expired events.
  pruneEventsLocked(events_.items);
  if (!since) return events_.items;
  std::vector<EventRecord> out;
  for (const auto& e : events_.items) {
    // An event is included if it started or was last active at or after `since`.
    if (e.lastTime() >= *since || e.startedAt >= *since) out.push_back(e);
  }
  return out;
}

StoreResult Store::addEvent(const EventRecord& event) {
  return change<EventRecord>(events_, [&](std::vector<EventRecord>& next) {
    next.push_back(event);
    // Pruning on each add keeps the saved file within the retention and count limits.
    pruneEventsLocked(next);
    return true;
  }, nullptr);
}

StoreResult Store::endEvent(const UUID& id, WallTime at) {
  return change<EventRecord>(events_, [&](std::vector<EventRecord>& next) {
    auto it = std::find_if(next.begin(), next.end(), [&](const auto& e) { return e.id == id; });
    if (it == next.end()) return false;
    // This overwrites any earlier end time and reports a change even when the time is the same.
    it->endedAt = at;
    return true;
  }, nullptr);
}

StoreResult Store::setEventKind(const UUID& id, EventRecord::Kind kind) {
  return change<EventRecord>(events_, [&](std::vector<EventRecord>& next) {
    auto it = std::find_if(next.begin(), next.end(), [&](const auto& e) { return e.id == id; });
    // Setting the kind an event already has reports unchanged and writes nothing.
    if (it == next.end() || it->kind == kind) return false;
    it->kind = kind;
    return true;
  }, nullptr);
}

}  // namespace tolly
