/*
 * Keeps small binary secrets in the session's Secret Service, each filed under a service and
 * account pair. Opening first proves that a session bus and a running service are there, and the
 * resulting store owns that one service reference until it is destroyed. Reading, adding and
 * removing each take the mutex and start with the same search by schema and attributes. What the
 * search returns, together with the state of the default collection, decides the status; GLib
 * errors all end as kFailure.
 */
#include "platform/linux/SecretServiceStore.hpp"

#include <libsecret/secret.h>

#include <string>

#include "platform/linux/GlibDbus.hpp"
#include "qx/BuildConfig.hpp"

namespace qx::platform {

namespace {

constexpr std::string_view kSchemaSuffix = ".generic-password";
constexpr const char* kServiceAttribute = "service";
constexpr const char* kAccountAttribute = "account";
constexpr const char* kContentType = "application/octet-stream";

// Both statics are built once, on the first call. The schema keeps a bare pointer into name, so
// name must stay static and be declared before it.
const SecretSchema* schema() {
  static const std::string name =
      std::string(build::kVendorIdentifierPrefix) + std::string(kSchemaSuffix);
  static const SecretSchema schema = [] {
    // Zeroing the struct also ends the attribute list, since libsecret stops at the first entry
    // whose name is null.
    SecretSchema built{};
    built.name = name.c_str();
    // Without SECRET_SCHEMA_DONT_MATCH_NAME the schema name takes part in matching, so changing
    // the prefix or suffix would hide items stored before.
    built.flags = SECRET_SCHEMA_NONE;
    built.attributes[0] = {kServiceAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
    built.attributes[1] = {kAccountAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return built;
  }();
  return &schema;
}

struct TableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using Attributes = std::unique_ptr<GHashTable, TableUnref>;

// Borrows the strings: they must outlive the table.
Attributes attributesOf(const std::string& service, const std::string& account) {
  // No free functions are given, so dropping the table leaves the keys and values alone. The casts
  // below only satisfy GLib's untyped pointers.
  Attributes table(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(table.get(), const_cast<char*>(kServiceAttribute),
                      const_cast<char*>(service.c_str()));
  g_hash_table_insert(table.get(), const_cast<char*>(kAccountAttribute),
                      const_cast<char*>(account.c_str()));
  return table;
}

struct ItemsFree {
  void operator()(GList* items) const { g_list_free_full(items, g_object_unref); }
};
using Items = std::unique_ptr<GList, ItemsFree>;

struct ValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using Value = std::unique_ptr<SecretValue, ValueUnref>;

// Every item of ours named (service, account), unlocked ones with their
// secrets loaded; locked ones are listed but never unlocked (no prompt).
bool search(SecretService* service, const std::string& serviceName, const std::string& account,
            Items& items) {
  Attributes attributes = attributesOf(serviceName, account);
  GError* error = nullptr;
  GList* found = secret_service_search_sync(
      service, schema(), attributes.get(),
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr,
      &error);
  glib::Error owned(error);
  items.reset(found);
  return error == nullptr;
}

// Callers go on only with kOpen. kNone means that no collection carries the default alias,
// kUnknown that asking for it failed.
enum class Place { kOpen, kLocked, kNone, kUnknown };

// Where a new item would go: the default collection. Its state decides what
// an empty search means.
Place defaultCollection(SecretService* service, glib::Object<SecretCollection>& collection) {
  GError* error = nullptr;
  collection.reset(secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                    SECRET_COLLECTION_NONE, nullptr, &error));
  glib::Error owned(error);
  if (error != nullptr) return Place::kUnknown;
  // A null collection without an error is a valid answer: the alias points nowhere.
  if (!collection) return Place::kNone;
  return secret_collection_get_locked(collection.get()) ? Place::kLocked : Place::kOpen;
}

}  // namespace

std::unique_ptr<SecretServiceStore> SecretServiceStore::open() {
  glib::silenceMessages();
  // Never let GLib look for a bus elsewhere (it would try an X11 autolaunch).
  if (!glib::busAddress(glib::Bus::kSession)) return nullptr;
  GError* error = nullptr;
  // libsecret speaks over GLib's shared session connection, which by default
  // ends the process when the bus goes away; ours must only fail calls.
  glib::Object<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  glib::Error busError(error);
  if (!bus) return nullptr;
  g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
  // GLib requires the error pointer to be null before a call, and it may still hold the bus error.
  error = nullptr;
  SecretService* service =
      secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, nullptr, &error);
  glib::Error serviceError(error);
  if (service == nullptr) return nullptr;
  // A proxy can be made even when nobody holds the service's name. Only a name owner shows that
  // something is there to answer.
  gchar* owner = g_dbus_proxy_get_name_owner(G_DBUS_PROXY(service));
  const bool present = owner != nullptr;
  g_free(owner);
  if (!present) {
    g_object_unref(service);
    return nullptr;
  }
  // The reference moves into the store, whose destructor drops it. The early return above has to
  // drop it by hand.
  return std::unique_ptr<SecretServiceStore>(new SecretServiceStore(service));
}

SecretServiceStore::~SecretServiceStore() { g_object_unref(service_); }

// Fills value only on kSuccess; with any other status it is left as it was. Several matching items
// are accepted as long as their bytes agree.
SecretStatus SecretServiceStore::read(const std::string& service, const std::string& account,
                                      std::vector<uint8_t>& value) {
  std::lock_guard lock(mutex_);
  Items items;
  if (!search(service_, service, account, items)) return SecretStatus::kFailure;
  if (items == nullptr) {
    glib::Object<SecretCollection> collection;
    return defaultCollection(service_, collection) == Place::kOpen ? SecretStatus::kNotFound
                                                                   : SecretStatus::kFailure;
  }
  std::optional<std::vector<uint8_t>> found;
  for (GList* at = items.get(); at != nullptr; at = at->next) {
    auto* item = static_cast<SecretItem*>(at->data);
    // One locked item fails the whole read, even after others were read, because its value can't
    // be compared.
    if (secret_item_get_locked(item)) return SecretStatus::kFailure;
    Value secret(secret_item_get_secret(item));
    if (!secret) return SecretStatus::kFailure;
    gsize length = 0;
    const auto* bytes = reinterpret_cast<const uint8_t*>(secret_value_get(secret.get(), &length));
    // Copied by length, so zero bytes inside the secret survive, and the copy outlives the
    // SecretValue.
    std::vector<uint8_t> bytesOfItem(bytes, bytes + length);
    // Two items holding 01 02 give 01 02; one holding 01 02 and another 01 03 give kFailure.
    if (found && *found != bytesOfItem) return SecretStatus::kFailure;
    found = std::move(bytesOfItem);
  }
  // The list wasn't empty, so the loop ran at least once and found is set.
  value = std::move(*found);
  return SecretStatus::kSuccess;
}

SecretStatus SecretServiceStore::add(const std::string& service, const std::string& account,
                                     const std::vector<uint8_t>& value) {
  std::lock_guard lock(mutex_);
  Items items;
  if (!search(service_, service, account, items)) return SecretStatus::kFailure;
  // A locked match is listed too, so it also counts as a duplicate.
  if (items != nullptr) return SecretStatus::kDuplicate;
  glib::Object<SecretCollection> collection;
  if (defaultCollection(service_, collection) != Place::kOpen) return SecretStatus::kFailure;

  // The length is passed explicitly because a negative one would make libsecret treat the data as
  // a null-terminated string.
  Value secret(secret_value_new(reinterpret_cast<const gchar*>(value.data()),
                                static_cast<gssize>(value.size()), kContentType));
  // The table borrows service and account, which outlive the synchronous call below.
  Attributes attributes = attributesOf(service, account);
  const std::string label = service + " / " + account;
  GError* error = nullptr;
  glib::Object<SecretItem> item(
      secret_item_create_sync(collection.get(), schema(), attributes.get(), label.c_str(),
                              secret.get(), SECRET_ITEM_CREATE_NONE, nullptr, &error));
  glib::Error owned(error);
  return item ? SecretStatus::kSuccess : SecretStatus::kFailure;
}

// Deletes every match, not just the first, so that a later read can't come upon a leftover copy.
// The deletions are separate calls: when the second of three fails, the first stays deleted and
// the result is kFailure.
SecretStatus SecretServiceStore::remove(const std::string& service, const std::string& account) {
  std::lock_guard lock(mutex_);
  Items items;
  if (!search(service_, service, account, items)) return SecretStatus::kFailure;
  if (items == nullptr) return SecretStatus::kNotFound;
  for (GList* at = items.get(); at != nullptr; at = at->next) {
    auto* item = static_cast<SecretItem*>(at->data);
    // Deleting from a locked collection would need the owner to unlock it.
    if (secret_item_get_locked(item)) return SecretStatus::kFailure;
    GError* error = nullptr;
    const bool deleted = secret_item_delete_sync(item, nullptr, &error);
    glib::Error owned(error);
    if (!deleted) return SecretStatus::kFailure;
  }
  return SecretStatus::kSuccess;
}

}  // namespace qx::platform
