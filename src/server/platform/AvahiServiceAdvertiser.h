#pragma once

#include "server/http/ServiceAdvertiser.h"

struct AvahiClient;
struct AvahiEntryGroup;
struct AvahiThreadedPoll;
struct AvahiTimeout;

namespace tolly {

// DNS-SD through the Avahi daemon (over the D-Bus system bus; the bus named
// by DBUS_SYSTEM_BUS_ADDRESS when set). Avahi runs on a poll thread this
// object owns; every Avahi call and callback happens there, and state
// changes go to the listener from it.
//
// A missing daemon is a state ("not running"), waited for; when the daemon
// goes away and comes back, the client and its entry group are made anew; a
// service name taken by another host gives way to Avahi's alternative
// ("Tolly Mac on x #2"); a host name collision is followed by the new name.
class AvahiServiceAdvertiser final : public ServiceAdvertiser {
public:
  AvahiServiceAdvertiser() = default;
  ~AvahiServiceAdvertiser() override;  // Stops first.
  AvahiServiceAdvertiser(const AvahiServiceAdvertiser&) = delete;
  AvahiServiceAdvertiser& operator=(const AvahiServiceAdvertiser&) = delete;

  void start(Service service, Listener listener) override;
  void stop() override;

private:
  friend struct AvahiCallbacks;  // Avahi's C callbacks, on the poll thread.

  // Poll thread only.
  void onClient(AvahiClient* client, int state);
  void onGroup(AvahiEntryGroup* group, int state);
  void onRetry(AvahiTimeout* timeout);
  void connect();
  void dropClient();
  void retryLater(unsigned milliseconds);
  void registerService(AvahiClient* client);
  void takeAlternativeName();
  void report();

  AvahiThreadedPoll* poll_ = nullptr;  // Set by start(), cleared by stop().

  // Poll thread only once started.
  Service service_;
  Listener listener_;
  AvahiClient* client_ = nullptr;
  AvahiEntryGroup* group_ = nullptr;
  AvahiTimeout* retry_ = nullptr;
  State state_;
};

}  // namespace tolly
