/*
 * Routes the hub's HTTP API. preflight() screens a request from its head alone, handle() answers
 * the whole request, and route() matches the method and path segments to a handler. Public paths
 * (the health check and the two pairing steps) skip authentication. Every other /v1 path needs a
 * bearer token that the store maps to a paired device; it is checked in preflight and again in
 * handle, and each authenticated request first awaits noteSeen for that device. Handlers whose
 * store or database work blocks are spawned onto setup_.blocking, while camera and state answers
 * are built from watcher snapshots, the store and the optional LAN and relay callbacks in setup_.
 */
#include "server/api/APIRouter.h"

#include "server/alerts/APNsPushSender.h"
#include "server/api/CameraEditor.h"
#include "server/api/DeviceDTO.h"
#include "server/api/EventsDTO.h"
#include "server/api/HealthzDTO.h"
#include "server/api/HistoryEndpoint.h"
#include "server/api/LiveEndpoints.h"
#include "server/api/SinceParameter.h"
#include "server/api/TollyAPI.h"
#include "server/pairing/PairingEndpoints.h"
#include "server/platform/LocalNames.h"
#include "server/storage/GuardedSecretStore.h"
#include "server/storage/Store.h"

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <map>

// g++ 12 pairs the coroutine frames' allocation (Asio's recycling allocator,
// aligned_alloc underneath) with the wrong deallocation when it inlines
// Asio's operator new into a large coroutine: a false alarm.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tolly {
namespace {

// Used for every 401 from both preflight and handle, whether the token is missing or maps to no
// device.
constexpr const char* kPairFirst = "Pair this phone with Tolly Mac first";
// The second segment of each routed resource; route() answers a known resource with no matching
// method and shape with 405 instead of 404. "pair" is not listed, so unknown pairing paths get
// 404.
constexpr std::array<std::string_view, 7> kResources = {"health", "cameras", "events",     "devices",
                                                        "state",  "history", "history.csv"};

// Matches /v1 and anything under /v1/, but not a path such as /v1x.
bool isAPIPath(const std::string& path) { return path == "/v1" || path.starts_with("/v1/"); }

// The camera with `status`, or the refusal as {"error": message}.
HTTPResponse answerEdit(const CameraEdit& edit, int status) {
  // A refusal carries its own status, so `status` applies only to success: 201 for create, 200 for
  // patch.
  if (const auto* refused = std::get_if<CameraEditRefusal>(&edit)) {
    return HTTPResponse::error(refused->status, refused->message);
  }
  return HTTPResponse::json(std::get<CameraDTO>(edit), status);
}

// Each char is cast through unsigned char so that bytes above 127 never reach std::tolower as
// negative values.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Moves a hub clock time onto wall time by the difference from the current hub time; e.g. now
// 1000, at 940 and wallNow 12:00:00 give 11:59:00.
WallTime wallAt(WallTime wallNow, double now, double at) {
  return wallNow + std::chrono::duration_cast<WallTime::duration>(std::chrono::duration<double>(at - now));
}

// Tells the phone only whether a push token is registered, never the token itself.
DeviceDTO deviceDTO(const DeviceRecord& device) {
  return {device.id, device.name, device.pairedAt, device.lastSeenAt, device.apnsToken.has_value()};
}

// A host containing any colon is taken as an IPv6 literal and bracketed, so the port stays
// separable; other hosts go in as given.
std::string relayURL(const std::string& host, std::uint16_t port, const std::string& path) {
  const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return "rtsp://" + shown + ":" + std::to_string(port) + "/" + path;
}

}  // namespace

APIRouter::APIRouter(Setup setup) : setup_(std::move(setup)) {}

// Method and path must both match exactly: a GET on /v1/pair/start is not public and goes on to
// the token check.
bool APIRouter::isPublic(const HTTPRequestHead& head) {
  return (head.method == "GET" && head.path == "/healthz") ||
         (head.method == "POST" && (head.path == "/v1/pair/start" || head.path == "/v1/pair/confirm"));
}

