#include "server/api/LiveEndpoints.h"

#include "server/storage/Store.h"
#include "support/FreePort.h"
#include "support/TempFolder.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <optional>

namespace tolly {
namespace {

const UUID kCam = *UUID::parse("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");

HTTPRequest offer(const std::string& type) {
  HTTPRequest request;
  request.head.method = "POST";
  request.head.headers = {{"content-type", type}};
  request.body = "v=0\r\n";
  return request;
}

// What the hub answers by itself, before or instead of the relay: an
// unknown camera, an offer of another type, a relay that is not running or
// does not answer; each in the API's error format.
TEST(LiveEndpointsTest, RefusesWhatTheRelayCannotAnswer) {
  test::TempFolder folder;
  Store store(folder.path());
  ASSERT_TRUE(store.upsertCamera({kCam, "Nursery", "rtsp://10.0.0.5/live", std::nullopt}).saved());
  const std::uint16_t closed = test::freeLoopbackPort();  // Nothing listens there.
  const struct {
    const char* name;
    std::string camera;
    std::string type;
    std::optional<RelayWhepForward::Access> relay;
    HTTPResponse want;
  } cases[] = {
      {"unknown camera", UUID::random().string(), "application/sdp", std::nullopt,
       HTTPResponse::error(404, "No such camera")},
      {"not an id", "nursery", "application/sdp", std::nullopt, HTTPResponse::error(404, "No such camera")},
      {"JSON", kCam.string(), "application/json", std::nullopt,
       HTTPResponse::error(400, "Send the offer as application/sdp")},
      {"relay off", kCam.string(), "application/SDP; charset=utf-8", std::nullopt,
       HTTPResponse::error(503, "Live listening needs the relay, which is not running")},
      {"relay silent", kCam.string(), "application/sdp", RelayWhepForward::Access{closed, "tollymac", "secret"},
       HTTPResponse::error(503, "The relay did not answer")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayWhepForward forward([&] { return c.relay; });
    LiveEndpoints live(store, forward);
    asio::io_context context;
    auto answer = asio::co_spawn(context, live.open(c.camera, offer(c.type), DeviceRecord{}), asio::use_future);
    context.run();
    EXPECT_EQ(answer.get(), c.want);
  }
}

}  // namespace
}  // namespace tolly
