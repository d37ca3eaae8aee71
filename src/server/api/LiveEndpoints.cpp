/*
 * Forwards a phone browser's WHEP offer and hang-up to the relay for one camera. open checks that
 * the camera is stored and the body is SDP, posts it to the camera's main relay path under the
 * device id, and rewrites the relay's session location into a hub URL; close sends the delete.
 * refusal maps relay failures so the hub's own faults become 503 and only relay errors with a JSON
 * message keep their status.
 */
#include "server/api/LiveEndpoints.h"

#include "server/relay/RelayPaths.h"
#include "server/storage/Store.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace tolly {
namespace {

constexpr const char* kNoRelay = "Live listening needs the relay, which is not running";
constexpr const char* kRelayDidNotAnswer = "The relay did not answer";

// The relay's refusal in the API's words: its status and message, except
// what is the hub's fault, not the phone's.
HTTPResponse refusal(const RelayWhepForward::Answer& answer) {
  // Status 0 means the relay gave no HTTP answer.
  if (answer.status == 0) return HTTPResponse::error(503, kRelayDidNotAnswer);
  if (answer.status == 401) return HTTPResponse::error(503, kRelayDidNotAnswer);  // The hub's own login.
  // Parsed without exceptions: bad JSON gives a discarded value, which is not an object. So 403
  // {"error":"Device not paired"} passes as 403 with that message, while a 302 or a plain-text 500
  // becomes 503.
  const auto json = nlohmann::json::parse(answer.body, nullptr, false);
  const auto error = json.is_object() ? json.find("error") : json.end();
  if (answer.status < 400 || answer.status > 599 || error == json.end() || !error->is_string()) {
    return HTTPResponse::error(503, "Could not start live listening");
  }
  return HTTPResponse::error(static_cast<int>(answer.status), error->get<std::string>());
}

// Reads the store's camera list on every call.
bool known(const Store& store, const UUID& id) {
  const auto cameras = store.cameras();
  return std::any_of(cameras.begin(), cameras.end(), [&](const auto& camera) { return camera.id == id; });
}

}  // namespace

LiveEndpoints::LiveEndpoints(const Store& store, RelayWhepForward& relay) : store_(store), relay_(relay) {}

asio::awaitable<HTTPResponse> LiveEndpoints::open(std::string cameraId, HTTPRequest request, DeviceRecord device) {
  const auto id = UUID::parse(cameraId);
  if (!id || !known(store_, *id)) co_return HTTPResponse::error(404, "No such camera");
  std::string type = request.head.header("content-type").value_or("");
  // Compared without case and without parameters: "Application/SDP; charset=utf-8" passes.
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
  if (type.substr(0, type.find(';')) != "application/sdp") {
    co_return HTTPResponse::error(400, "Send the offer as application/sdp");
  }
  const auto video = request.head.query.find("video");
  // Video is on unless the query says exactly video=0; any other value, or none, keeps it.
  auto forward = relay_.post(RelayPaths::main(*id), device.id.string(),
                             video == request.head.query.end() || video->second != "0", std::move(request.body));
  const auto answer = co_await std::move(forward);
  // No answer at all means the relay is not running.
  if (!answer) co_return HTTPResponse::error(503, kNoRelay);
  // The camera is in the store: a relay that does not serve it yet has not
  // read the file that adds it (a camera added a moment ago), so the page
  // tries again instead of giving up.
  if (answer->status == 404) co_return HTTPResponse::error(503, "The relay is still taking this camera up");
  if (answer->status != 201) co_return refusal(*answer);
  // The session is the text after the last '/'; with no slash, rfind gives npos, npos + 1 is 0 and
  // the whole location is taken. A trailing slash leaves it empty.
  const std::string session = answer->location.substr(answer->location.rfind('/') + 1);
  if (session.empty()) co_return HTTPResponse::error(503, kRelayDidNotAnswer);
  // The Location names the hub's own route, so the DELETE brings back the camera and the session
  // close needs.
  co_return HTTPResponse{201,
                         {{"Content-Type", "application/sdp"},
                          {"Location", "/v1/cameras/" + id->string() + "/whep/" + session}},
                         answer->body};
}

asio::awaitable<HTTPResponse> LiveEndpoints::close(std::string cameraId, std::string session, DeviceRecord device) {
  const auto id = UUID::parse(cameraId);
  // close only requires the id to parse; it does not look the camera up in the store.
  if (!id) co_return HTTPResponse::error(404, "No such camera");
  auto forward = relay_.remove(RelayPaths::main(*id), std::move(session), device.id.string());
  const auto answer = co_await std::move(forward);
  if (!answer) co_return HTTPResponse::error(503, kNoRelay);
  // Both 200 and 204 from the relay become 204.
  if (answer->status == 204 || answer->status == 200) co_return HTTPResponse::noContent();
  co_return refusal(*answer);
}

}  // namespace tolly
