#include "server/platform/KeychainSecretStore.h"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <algorithm>
#include <memory>

namespace tolly {
namespace {

constexpr const char* kLabel = "Tolly Mac camera login";

const SecretSchema* schema() {
  static const SecretSchema kSchema = [] {
    SecretSchema s{};
    s.name = "com.quarnel.tollymac.CameraLogin";
    // Items are found by service and account alone, whoever wrote them.
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &kSchema;
}

struct ErrorDeleter {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorDeleter>;

struct ObjectDeleter {
  void operator()(gpointer o) const { g_object_unref(o); }
};

// The session bus libsecret is about to use, held for the length of a call.
// GIO's shared session connection ends the process when the bus goes away;
// a hub outlives its bus, so that is switched off here, before libsecret
// picks the same shared connection up.
class SessionBus {
public:
  SessionBus() {
    GError* error = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    error_.reset(error);
    if (bus_) g_dbus_connection_set_exit_on_close(bus_, FALSE);
  }
  ~SessionBus() {
    if (bus_) g_object_unref(bus_);
  }
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  GDBusConnection* get() const { return bus_; }
  std::string reason() const { return error_ ? error_->message : "no session bus"; }

private:
  GDBusConnection* bus_ = nullptr;
  ErrorPtr error_;
};

// State of one bounded probe, shared with its callbacks: after a timeout the
// caller returns while a callback may still be queued.
struct Probe {
  GCancellable* cancel = g_cancellable_new();
  int timeoutMs = 0;
  bool done = false;
  bool answered = false;
  ~Probe() { g_object_unref(cancel); }
};
using ProbeRef = std::shared_ptr<Probe>;

void onProbeReply(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ProbeRef> probe(static_cast<ProbeRef*>(data));
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
  if (reply) g_variant_unref(reply);
  (*probe)->answered = reply != nullptr;
  (*probe)->done = true;
}

void onProbeBus(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ProbeRef> probe(static_cast<ProbeRef*>(data));
  GDBusConnection* bus = g_bus_get_finish(result, nullptr);
  if (!bus || (*probe)->done) {
    if (bus) g_object_unref(bus);
    (*probe)->done = true;
    return;
  }
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  // Reading a property of the service needs no unlocked collection and shows
  // no prompt; it is answered by whoever owns the Secret Service's name.
  g_dbus_connection_call(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                         "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.freedesktop.Secret.Service", "Collections"),
                         G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, (*probe)->timeoutMs,
                         (*probe)->cancel, onProbeReply, new ProbeRef(*probe));
  g_object_unref(bus);
}

gboolean onProbeTimeout(gpointer data) {
  auto& probe = *static_cast<ProbeRef*>(data);
  probe->done = true;
  g_cancellable_cancel(probe->cancel);
  return G_SOURCE_REMOVE;
}

}  // namespace

KeychainSecretStore::KeychainSecretStore(std::string service) : service_(std::move(service)) {}

SecretLookup KeychainSecretStore::lookup(const UUID& id) {
  const std::string account = id.string();
  SessionBus bus;
  if (!bus.get()) {
    log_.error("keyring read for camera " + account + " failed: " + bus.reason());
    return SecretLookup::failed();
  }
  GError* raw = nullptr;
  gchar* password = secret_password_lookup_nonpageable_sync(
      schema(), nullptr, &raw, "service", service_.c_str(), "account", account.c_str(), nullptr);
  ErrorPtr error(raw);
  if (error) {
    log_.error("keyring read for camera " + account + " failed: " + error->message);
    disconnect();
    return SecretLookup::failed();
  }
  if (!password) return SecretLookup::notFound();
  std::string value(password);
  secret_password_free(password);
  if (value.empty()) return SecretLookup::notFound();
  return SecretLookup::found(std::move(value));
}

bool KeychainSecretStore::setPassword(const std::optional<std::string>& password, const UUID& id) {
  const std::string account = id.string();
  const bool store = password && !password->empty();
  // The keyring keeps text; bytes that are not UTF-8 would not read back.
  if (store && !g_utf8_validate(password->data(), static_cast<gssize>(password->size()), nullptr)) {
    return false;
  }
  SessionBus bus;
  if (!bus.get()) {
    log_.error("keyring write for camera " + account + " failed: " + bus.reason());
    return false;
  }
  GError* raw = nullptr;
  if (store) {
    // Replaces an item with the same attributes in one step.
    secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, kLabel, password->c_str(),
                               nullptr, &raw, "service", service_.c_str(), "account",
                               account.c_str(), nullptr);
  } else {
    // False without an error means there was nothing to remove.
    secret_password_clear_sync(schema(), nullptr, &raw, "service", service_.c_str(), "account",
                               account.c_str(), nullptr);
  }
  ErrorPtr error(raw);
  if (error) {
    log_.error("keyring write for camera " + account + " failed: " + error->message);
    disconnect();
    return false;
  }
  return true;
}

bool KeychainSecretStore::serviceAnswers(double timeoutSeconds) {
  auto probe = std::make_shared<Probe>();
  probe->timeoutMs = std::max(1, static_cast<int>(timeoutSeconds * 1000));
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);

  GSource* timer = g_timeout_source_new(static_cast<guint>(probe->timeoutMs));
  auto* timerRef = new ProbeRef(probe);
  g_source_set_callback(
      timer, onProbeTimeout, timerRef, [](gpointer p) { delete static_cast<ProbeRef*>(p); });
  g_source_attach(timer, context);

  g_bus_get(G_BUS_TYPE_SESSION, probe->cancel, onProbeBus, new ProbeRef(probe));
  while (!probe->done) g_main_context_iteration(context, TRUE);

  g_source_destroy(timer);
  g_source_unref(timer);
  g_main_context_pop_thread_default(context);
  // Callbacks still queued hold the context and their own share of the probe.
  g_main_context_unref(context);
  return probe->answered;
}

void KeychainSecretStore::disconnect() { secret_service_disconnect(); }

}  // namespace tolly
