/*
 * Publishes one DNS-SD service through the Avahi daemon and keeps publishing it as the daemon, the
 * host name or the service name changes. start() makes a threaded poll and arms a zero-delay
 * timeout, so connect() runs on the poll thread. Client callbacks lead to registerService, which
 * fills and commits an entry group; group callbacks then mark the service advertised, rename it
 * after a collision, or reset it and schedule a retry. A single reusable timeout drives every
 * retry, and each change of state_ goes to the listener. stop() joins the thread before it frees
 * the timeout, the client and the poll.
 */
#include "server/platform/AvahiServiceAdvertiser.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>

namespace tolly {
namespace {

// Wait before trying again after a failed connection, registration or group; a daemon that merely
// disconnected is retried at once instead.
constexpr unsigned kRetryMilliseconds = 5000;
// Bound on local renames in registerService: if all 100 names collide, the last result is still
// AVAHI_ERR_COLLISION, which is negative, so it is reported as a failed registration.
constexpr int kMaxRenames = 100;

std::string avahiError(int error) { return avahi_strerror(error); }

}  // namespace

// Static trampolines with the C signatures Avahi expects; the void* is the advertiser passed when
// the client, group or timeout was made, and friendship lets them reach its private handlers.
struct AvahiCallbacks {
  static void client(AvahiClient* client, AvahiClientState state, void* self) {
    static_cast<AvahiServiceAdvertiser*>(self)->onClient(client, state);
  }
  static void group(AvahiEntryGroup* group, AvahiEntryGroupState state, void* self) {
    static_cast<AvahiServiceAdvertiser*>(self)->onGroup(group, state);
  }
  static void retry(AvahiTimeout* timeout, void* self) {
    static_cast<AvahiServiceAdvertiser*>(self)->onRetry(timeout);
  }
};

AvahiServiceAdvertiser::~AvahiServiceAdvertiser() { stop(); }

void AvahiServiceAdvertiser::start(Service service, Listener listener) {
  // A second start while running is ignored, keeping the first service and listener.
  if (poll_) return;
  service_ = std::move(service);
  listener_ = std::move(listener);
  // State is rebuilt on each start; serviceName begins as the requested name and may later move to
  // an Avahi alternative.
  state_ = State{};
  state_.serviceName = service_.name;
  poll_ = avahi_threaded_poll_new();
  if (!poll_) {
    state_.problem = "avahi: cannot make its poll thread";
    report();
    return;
  }
  // Connect from the poll thread: a bus that does not answer may block the
  // first calls, and must not block the caller.
  retryLater(0);
  // If the thread cannot start, poll_ stays set, so later start() calls return at once until
  // stop() frees it.
  if (avahi_threaded_poll_start(poll_) < 0) {
    state_.problem = "avahi: cannot start its poll thread";
    report();
  }
}

void AvahiServiceAdvertiser::stop() {
  if (!poll_) return;
  avahi_threaded_poll_stop(poll_);  // Joins the thread: no callback runs after this.
  // With the thread joined, the timeout and client are freed here, on the caller's thread.
  const AvahiPoll* api = avahi_threaded_poll_get(poll_);
  if (retry_) api->timeout_free(retry_);
  retry_ = nullptr;
  // Freeing the client withdraws its groups from the daemon.
  dropClient();
  avahi_threaded_poll_free(poll_);
  poll_ = nullptr;
  // A null poll_ makes any later stop(), including the destructor's, return at once.
  listener_ = nullptr;
}

// Keeps at most one retry timeout: a pending one is moved to the new time, so a later call
// replaces the earlier schedule instead of adding a second connect. A delay of 0 fires on the poll
// loop's next pass.
void AvahiServiceAdvertiser::retryLater(unsigned milliseconds) {
  const AvahiPoll* api = avahi_threaded_poll_get(poll_);
  timeval when{};
  avahi_elapse_time(&when, milliseconds, 0);
  if (retry_) {
    api->timeout_update(retry_, &when);
  } else {
    retry_ = api->timeout_new(api, &when, &AvahiCallbacks::retry, this);
  }
}

void AvahiServiceAdvertiser::onRetry(AvahiTimeout* timeout) {
  // Disarming leaves retry_ allocated, so retryLater can re-arm the same timeout instead of making
  // another.
  avahi_threaded_poll_get(poll_)->timeout_update(timeout, nullptr);  // One shot.
  connect();
}

// Called before each reconnect and at stop, so the old client's records are withdrawn before a new
// client registers any.
void AvahiServiceAdvertiser::dropClient() {
  group_ = nullptr;  // Freed with its client.
  if (client_) avahi_client_free(client_);
  client_ = nullptr;
}

void AvahiServiceAdvertiser::connect() {
  // Failure callbacks only schedule a retry; the failed client is freed here, from the poll loop,
  // before its replacement is made.
  dropClient();
  int error = 0;
  // NO_FAIL: without a daemon the client waits for one (CONNECTING).
  client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL,
                             &AvahiCallbacks::client, this, &error);
  // With NO_FAIL an absent daemon is not an error, so a null client is some other failure; it is
  // reported and retried after 5 s. onClient uses the pointer it is given, not client_, so it does
  // not depend on client_ having been assigned yet.
  if (!client_) {
    state_.advertised = false;
    state_.problem = "avahi: " + avahiError(error) + "; retrying";
    report();
    retryLater(kRetryMilliseconds);
  }
}