// nullopt lets the request through. A non-API path gets 404 before any token check, so unknown
// paths never ask for pairing. The 401 carries WWW-Authenticate: Bearer.
std::optional<HTTPResponse> APIRouter::preflight(const HTTPRequestHead& head, const std::string&) const {
  if (isPublic(head)) return std::nullopt;
  if (!isAPIPath(head.path)) return HTTPResponse::error(404, "Not found");
  if (const auto token = head.bearerToken()) {
    if (setup_.store.deviceForToken(*token)) return std::nullopt;
  }
  HTTPResponse refusal = HTTPResponse::error(401, kPairFirst);
  refusal.headers.emplace_back("WWW-Authenticate", "Bearer");
  return refusal;
}

asio::awaitable<HTTPResponse> APIRouter::handle(HTTPRequest request) {
  // Any std::exception thrown by a handler, the store or noteSeen ends in the 503 below.
  try {
    if (isPublic(request.head)) {
      auto answer = handlePublic(std::move(request));
      co_return co_await std::move(answer);
    }
    // Checked again: the device may have been removed since the preflight.
    const auto token = request.head.bearerToken();
    const auto device = token ? setup_.store.deviceForToken(*token) : std::nullopt;
    if (!device) co_return HTTPResponse::error(401, kPairFirst);
    // Awaited before routing; if it throws, the request is answered 503 without being routed.
    auto seen = setup_.noteSeen(*device);
    co_await std::move(seen);
    auto answer = route(std::move(request), *device);
    co_return co_await std::move(answer);
  } catch (const std::exception&) {
    // The router never throws at the server; the cause is not the phone's.
  }
  co_return HTTPResponse::error(503, "Could not answer");
}

asio::awaitable<HTTPResponse> APIRouter::handlePublic(HTTPRequest request) {
  // Only the three public paths reach here, so anything that is neither /healthz nor
  // /v1/pair/start is handled as /v1/pair/confirm.
  if (request.head.path == "/healthz") {
    auto read = setup_.health();
    const HealthDTO health = co_await std::move(read);
    // The public answer reduces health to ok-or-not plus its status text; the full HealthDTO needs
    // a token at /v1/health.
    co_return HTTPResponse::json(HealthzDTO{health.status == "ok", health.status});
  }
  if (request.head.path == "/v1/pair/start") co_return setup_.pairing.start(request.peer);
  auto confirm = setup_.pairing.confirm(std::move(request));
  co_return co_await std::move(confirm);
}

