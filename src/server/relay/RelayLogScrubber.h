#pragma once

#include "core/model/Redactor.h"
#include "server/relay/RelaySource.h"

#include <string>
#include <string_view>
#include <vector>

namespace tolly {

// Cleans each line the relay prints before it reaches "relay.log": URL
// logins, every camera password in its plain, URL-encoded and Basic forms,
// the internal user's secret, and any Basic credential a reader sent (phone
// tokens are known to the hub only as digests). Immutable once built; any
// thread.
class RelayLogScrubber {
public:
  RelayLogScrubber(const std::vector<RelaySource>& sources, std::string_view internalSecret);

  std::string scrub(std::string_view line) const;

private:
  std::vector<Redactor> redactors_;
};

}  // namespace tolly
