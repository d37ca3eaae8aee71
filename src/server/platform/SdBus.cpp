/*
 * Opens a bus client, either on the default bus or on an explicit address, and hands it to `out`
 * only once every step succeeds.
 */
#include "server/platform/SdBus.h"

namespace tolly::sdbus {

int open(Which which, const std::optional<std::string>& address, Bus& out) {
  sd_bus* bus = nullptr;
  int rc;
  if (!address) {
    rc = which == Which::user ? sd_bus_open_user(&bus) : sd_bus_open_system(&bus);
  } else {
    rc = sd_bus_new(&bus);
    if (rc >= 0) rc = sd_bus_set_address(bus, address->c_str());
    if (rc >= 0) rc = sd_bus_set_bus_client(bus, 1);
    if (rc >= 0) rc = sd_bus_start(bus);
  }
  if (rc < 0) {
    // A failed step releases the partly built bus, and `out` is left untouched.
    if (bus) sd_bus_unref(bus);
    return rc;
  }
  out.reset(bus);
  return 0;
}

}  // namespace tolly::sdbus