// The int is the AvahiClientState passed through the trampoline.
void AvahiServiceAdvertiser::onClient(AvahiClient* client, int state) {
  switch (static_cast<AvahiClientState>(state)) {
    case AVAHI_CLIENT_S_RUNNING:
      // The host name is kept unchanged when Avahi returns none.
      if (const char* host = avahi_client_get_host_name_fqdn(client)) state_.hostName = host;
      state_.problem.clear();
      // Runs on every RUNNING, including after a host name change, so records reset while
      // registering are added again.
      registerService(client);
      break;
    case AVAHI_CLIENT_S_COLLISION:
    case AVAHI_CLIENT_S_REGISTERING:
      // The host name is being (re)registered: records made under the old
      // one are withdrawn and registered again once running.
      if (group_) avahi_entry_group_reset(group_);
      state_.advertised = false;
      report();
      break;
    case AVAHI_CLIENT_CONNECTING:
      state_.advertised = false;
      state_.problem = "avahi-daemon is not running; waiting for it";
      report();
      break;
    case AVAHI_CLIENT_FAILURE: {
      const int error = avahi_client_errno(client);
      state_.advertised = false;
      state_.problem = "avahi: " + avahiError(error) + "; retrying";
      report();
      // The client cannot be freed inside its own callback: recreate it
      // from the poll loop (at once when the daemon merely went away).
      retryLater(error == AVAHI_ERR_DISCONNECTED ? 0 : kRetryMilliseconds);
      break;
    }
  }
}

// Makes the group once per client, then fills and commits it. The outcome arrives later in
// onGroup: established, collision or failure.
void AvahiServiceAdvertiser::registerService(AvahiClient* client) {
  if (!group_) {
    group_ = avahi_entry_group_new(client, &AvahiCallbacks::group, this);
    if (!group_) {
      state_.problem = "avahi: " + avahiError(avahi_client_errno(client));
      report();
      return;
    }
  }
  // A non-empty group is already added and committed, so a repeated RUNNING leaves it alone; only
  // a reset group is filled again.
  if (!avahi_entry_group_is_empty(group_)) return;
  AvahiStringList* txt = nullptr;
  for (const auto& [key, value] : service_.txt) {
    // add_pair returns the new head; starting from null it builds the list of every TXT pair,
    // freed once the adds are done.
    txt = avahi_string_list_add_pair(txt, key.c_str(), value.c_str());
  }
  int result = 0;
  // Example: "Tolly Mac" already taken on this host becomes "Tolly Mac #2", which is tried next,
  // then "#3", up to 100 names.
  for (int attempt = 0; attempt < kMaxRenames; ++attempt) {
    result = avahi_entry_group_add_service_strlst(
        group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, static_cast<AvahiPublishFlags>(0),
        state_.serviceName.c_str(), service_.type.c_str(), nullptr, nullptr, service_.port, txt);
    // Taken by another service of this host: the same rule as a collision
    // on the network.
    if (result != AVAHI_ERR_COLLISION) break;
    takeAlternativeName();
  }
  avahi_string_list_free(txt);
  // The commit runs only if an add succeeded; a negative result from either resets the group and
  // retries in 5 s, keeping any rename already taken.
  if (result >= 0) result = avahi_entry_group_commit(group_);
  if (result < 0) {
    avahi_entry_group_reset(group_);
    state_.advertised = false;
    state_.problem = "avahi: cannot register \"" + state_.serviceName + "\": " + avahiError(result);
    report();
    retryLater(kRetryMilliseconds);
  }
}

void AvahiServiceAdvertiser::takeAlternativeName() {
  // Avahi allocates the alternative name; it is copied into the string and then released with
  // avahi_free.
  char* next = avahi_alternative_service_name(state_.serviceName.c_str());
  state_.serviceName = next;
  avahi_free(next);
}

void AvahiServiceAdvertiser::onGroup(AvahiEntryGroup* group, int state) {
  // Events from any group other than group_ are dropped, including any that arrive while group_ is
  // still null.
  if (group != group_) return;
  switch (static_cast<AvahiEntryGroupState>(state)) {
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
      state_.advertised = true;
      state_.problem.clear();
      report();
      break;
    // A collision on the network: the next name is taken and reported, and the group is reset and
    // registered again under it at once.
    case AVAHI_ENTRY_GROUP_COLLISION:
      takeAlternativeName();
      state_.advertised = false;
      report();
      avahi_entry_group_reset(group);
      registerService(avahi_entry_group_get_client(group));
      break;
    case AVAHI_ENTRY_GROUP_FAILURE:
      state_.advertised = false;
      state_.problem =
          "avahi: " + avahiError(avahi_client_errno(avahi_entry_group_get_client(group)));
      report();
      avahi_entry_group_reset(group);
      // The reset leaves the group empty for registerService; the retry then runs connect(), which
      // replaces the whole client.
      retryLater(kRetryMilliseconds);
      break;
    case AVAHI_ENTRY_GROUP_UNCOMMITED:
    case AVAHI_ENTRY_GROUP_REGISTERING:
      break;
  }
}

// The listener runs synchronously on the thread that reports: the poll thread, or the caller of
// start() when the poll cannot be made or started.
void AvahiServiceAdvertiser::report() {
  if (listener_) listener_(state_);
}

}  // namespace tolly
