/*
 * Holds one Redactor for the internal login and one per camera, and passes each line through them
 * all in turn.
 */
#include "server/relay/RelayLogScrubber.h"

#include "server/relay/RelayConfigBuilder.h"

namespace tolly {

RelayLogScrubber::RelayLogScrubber(const std::vector<RelaySource>& sources,
                                   std::string_view internalSecret) {
  redactors_.emplace_back(
      CameraEndpoint{"", RelayConfigBuilder::internalUser, std::string(internalSecret)});
  for (const auto& source : sources) {
    redactors_.emplace_back(CameraEndpoint{source.url, source.username, source.password});
  }
}

std::string RelayLogScrubber::scrub(std::string_view line) const {
  std::string out(line);
  // Each redactor works on the previous one's output, so every redactor sees the text already
  // cleaned by those before it.
  for (const auto& redactor : redactors_) out = redactor.scrub(out);
  return out;
}

}  // namespace tolly
