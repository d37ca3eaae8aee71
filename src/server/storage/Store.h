#pragma once

#include "core/model/CameraConfig.h"
#include "core/model/UUID.h"
#include "core/model/WallClock.h"
#include "server/storage/DataFolder.h"
#include "server/storage/DeviceRecord.h"
#include "server/storage/EventRecord.h"

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolly {

// What became of one change to the Store.
struct [[nodiscard]] StoreResult {
  enum class Status {
    saved,      // Changed and on disk.
    unchanged,  // Nothing to change (unknown id, same value); nothing written.
    failed,     // Not written: the list and its file stay as they were. Logged.
  };
  Status status = Status::saved;
  std::string error;  // Why the file could not be written; set only when failed.

  bool saved() const { return status == Status::saved; }
  bool failed() const { return status == Status::failed; }
};

// The hub's small database: the cameras, the paired phones and the event log,
// each kept in memory and rewritten whole and atomically ("cameras.json",
// "devices.json", "events.json", mode 0600) after every change. Passwords are
// never stored here.
//
// Owned by the server for the life of the process. Any thread may call any
// member. Changes take turns and write and sync a file before they return,
// so call them off the event loop's threads; readers only wait for the
// in-memory swap, never for a write. A change that cannot be written is not applied: the
// in-memory list always matches its file (except for the event log's pruning,
// which the next write catches up).
class Store {
public:
  static constexpr double kEventRetentionSeconds = 604800;  // 7 days.
  static constexpr std::size_t kMaxEvents = 5000;
  static constexpr mode_t kFileMode = 0600;
  static constexpr const char* kCamerasFile = "cameras.json";
  static constexpr const char* kDevicesFile = "devices.json";
  static constexpr const char* kEventsFile = "events.json";

  // The user's data folder + "TollyMac".
  static std::filesystem::path defaultDirectory();

  // Opens the data folder (created 0700, locked against a second hub) and
  // loads the three files. A file that cannot be read or decoded is moved
  // aside as "<name>.damaged-<UTC time>", logged, and its list starts empty.
  // Throws StoreError when the folder cannot be used. `now` gives calendar
  // time for the event retention and the damaged files' names.
  explicit Store(std::filesystem::path directory, WallClock now = systemWallNow);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::filesystem::path& directory() const { return folder_.path(); }

  // Called after a change was saved, on the changing thread, without the lock
  // held. Cameras: added, replaced or removed. Devices: added or removed (not
  // updateDevice).
  void setOnCamerasChanged(std::function<void()> callback);
  void setOnDevicesChanged(std::function<void()> callback);

  // Cameras, in insertion order.
  std::vector<CameraConfig> cameras() const;
  std::optional<CameraConfig> camera(const UUID& id) const;
  // Replaces the first camera with the same id in its place, or appends.
  StoreResult upsertCamera(const CameraConfig& camera);
  // Removes every camera with that id; unchanged when there is none.
  StoreResult removeCamera(const UUID& id);

  // Paired phones, in insertion order.
  std::vector<DeviceRecord> devices() const;
  // The device whose tokenHash is the SHA-256 of `token`; every device is
  // compared in constant time.
  std::optional<DeviceRecord> deviceForToken(std::string_view token) const;
  StoreResult addDevice(const DeviceRecord& device);  // Appends; no duplicate check.
  // Applies `change` to the first device with that id while other changes
  // wait: it must not call back into the store. Unchanged for an unknown id
  // or when `change` leaves the record as it was.
  StoreResult updateDevice(const UUID& id, const std::function<void(DeviceRecord&)>& change);
  StoreResult removeDevice(const UUID& id);

  // Prunes the log in memory, then returns it oldest first: every event, or
  // those whose end (start while open) or start is at or after `since`.
  std::vector<EventRecord> events(std::optional<WallTime> since = std::nullopt);
  StoreResult addEvent(const EventRecord& event);  // Appends, prunes, saves.
  StoreResult endEvent(const UUID& id, WallTime at);
  // Unchanged when the kind is already `kind` or the id is unknown.
  StoreResult setEventKind(const UUID& id, EventRecord::Kind kind);

private:
  template <typename Record>
  struct List {
    const char* fileName;
    const char* noun;  // For log lines: "cameras".
    std::vector<Record> items;
    std::string damage;  // Why the file on disk could not be loaded and is still in place.
  };

  template <typename Record>
  void load(List<Record>& list);
  // Applies `edit` to a copy of the list (false: nothing to change), saves
  // it, swaps it in and calls the change callback, if any.
  template <typename Record>
  StoreResult change(List<Record>& list, const std::function<bool(std::vector<Record>&)>& edit,
                     std::function<void()> Store::*onChanged);
  template <typename Record>
  bool moveAsideWriting(List<Record>& list);
  template <typename Record>
  StoreResult saveWriting(List<Record>& list, const std::vector<Record>& next);
  void pruneEventsLocked(std::vector<EventRecord>& events) const;

  // Constant after construction.
  const DataFolder folder_;
  const WallClock now_;

  // Held for a whole change, file write included; taken before lock_. Guards
  // each list's `damage` and serialises the files.
  std::mutex writeLock_;
  // Guards the fields below: `items` is read under it and replaced under
  // both locks.
  mutable std::mutex lock_;
  List<CameraConfig> cameras_{kCamerasFile, "cameras", {}, {}};
  List<DeviceRecord> devices_{kDevicesFile, "devices", {}, {}};
  List<EventRecord> events_{kEventsFile, "events", {}, {}};
  std::function<void()> onCamerasChanged_;
  std::function<void()> onDevicesChanged_;
};

}  // namespace tolly
