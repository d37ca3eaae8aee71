#include "server/api/CameraEditor.h"

#include "core/diagnostics/Log.h"
#include "server/api/CameraURL.h"
#include "server/api/UserText.h"
#include "server/storage/GuardedSecretStore.h"
#include "server/storage/Store.h"

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

// g++ 12 pairs the coroutine frames' allocation (Asio's recycling allocator,
// aligned_alloc underneath) with the wrong deallocation when it inlines
// Asio's operator new into a large coroutine: a false alarm.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tolly {
namespace {

const Logger& editLog() {
  static const Logger log("com.quarnel.tollymac", "api");
  return log;
}

constexpr const char* kBadURL = "URL must look like rtsp://host:port/path";
constexpr const char* kBadSubstream = "Bad substream URL";
constexpr const char* kNoName = "Name is required";
constexpr const char* kNotSaved = "Could not save";

// 503 "Could not save", with the reason when the secret store gave one.
CameraEditRefusal notSaved(const std::string& problem = {}) {
  return {503, problem.empty() ? std::string(kNotSaved) : std::string(kNotSaved) + ": " + problem};
}

std::optional<std::string> nonEmpty(const std::optional<std::string>& text) {
  if (text && !text->empty()) return text;
  return std::nullopt;
}

}  // namespace

CameraEditor::CameraEditor(Store& store, GuardedSecretStore& secrets, asio::any_io_executor blocking)
    : store_(store), secrets_(secrets), blocking_(std::move(blocking)) {}

std::optional<std::string> CameraEditor::cleanName(std::string_view name) {
  std::string clean = UserText::cleanName(name, 60);
  if (clean.empty()) return std::nullopt;
  return clean;
}

asio::awaitable<bool> CameraEditor::save(CameraConfig camera) {
  // The file write and its sync block: off the event loop.
  return asio::co_spawn(
      blocking_,
      [&store = store_, camera = std::move(camera)]() -> asio::awaitable<bool> {
        co_return !store.upsertCamera(camera).failed();
      },
      asio::use_awaitable);
}

CameraEditor::Hold CameraEditor::reserve(const UUID& id) {
  std::lock_guard lock(lock_);
  if (creating_.contains(id) || store_.camera(id)) return Hold::exists;
  if (store_.cameras().size() + creating_.size() >= kMaxCameras) return Hold::full;
  creating_.insert(id);
  return Hold::taken;
}

CameraEditor::Reservation::~Reservation() {
  std::lock_guard lock(editor.lock_);
  editor.creating_.erase(id);
}

CameraDTO CameraEditor::answer(const CameraConfig& camera, bool hasPassword) {
  CameraDTO dto;
  dto.id = camera.id;
  dto.name = camera.name;
  dto.url = camera.url;
  dto.username = camera.username;
  dto.substreamURL = camera.substreamURL;
  dto.hasPassword = hasPassword;
  return dto;
}

asio::awaitable<CameraEdit> CameraEditor::create(CameraCreateDTO request) {
  if (store_.cameras().size() >= kMaxCameras) co_return CameraEditRefusal{409, "Too many cameras"};
  const auto name = cleanName(request.name);
  if (!name) co_return CameraEditRefusal{400, kNoName};
  const auto main = CameraURL::parse(request.url);
  if (!main) co_return CameraEditRefusal{400, kBadURL};
  std::optional<CameraURL> sub;
  if (request.substreamURL && !request.substreamURL->empty()) {
    sub = CameraURL::parse(*request.substreamURL);
    if (!sub) co_return CameraEditRefusal{400, kBadSubstream};
  }
  const UUID id = request.id.value_or(UUID::random());
  if (store_.camera(id)) co_return CameraEditRefusal{409, "Camera already exists"};

  // Checked again and held while the password and the record are written:
  // creations running at once must not both take the last place.
  switch (reserve(id)) {
    case Hold::full:
      co_return CameraEditRefusal{409, "Too many cameras"};
    case Hold::exists:
      co_return CameraEditRefusal{409, "Camera already exists"};
    case Hold::taken:
      break;
  }
  const Reservation held{*this, id};

  const CameraConfig camera{id, *name, main->clean, nonEmpty(request.username) ? request.username : main->username,
                            sub ? std::optional<std::string>(sub->clean) : std::nullopt};
  const std::optional<std::string> password = nonEmpty(request.password) ? request.password : main->password;
  // The password first: a camera stored without it would be opened with
  // the user name alone and could lock its account.
  auto setPassword = secrets_.setPassword(password, id);
  const GuardedSecretStore::Write written = co_await std::move(setPassword);
  if (!written) {
    editLog().error("the password of new camera " + id.string() + " could not be stored");
    co_return notSaved(written.problem);
  }
  auto write = save(camera);
  if (!co_await std::move(write)) {
    // No camera owns that password now.
    auto undo = secrets_.setPassword(std::nullopt, id);
    co_await std::move(undo);
    co_return notSaved();
  }
  auto read = secrets_.password(id);
  const std::optional<std::string> kept = co_await std::move(read);
  co_return answer(camera, kept.has_value());
}

