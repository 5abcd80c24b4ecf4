/*
 * Makes blocking method calls over libdbus and turns the replies into optionals. A Bus owns one
 * private connection. callString sends its message straight through Bus::call, while the property
 * readers build a Get call in getProperty and unwrap the variant that comes back. Failures at any
 * stage come out as null or an empty optional, with libdbus's error text dropped. Lazy sits on top
 * and opens a connection when it has none that is still up.
 */
#include "platform/linux/DBus.hpp"

#include <sys/stat.h>

#include <cstdlib>

namespace qx::platform::dbus {

namespace {

constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

// libdbus ends the process when a connection obtained through its bus functions drops, unless this
// flag is cleared. Null passes through, so callers test the result once.
DBusConnection* prepare(DBusConnection* connection) {
  if (!connection) return nullptr;
  dbus_connection_set_exit_on_disconnect(connection, FALSE);
  return connection;
}

// An empty variable counts as unset. The fallback needs an absolute directory and a socket that
// already exists: /run/user/1000 gives unix:path=/run/user/1000/bus.
std::optional<std::string> sessionAddress() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && address[0] != '\0') return std::string(address);
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || runtime[0] != '/') return std::nullopt;
  const std::string socket = std::string(runtime) + "/bus";
  struct stat info {};
  if (::stat(socket.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return std::nullopt;
  return "unix:path=" + socket;
}

// The variant of a Properties.Get reply, entered.
bool variant(DBusMessage* reply, DBusMessageIter& inside) {
  DBusMessageIter outer;
  if (!dbus_message_iter_init(reply, &outer) ||
      dbus_message_iter_get_arg_type(&outer) != DBUS_TYPE_VARIANT) {
    return false;
  }
  // The iterator points into the reply, so the reply has to outlive `inside`.
  dbus_message_iter_recurse(&outer, &inside);
  return true;
}

DBusMessage* getProperty(Bus& bus, const Target& target, const char* name, int milliseconds) {
  DBusMessage* call =
      dbus_message_new_method_call(target.destination, target.path, kProperties, "Get");
  if (!call) return nullptr;
  if (!dbus_message_append_args(call, DBUS_TYPE_STRING, &target.interface, DBUS_TYPE_STRING, &name,
                                DBUS_TYPE_INVALID)) {
    dbus_message_unref(call);
    return nullptr;
  }
  return bus.call(call, milliseconds);
}

}  // namespace

std::unique_ptr<Bus> Bus::session() {
  const auto address = sessionAddress();
  if (!address) return nullptr;
  DBusError error;
  dbus_error_init(&error);
  // Opening by address only connects; the bus accepts no method calls until dbus_bus_register
  // below has said hello.
  DBusConnection* connection = prepare(dbus_connection_open_private(address->c_str(), &error));
  dbus_error_free(&error);
  if (!connection) return nullptr;
  // Bus takes the connection before registration, so a failed registration still closes and
  // releases it through the destructor.
  std::unique_ptr<Bus> bus(new Bus(connection));
  dbus_error_init(&error);
  const bool registered = dbus_bus_register(connection, &error);
  dbus_error_free(&error);
  if (!registered) return nullptr;
  return bus;
}

std::unique_ptr<Bus> Bus::system() {
  DBusError error;
  dbus_error_init(&error);
  // Unlike the open by address in session(), this call registers the connection itself.
  DBusConnection* connection = prepare(dbus_bus_get_private(DBUS_BUS_SYSTEM, &error));
  dbus_error_free(&error);
  if (!connection) return nullptr;
  return std::unique_ptr<Bus>(new Bus(connection));
}

Bus::~Bus() {
  // A private connection must be closed explicitly before its last reference goes; libdbus does
  // not do it on unref.
  dbus_connection_close(connection_);
  dbus_connection_unref(connection_);
}

bool Bus::connected() const { return dbus_connection_get_is_connected(connection_); }

DBusMessage* Bus::call(DBusMessage* call, int milliseconds) {
  DBusError error;
  dbus_error_init(&error);
  DBusMessage* reply =
      dbus_connection_send_with_reply_and_block(connection_, call, milliseconds, &error);
  // Released whatever the outcome, so callers must not touch `call` afterwards. An error reply
  // also arrives here as null.
  dbus_message_unref(call);
  dbus_error_free(&error);
  return reply;
}

std::optional<std::string> callString(Bus& bus, const Target& target, const char* method,
                                      int milliseconds) {
  DBusMessage* call =
      dbus_message_new_method_call(target.destination, target.path, target.interface, method);
  if (!call) return std::nullopt;
  Reply reply(bus.call(call, milliseconds));
  const char* text = nullptr;
  if (!reply ||
      !dbus_message_get_args(reply.message, nullptr, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID)) {
    return std::nullopt;
  }
  // The text belongs to the reply message, so it is copied before Reply releases it.
  return std::string(text);
}

std::optional<bool> boolProperty(Bus& bus, const Target& target, const char* name,
                                 int milliseconds) {
  Reply reply(getProperty(bus, target, name, milliseconds));
  DBusMessageIter value;
  if (!reply || !variant(reply.message, value) ||
      dbus_message_iter_get_arg_type(&value) != DBUS_TYPE_BOOLEAN) {
    return std::nullopt;
  }
  // libdbus writes a dbus_bool_t, which is wider than bool, so the value cannot be read into a
  // bool directly.
  dbus_bool_t flag = FALSE;
  dbus_message_iter_get_basic(&value, &flag);
  return flag != FALSE;
}

std::optional<std::string> stringProperty(Bus& bus, const Target& target, const char* name,
                                          int milliseconds) {
  Reply reply(getProperty(bus, target, name, milliseconds));
  DBusMessageIter value;
  if (!reply || !variant(reply.message, value) ||
      dbus_message_iter_get_arg_type(&value) != DBUS_TYPE_STRING) {
    return std::nullopt;
  }
  const char* text = nullptr;
  dbus_message_iter_get_basic(&value, &text);
  return std::string(text ? text : "");
}

Bus* Lazy::get() {
  // A failed connection leaves null behind, so the next call tries again. Reconnecting destroys
  // the old Bus, and pointers from earlier calls die with it.
  if (!bus_ || !bus_->connected()) bus_ = kind_ == Kind::kSession ? Bus::session() : Bus::system();
  return bus_.get();
}

}  // namespace qx::platform::dbus
