#pragma once

#include <span>
#include <string_view>

namespace tolly {

// One file of the web app, built into the program from src/server/web/site
// by cmake/EmbedWebApp.cmake.
struct WebAsset {
  std::string_view path;         // "/" for the page, "/app.<hash>.js" for the rest.
  std::string_view contentType;
  std::string_view bytes;
  bool immutable = false;        // Named by its content hash: it never changes.
};

// Every file, the page last. Static data, any thread.
std::span<const WebAsset> webAssets();

}  // namespace tolly