asio::awaitable<CameraEdit> CameraEditor::patch(UUID id, CameraPatchDTO change) {
  const auto stored = store_.camera(id);
  if (!stored) co_return CameraEditRefusal{404, "No such camera"};

  CameraConfig camera = *stored;
  if (change.name) {
    const auto name = cleanName(*change.name);
    if (!name) co_return CameraEditRefusal{400, kNoName};
    camera.name = *name;
  }
  // Absent: the stored password stays as it is.
  std::optional<std::optional<std::string>> password;
  if (change.url) {
    const auto next = CameraURL::parse(*change.url);
    if (!next) co_return CameraEditRefusal{400, kBadURL};
    // The same host and port is the same device, whatever the path, scheme
    // or letter case; another device must not get this one's login.
    const auto current = CameraURL::parse(camera.url);
    const bool sameDevice = current && current->hostPort == next->hostPort;
    if (!sameDevice && !change.username && !next->username) camera.username.reset();
    camera.url = next->clean;
    if (next->username) camera.username = next->username;
    if (next->password) password = next->password;
    else if (!sameDevice) password = std::optional<std::string>();
  }
  if (change.username) camera.username = nonEmpty(change.username);
  if (change.password) password = nonEmpty(change.password);
  if (change.substreamURL) {
    if (change.substreamURL->empty()) {
      camera.substreamURL.reset();
    } else {
      const auto sub = CameraURL::parse(*change.substreamURL);
      if (!sub) co_return CameraEditRefusal{400, kBadSubstream};
      camera.substreamURL = sub->clean;
    }
  }

  // The password first, then the record. The record's change reconciles at
  // once and must find the new password there: with the record first, a
  // corrected password stayed unused, and a camera moved to another host
  // was opened (and written to the relay) with the old one. A record that
  // cannot be written puts the old password back.
  std::optional<std::optional<std::string>> previous;
  if (password) {
    auto before = secrets_.password(id);
    std::optional<std::string> old = co_await std::move(before);
    // Only a real answer can be put back; "pending" or "failed" is not "none".
    if (!secrets_.isPending(id) && !secrets_.problem(id)) previous = std::move(old);
    auto setPassword = secrets_.setPassword(*password, id);
    const GuardedSecretStore::Write written = co_await std::move(setPassword);
    if (!written) {
      editLog().error("the password of camera " + id.string() + " could not be stored");
      co_return notSaved(written.problem);
    }
  }
  auto write = save(camera);
  if (!co_await std::move(write)) {
    if (previous) {
      auto undo = secrets_.setPassword(*previous, id);
      if (!co_await std::move(undo)) {
        editLog().error("the password of camera " + id.string() + " could not be put back after a failed change");
      }
    }
    co_return notSaved();
  }
  auto read = secrets_.password(id);
  const std::optional<std::string> kept = co_await std::move(read);
  co_return answer(camera, kept.has_value());
}

asio::awaitable<std::optional<CameraEditRefusal>> CameraEditor::remove(UUID id) {
  if (!store_.camera(id)) co_return CameraEditRefusal{404, "No such camera"};
  auto write = asio::co_spawn(
      blocking_, [&store = store_, id]() -> asio::awaitable<bool> { co_return !store.removeCamera(id).failed(); },
      asio::use_awaitable);
  if (!co_await std::move(write)) co_return notSaved();
  // The camera is gone either way; a password left behind is only logged.
  auto forget = secrets_.setPassword(std::nullopt, id);
  if (!co_await std::move(forget)) {
    editLog().error("the password of removed camera " + id.string() + " could not be removed");
  }
  co_return std::nullopt;
}

}  // namespace tolly
