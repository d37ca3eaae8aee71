#include "server/platform/KeychainSecretStore.h"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <algorithm>

namespace tolly {
namespace {

constexpr const char* kLabel = "Tolly Mac camera login";
constexpr const char* kBusName = "org.freedesktop.secrets";
constexpr const char* kPath = "/org/freedesktop/secrets";
constexpr const char* kInterface = "org.freedesktop.Secret.Service";
constexpr GDBusConnectionFlags kBusFlags = static_cast<GDBusConnectionFlags>(
    G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);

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

// Owns a GError and gives its message.
class Error {
public:
  ~Error() {
    if (error_) g_error_free(error_);
  }
  GError** out() { return &error_; }
  explicit operator bool() const { return error_ != nullptr; }
  std::string message() const { return error_ ? error_->message : "unknown error"; }

private:
  GError* error_ = nullptr;
};

class Attributes {
public:
  Attributes(const std::string& service, const std::string& account)
      : table_(secret_attributes_build(schema(), "service", service.c_str(), "account",
                                       account.c_str(), nullptr)) {}
  ~Attributes() { g_hash_table_unref(table_); }
  GHashTable* get() const { return table_; }

private:
  GHashTable* table_;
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
  g_object_unref(source);  // The probe's own connection.
}

void onProbeBus(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ProbeRef> probe(static_cast<ProbeRef*>(data));
  GDBusConnection* bus = g_dbus_connection_new_for_address_finish(result, nullptr);
  if (!bus || (*probe)->done) {
    if (bus) g_object_unref(bus);
    (*probe)->done = true;
    return;
  }
  // Reading a property of the service needs no unlocked collection and shows
  // no prompt; it is answered by whoever owns the Secret Service's name.
  g_dbus_connection_call(bus, kBusName, kPath, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", kInterface, "Collections"), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NONE, (*probe)->timeoutMs, (*probe)->cancel,
                         onProbeReply, new ProbeRef(*probe));
}

gboolean onProbeTimeout(gpointer data) {
  auto& probe = *static_cast<ProbeRef*>(data);
  probe->done = true;
  g_cancellable_cancel(probe->cancel);
  return G_SOURCE_REMOVE;
}

constexpr const char* kLocked = "the keyring is locked (unlock it in the keyring unlock dialog)";

// Whether an item with these attributes exists but is locked. libsecret's
// lookup answers such an item, once its unlock prompt is dismissed, with no
// value and no error, and its clear skips it: both must not read as "none".
bool lockedItemMatches(SecretService* service, GHashTable* attributes) {
  GList* items = secret_service_search_sync(service, schema(), attributes, SECRET_SEARCH_ALL,
                                            nullptr, nullptr);
  bool locked = false;
  for (GList* i = items; i; i = i->next) locked = locked || secret_item_get_locked(SECRET_ITEM(i->data));
  g_list_free_full(items, g_object_unref);
  return locked;
}

}  // namespace

// The session bus and a Secret Service proxy on it with its session open.
// Shared by the calls that use it.
class KeychainSecretStore::Connection {
public:
  Connection(GDBusConnection* bus, SecretService* service) : bus_(bus), service_(service) {}
  ~Connection() {
    g_object_unref(service_);
    g_object_unref(bus_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  SecretService* service() const { return service_; }

private:
  GDBusConnection* const bus_;
  SecretService* const service_;
};

KeychainSecretStore::KeychainSecretStore(std::string service) : service_(std::move(service)) {}

std::shared_ptr<KeychainSecretStore::Connection> KeychainSecretStore::connect(std::string& reason) {
  std::lock_guard lock(lock_);
  if (connection_) return connection_;
  Error error;
  // libsecret rides on GIO's shared session connection. Held here, it stays
  // the one libsecret picks up; when it is dropped after a failure and nobody
  // else holds it, the next call makes a new one.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out());
  if (!bus) {
    reason = error.message();
    return nullptr;
  }
  // By default the shared connection ends the process when the bus goes
  // away; the hub outlives its bus.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  // A service object of our own (not libsecret's cached default one), so
  // dropping it really lets go of the connection.
  SecretService* service = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr,
                                                    SECRET_SERVICE_OPEN_SESSION, nullptr,
                                                    error.out());
  if (!service) {
    reason = error.message();
    g_object_unref(bus);
    return nullptr;
  }
  connection_ = std::make_shared<Connection>(bus, service);
  return connection_;
}

void KeychainSecretStore::drop(const std::shared_ptr<Connection>& connection) {
  std::shared_ptr<Connection> dropped;
  std::lock_guard lock(lock_);
  if (connection_ == connection) dropped.swap(connection_);
}

SecretLookup KeychainSecretStore::lookup(const UUID& id) {
  const std::string account = id.string();
  std::string reason;
  auto connection = connect(reason);
  if (!connection) {
    log_.error("keyring read for camera " + account + " failed: " + reason);
    return SecretLookup::failed("the keyring cannot be reached (" + reason + ")");
  }
  Error error;
  const Attributes attributes(service_, account);
  SecretValue* value = secret_service_lookup_sync(connection->service(), schema(), attributes.get(),
                                                  nullptr, error.out());
  if (error) {
    log_.error("keyring read for camera " + account + " failed: " + error.message());
    drop(connection);
    return SecretLookup::failed("the keyring could not be read (" + error.message() + ")");
  }
  if (!value) {
    if (lockedItemMatches(connection->service(), attributes.get())) {
      log_.error("keyring read for camera " + account + " failed: the keyring stayed locked");
      return SecretLookup::failed(kLocked);
    }
    return SecretLookup::notFound();
  }
  const gchar* text = secret_value_get_text(value);  // Null unless UTF-8 text.
  std::string password = text ? text : "";
  secret_value_unref(value);
  if (password.empty()) return SecretLookup::notFound();
  return SecretLookup::found(std::move(password));
}

bool KeychainSecretStore::setPassword(const std::optional<std::string>& password, const UUID& id) {
  const std::string account = id.string();
  const bool store = password && !password->empty();
  // The keyring keeps text; bytes that are not UTF-8 would not read back.
  if (store && !g_utf8_validate(password->data(), static_cast<gssize>(password->size()), nullptr)) {
    return false;
  }
  std::string reason;
  auto connection = connect(reason);
  if (!connection) {
    log_.error("keyring write for camera " + account + " failed: " + reason);
    return false;
  }
  Error error;
  const Attributes attributes(service_, account);
  if (store) {
    SecretValue* value =
        secret_value_new(password->data(), static_cast<gssize>(password->size()), "text/plain");
    // Replaces an item with the same attributes in one step.
    secret_service_store_sync(connection->service(), schema(), attributes.get(),
                              SECRET_COLLECTION_DEFAULT, kLabel, value, nullptr, error.out());
    secret_value_unref(value);
  } else {
    // False without an error means nothing unlocked was removed; a locked
    // item is left in place and checked for below.
    secret_service_clear_sync(connection->service(), schema(), attributes.get(), nullptr,
                              error.out());
    if (!error && lockedItemMatches(connection->service(), attributes.get())) {
      log_.error("keyring write for camera " + account + " failed: the keyring is locked");
      return false;
    }
  }
  if (error) {
    log_.error("keyring write for camera " + account + " failed: " + error.message());
    drop(connection);
    return false;
  }
  return true;
}

std::optional<std::vector<UUID>> KeychainSecretStore::storedIDs() {
  std::string reason;
  auto connection = connect(reason);
  if (!connection) return std::nullopt;
  GHashTable* attributes = secret_attributes_build(schema(), "service", service_.c_str(), nullptr);
  Error error;
  GList* items = secret_service_search_sync(connection->service(), schema(), attributes, SECRET_SEARCH_ALL,
                                            nullptr, error.out());
  g_hash_table_unref(attributes);
  if (error) {
    log_.error("keyring search failed: " + error.message());
    drop(connection);
    return std::nullopt;
  }
  std::vector<UUID> ids;
  for (GList* i = items; i; i = i->next) {
    GHashTable* found = secret_item_get_attributes(SECRET_ITEM(i->data));
    const auto* account = static_cast<const char*>(g_hash_table_lookup(found, "account"));
    if (account) {
      if (auto id = UUID::parse(account)) ids.push_back(*id);
    }
    g_hash_table_unref(found);
  }
  g_list_free_full(items, g_object_unref);
  return ids;
}

bool KeychainSecretStore::serviceAnswers(double timeoutSeconds) {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!address) return false;
  auto probe = std::make_shared<Probe>();
  probe->timeoutMs = std::max(1, static_cast<int>(timeoutSeconds * 1000));
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);

  GSource* timer = g_timeout_source_new(static_cast<guint>(probe->timeoutMs));
  g_source_set_callback(timer, onProbeTimeout, new ProbeRef(probe),
                        [](gpointer p) { delete static_cast<ProbeRef*>(p); });
  g_source_attach(timer, context);

  g_dbus_connection_new_for_address(address, kBusFlags, nullptr, probe->cancel, onProbeBus,
                                    new ProbeRef(probe));
  g_free(address);
  while (!probe->done) g_main_context_iteration(context, TRUE);

  g_source_destroy(timer);
  g_source_unref(timer);
  g_main_context_pop_thread_default(context);
  // Callbacks still queued hold the context and their own share of the probe.
  g_main_context_unref(context);
  return probe->answered;
}

}  // namespace tolly