asio::awaitable<HTTPResponse> APIRouter::route(HTTPRequest request, DeviceRecord device) {
  const std::string& method = request.head.method;
  const std::vector<std::string> s = request.head.segments();
  // A shape matches when the method and segment count agree and each piece equals its segment,
  // with '*' matching any one segment; e.g. DELETE /v1/cameras/X/whep/Y matches
  // {"v1","cameras","*","whep","*"} but not {"v1","cameras","*"}.
  const auto is = [&](const char* m, std::initializer_list<const char*> shape) {
    if (method != m || s.size() != shape.size()) return false;
    std::size_t i = 0;
    for (const char* piece : shape) {
      if (*piece != '*' && s[i] != piece) return false;
      ++i;
    }
    return true;
  };

  if (is("GET", {"v1", "health"})) {
    auto read = setup_.health();
    const HealthDTO health = co_await std::move(read);
    co_return HTTPResponse::json(health);
  }
  if (is("GET", {"v1", "cameras"})) {
    // The Host header feeds the choice of relay host in cameraDTOs.
    auto list = cameraDTOs(request.head.header("host"), device);
    const std::vector<CameraDTO> cameras = co_await std::move(list);
    co_return HTTPResponse::json(cameras);
  }
  if (is("POST", {"v1", "cameras"})) {
    const auto camera = TollyAPI::decode<CameraCreateDTO>(request.body);
    // A body that does not decode is answered 400 before the camera editor is asked.
    if (!camera) co_return HTTPResponse::error(400, "Bad JSON");
    auto create = setup_.cameras.create(*camera);
    co_return answerEdit(co_await std::move(create), 201);
  }
  if (is("PATCH", {"v1", "cameras", "*"})) {
    // A segment that is not a UUID cannot name a camera, so it gets 404 rather than 400.
    const auto id = UUID::parse(s[2]);
    if (!id) co_return HTTPResponse::error(404, "No such camera");
    const auto change = TollyAPI::decode<CameraPatchDTO>(request.body);
    // An unknown camera is named before a body that cannot be read.
    if (!change) co_return setup_.store.camera(*id) ? HTTPResponse::error(400, "Bad JSON")
                                                    : HTTPResponse::error(404, "No such camera");
    auto patch = setup_.cameras.patch(*id, *change);
    co_return answerEdit(co_await std::move(patch), 200);
  }
  if (is("DELETE", {"v1", "cameras", "*"})) {
    const auto id = UUID::parse(s[2]);
    if (!id) co_return HTTPResponse::error(404, "No such camera");
    auto remove = setup_.cameras.remove(*id);
    const std::optional<CameraEditRefusal> refused = co_await std::move(remove);
    co_return refused ? HTTPResponse::error(refused->status, refused->message) : HTTPResponse::noContent();
  }
  // Without setup_.live these paths fall through to the 405 check below, since "cameras" is a
  // known resource.
  if (setup_.live && is("POST", {"v1", "cameras", "*", "whep"})) {
    auto open = setup_.live->open(s[2], std::move(request), std::move(device));
    co_return co_await std::move(open);
  }
  if (setup_.live && is("DELETE", {"v1", "cameras", "*", "whep", "*"})) {
    auto close = setup_.live->close(s[2], s[4], std::move(device));
    co_return co_await std::move(close);
  }
  if (is("GET", {"v1", "state"})) {
    auto read = state();
    const StateDTO current = co_await std::move(read);
    co_return HTTPResponse::json(current);
  }
  if (is("GET", {"v1", "events"})) {
    // A since parameter that is present but empty is treated like an absent one in events().
    const auto since = request.head.query.find("since");
    co_return events(since == request.head.query.end() ? std::nullopt
                                                       : std::optional<std::string>(since->second));
  }
  if (is("GET", {"v1", "devices"})) co_return devices();
  // Reading s[1] is in range: both shapes have exactly two segments.
  if (setup_.history && (is("GET", {"v1", "history"}) || is("GET", {"v1", "history.csv"}))) {
    auto read = history(std::move(request.head), s[1] == "history.csv");
    co_return co_await std::move(read);
  }
  // "me" stands for the authenticated device, so this path only ever changes the caller's own push
  // token.
  if (is("PUT", {"v1", "devices", "me", "apns"})) {
    auto set = setPushToken(device, std::move(request.body));
    co_return co_await std::move(set);
  }
  if (is("DELETE", {"v1", "devices", "*"})) {
    auto remove = removeDevice(s[2]);
    co_return co_await std::move(remove);
  }
  // A known resource reached with another method or shape gets 405; e.g. POST /v1/state.
  if (s.size() >= 2 && std::find(kResources.begin(), kResources.end(), s[1]) != kResources.end()) {
    co_return HTTPResponse::error(405, "Method not allowed");
  }
  co_return HTTPResponse::error(404, "Not found");
}

HTTPResponse APIRouter::devices() const {
  std::vector<DeviceDTO> out;
  for (const auto& device : setup_.store.devices()) out.push_back(deviceDTO(device));
  return HTTPResponse::json(out);
}

// Both run whole on the blocking executor: the store write blocks, and
// they are not coroutines of their own, which g++ 12 misjudges when it
// inlines them into route().
asio::awaitable<HTTPResponse> APIRouter::setPushToken(const DeviceRecord& device, std::string body) {
  // The store is captured by reference, while the id and body are copied into the lambda, so the
  // spawned work does not use the caller's device or request.
  return asio::co_spawn(
      setup_.blocking,
      [&store = setup_.store, id = device.id, body = std::move(body)]() -> asio::awaitable<HTTPResponse> {
        const auto dto = TollyAPI::decode<APNsTokenDTO>(body);
        if (!dto) co_return HTTPResponse::error(400, "Bad JSON");
        // An absent or empty apnsToken clears the registration; only a non-empty token must pass
        // the plausibility check.
        const bool hasToken = dto->apnsToken && !dto->apnsToken->empty();
        if (hasToken && !APNsPushSender::isPlausibleToken(*dto->apnsToken)) {
          co_return HTTPResponse::error(400, "Bad APNs token");
        }
        const std::optional<std::string> token = hasToken ? dto->apnsToken : std::nullopt;
        // An absent apnsSandbox counts as false.
        const bool sandbox = dto->apnsSandbox.value_or(false);
        // The write counts as saved unless updateDevice reports failure.
        const bool saved = !store.updateDevice(id, [&](DeviceRecord& d) {
          d.apnsToken = token;
          d.apnsSandbox = sandbox;
        }).failed();
        if (!saved) co_return HTTPResponse::error(503, "Could not save");
        // Answers with the record as stored, found by id among all devices.
        for (const auto& stored : store.devices()) {
          if (stored.id == id) co_return HTTPResponse::json(deviceDTO(stored));
        }
        co_return HTTPResponse::json(nullptr);  // Removed meanwhile.
      },
      asio::use_awaitable);
}

