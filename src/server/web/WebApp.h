#pragma once

#include "server/http/HTTPRequestHead.h"
#include "server/http/HTTPResponse.h"
#include "server/http/HTTPServer.h"

#include <optional>

namespace tolly {

// The parents' web page, answered on the API port beside the phone API: the
// page at "/" and its assets under names that carry their content hash, all
// built into the program (WebAssets). A GET needs nothing but the head, so
// the page is answered from the HTTP server's preflight and the request's
// body is never read. The page talks to the API like a phone does, with a
// bearer token; nothing here adds a CORS header, so a page from another
// origin cannot read the API's answers or send it a token.
//
// Stateless; every member may be called from any thread.
class WebApp {
public:
  // The page's own policy: scripts, styles, images and requests only from
  // this origin, no inline code, no framing.
  static constexpr const char* kContentSecurityPolicy =
      "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
      "object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

  // The answer for a request of a page path: the file for GET, 405 for
  // other methods; absent for every other path (the API's).
  static std::optional<HTTPResponse> answer(const HTTPRequestHead& head);

  // Whether a browser sent the request from a page of another origin (its
  // Origin header names another host than the request's Host). Phone apps
  // send no Origin.
  static bool isForeign(const HTTPRequestHead& head);

  // `api` with the page in front of it: a request from another origin's
  // page is refused (403), so no web page can start pairing windows or burn
  // pairing guesses behind a parent's back; then what answer() answers;
  // then `api`.
  static HTTPServer::Preflight inFrontOf(HTTPServer::Preflight api);
};

}  // namespace tolly
