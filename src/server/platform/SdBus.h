#pragma once

// An sd-bus connection owned by a unique_ptr, opened on the user's or the
// system's bus, or on an explicit address (tests start their own bus).

#include <systemd/sd-bus.h>

#include <memory>
#include <optional>
#include <string>

namespace tolly::sdbus {

struct BusDeleter {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusDeleter>;

enum class Which { user, system };

// Opens `address`, or the default bus of `which` without one. Returns 0 and
// sets `out`, or a negative errno.
int open(Which which, const std::optional<std::string>& address, Bus& out);

}  // namespace tolly::sdbus