asio::awaitable<HTTPResponse> APIRouter::removeDevice(std::string idText) {
  return asio::co_spawn(
      setup_.blocking,
      [&store = setup_.store, idText = std::move(idText)]() -> asio::awaitable<HTTPResponse> {
        // A malformed id and an unknown one both answer 404; only a failed write gives 503.
        const auto id = UUID::parse(idText);
        if (!id) co_return HTTPResponse::error(404, "No such device");
        switch (store.removeDevice(*id).status) {
          case StoreResult::Status::failed: co_return HTTPResponse::error(503, "Could not save");
          case StoreResult::Status::unchanged: co_return HTTPResponse::error(404, "No such device");
          case StoreResult::Status::saved: break;
        }
        co_return HTTPResponse::noContent();
      },
      asio::use_awaitable);
}

// The database read blocks: on the blocking executor.
asio::awaitable<HTTPResponse> APIRouter::history(HTTPRequestHead head, bool csv) {
  // The endpoint and the head are captured by value, and csv is copied, so the spawned work does
  // not use this call's arguments.
  return asio::co_spawn(
      setup_.blocking,
      [endpoint = setup_.history, head = std::move(head), csv]() -> asio::awaitable<HTTPResponse> {
        co_return endpoint->answer(head, csv);
      },
      asio::use_awaitable);
}

// An absent or empty since lists the store's events with no lower bound; any other value must
// parse, or the answer is 400. now is the hub's wall time at the moment the list was built.
HTTPResponse APIRouter::events(const std::optional<std::string>& since) {
  std::optional<WallTime> from;
  if (since && !since->empty()) {
    from = parseSince(*since);
    if (!from) return HTTPResponse::error(400, "since must be ISO 8601 or unix seconds");
  }
  EventsDTO out;
  for (const auto& record : setup_.store.events(from)) {
    out.events.push_back({record.id, record.cameraID, record.cameraName, std::string(kindName(record.kind)),
                          record.startedAt, record.endedAt});
  }
  out.now = setup_.wallNow();
  return HTTPResponse::json(out);
}

// Takes the relay host from the Host header: trims it, unbrackets an IPv6 literal ('[x]:8080'
// gives 'x'), treats a single colon as the port separator ('hub.local:8080' gives 'hub.local') and
// keeps several unbracketed colons whole as bare IPv6. A loopback or empty result falls back to
// lanIP, which may itself be absent.
std::optional<std::string> APIRouter::relayHost(const std::optional<std::string>& hostHeader,
                                                const std::optional<std::string>& lanIP) {
  if (hostHeader) {
    std::string_view text = *hostHeader;
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    if (!text.empty()) {
      std::string host(text);
      const auto close = host.find(']');
      // A '[' with no ']' falls through to the colon count.
      if (host.front() == '[' && close != std::string::npos) {
        host = host.substr(1, close - 1);
      } else if (std::count(host.begin(), host.end(), ':') == 1) {
        host = host.substr(0, host.find(':'));
      }
      const std::string folded = lower(host);
      // A loopback host would point the phone at itself, so it falls back to lanIP.
      const bool loopback = folded == "localhost" || folded == "::1" || folded.starts_with("127.");
      if (!loopback && !host.empty()) return host;
    }
  }
  return lanIP;
}

