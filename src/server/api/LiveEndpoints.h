#pragma once

#include "server/http/HTTPRequest.h"
#include "server/http/HTTPResponse.h"
#include "server/relay/RelayWhepForward.h"
#include "server/storage/DeviceRecord.h"

#include <asio/awaitable.hpp>

#include <string>

namespace tolly {

class Store;

// Live sound and picture for a paired phone's browser, through the relay:
// POST /v1/cameras/{id}/whep takes the browser's WHEP offer
// (application/sdp) and answers 201 with the relay's answer SDP and a
// Location under the same camera; DELETE on that location ends the session.
// The router has checked the phone's token; the relay checks that the phone
// is still paired when the offer arrives, and ends the sessions of a phone
// or a camera that goes. Refusals use the API's error format. Any thread.
class LiveEndpoints {
public:
  LiveEndpoints(const Store& store, RelayWhepForward& relay);

  asio::awaitable<HTTPResponse> open(std::string cameraId, HTTPRequest request, DeviceRecord device);
  asio::awaitable<HTTPResponse> close(std::string cameraId, std::string session, DeviceRecord device);

private:
  const Store& store_;
  RelayWhepForward& relay_;
};

}  // namespace tolly
