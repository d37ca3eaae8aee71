#pragma once

#include "server/http/HTTPRequestHead.h"

#include <string>

namespace tolly {

// A complete request as the server hands it to its handler.
struct HTTPRequest {
  HTTPRequestHead head;
  std::string body;  // Exactly head.contentLength bytes.
  std::string peer;  // The remote address as text, without port.
};

}  // namespace tolly