asio::awaitable<std::vector<CameraDTO>> APIRouter::cameraDTOs(std::optional<std::string> hostHeader,
                                                              std::optional<DeviceRecord> device) {
  auto read = setup_.snapshots();
  const std::vector<WatcherSnapshot> snapshots = co_await std::move(read);
  // lanIP and relayStatus are optional callbacks; without them there is no LAN address and a
  // default RelayStatus.
  const std::optional<std::string> lanIP = setup_.lanIP ? setup_.lanIP() : std::nullopt;
  const RelayStatus relay = setup_.relayStatus ? setup_.relayStatus() : RelayStatus{};
  const std::optional<std::string> host =
      setup_.relayBindAddress ? setup_.relayBindAddress : relayHost(hostHeader, lanIP);
  // Relay fields are filled only when the relay is usable, a device is known and some host was
  // found.
  const bool withRelay = relay.usable && device && host;

  std::vector<CameraDTO> out;
  for (const auto& camera : setup_.store.cameras()) {
    CameraDTO dto;
    dto.id = camera.id;
    dto.name = camera.name;
    dto.username = camera.username;
    dto.url = LocalNames::rewriteLoopback(camera.url, lanIP);
    if (camera.substreamURL) dto.substreamURL = LocalNames::rewriteLoopback(*camera.substreamURL, lanIP);
    auto password = setup_.secrets.password(camera.id);
    // Passwords are awaited one camera at a time; only whether one exists is reported.
    const std::optional<std::string> known = co_await std::move(password);
    dto.hasPassword = known.has_value();
    const auto snapshot = std::find_if(snapshots.begin(), snapshots.end(),
                                       [&](const WatcherSnapshot& w) { return w.cameraID == camera.id; });
    // Set when the watcher's state is needsLogin or when the secret store reports the camera as
    // pending.
    dto.needsLogin = (snapshot != snapshots.end() && snapshot->state.kind == WatcherState::Kind::needsLogin) ||
                     setup_.secrets.isPending(camera.id);
    if (withRelay) {
      // Each camera's relay path is its lowercase id, with -sub appended for the substream, and
      // the device id is the relay username.
      const std::string path = camera.id.lowerString();
      dto.relayURL = relayURL(*host, setup_.relayPort, path);
      if (camera.substreamURL) dto.relaySubstreamURL = relayURL(*host, setup_.relayPort, path + "-sub");
      dto.relayUsername = device->id.string();
    }
    out.push_back(std::move(dto));
  }
  co_return out;
}

asio::awaitable<StateDTO> APIRouter::state() {
  auto read = setup_.snapshots();
  const std::vector<WatcherSnapshot> snapshots = co_await std::move(read);
  // Both clocks are read once, so every episode start is converted against the same pair of
  // readings.
  const double now = setup_.clock.now();
  const WallTime wallNow = setup_.wallNow();
  const std::optional<std::string> lanIP = setup_.lanIP ? setup_.lanIP() : std::nullopt;
  // Camera URLs by id; a snapshot for a camera no longer in the store gets an empty URL.
  std::map<UUID, std::string> urls;
  for (const auto& camera : setup_.store.cameras()) urls.emplace(camera.id, camera.url);

  StateDTO out;
  out.now = wallNow;
  for (const auto& snapshot : snapshots) {
    CameraStateDTO camera;
    camera.id = snapshot.cameraID;
    const auto url = urls.find(snapshot.cameraID);
    camera.url = LocalNames::rewriteLoopback(url == urls.end() ? std::string() : url->second, lanIP);
    // Requires watching, a healthy detector and a classification at most 5 seconds old on the hub
    // clock; e.g. last at 100 is ok at now 105 but not at 105.1.
    camera.detectorOK = snapshot.state.kind == WatcherState::Kind::watching &&
                        snapshot.detector.kind == DetectorHealth::Kind::ok && snapshot.lastClassificationAt &&
                        now - *snapshot.lastClassificationAt <= 5.0;
    if (snapshot.crying) {
      // Any cause other than voice is reported as "cry"; since is set only when the episode's
      // start time is known.
      camera.episode = snapshot.cryCause == EpisodeCause::voice ? "voice" : "cry";
      if (snapshot.episodeStartedAt) camera.since = wallAt(wallNow, now, *snapshot.episodeStartedAt);
    }
    out.cameras.push_back(std::move(camera));
  }
  co_return out;
}

}  // namespace tolly
