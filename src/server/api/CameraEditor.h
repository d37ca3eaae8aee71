#pragma once

#include "core/model/CameraConfig.h"
#include "core/model/UUID.h"
#include "server/api/CameraDTO.h"
#include "server/api/CameraRequestDTO.h"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

namespace tolly {

class GuardedSecretStore;
class Store;

// A camera edit refused, or not saved: the phone API's status and message
// ({"error": message}), which the tray shows as it is.
struct CameraEditRefusal {
  int status = 400;
  std::string message;

  friend bool operator==(const CameraEditRefusal&, const CameraEditRefusal&) = default;
};

// The camera as stored after an edit, or why it was not done.
using CameraEdit = std::variant<CameraDTO, CameraEditRefusal>;

// Adds, changes and removes cameras for the phone API and the tray, with one
// set of checks and messages: checks names and
// URLs, takes logins out of URLs (the password goes to the secret store,
// the user name to the camera record), and carries a camera's login across
// an address change only while it stays on the same host and port. A
// refused request changes nothing, and a change is confirmed only once both
// the camera file and the secret store took it; otherwise 503 "Could not
// save" (with the secret store's reason when it gave one) and the earlier
// state put back. The password is written before the record, so the
// record's change notification, on which the watchers and the relay follow,
// finds the new password.
//
// `store` and `secrets` must outlive the editor. Any thread; store writes
// run on `blocking`.
class CameraEditor {
public:
  static constexpr std::size_t kMaxCameras = 16;

  CameraEditor(Store& store, GuardedSecretStore& secrets, asio::any_io_executor blocking);

  // Adds a camera (POST /v1/cameras answers 201 with it).
  asio::awaitable<CameraEdit> create(CameraCreateDTO camera);
  // Changes a camera (PATCH /v1/cameras/{id} answers 200 with it).
  asio::awaitable<CameraEdit> patch(UUID id, CameraPatchDTO change);
  // Removes the camera and its password; absent when done, else why not
  // (404 "No such camera").
  asio::awaitable<std::optional<CameraEditRefusal>> remove(UUID id);

  // UserText::cleanName with at most 60 characters (480 bytes); absent when
  // no visible character is left.
  static std::optional<std::string> cleanName(std::string_view name);

private:
  enum class Hold { taken, full, exists };
  // Holds a place for a camera being created, until the Reservation ends.
  Hold reserve(const UUID& id);
  struct Reservation {
    CameraEditor& editor;
    UUID id;
    ~Reservation();
  };

  asio::awaitable<bool> save(CameraConfig camera);
  static CameraDTO answer(const CameraConfig& camera, bool hasPassword);

  Store& store_;
  GuardedSecretStore& secrets_;
  const asio::any_io_executor blocking_;

  std::mutex lock_;           // Guards the field below.
  std::set<UUID> creating_;   // Cameras being created: counted as stored.
};

}  // namespace tolly
