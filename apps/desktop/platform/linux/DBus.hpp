#pragma once

// Small synchronous D-Bus calls (libdbus) with a time limit each, on private
// connections that never end the program when the bus goes away.

#include <dbus/dbus.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qx::platform::dbus {

class Bus {
 public:
  // The session bus of $DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus;
  // never one started on demand. Nothing when none is reachable.
  static std::unique_ptr<Bus> session();
  // The system bus; nothing when none is reachable.
  static std::unique_ptr<Bus> system();
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  bool connected() const;
  // The reply to a method call, or nothing (error, no answer within
  // `milliseconds`, disconnected). Takes `call` over.
  DBusMessage* call(DBusMessage* call, int milliseconds);

 private:
  explicit Bus(DBusConnection* connection) : connection_(connection) {}
  DBusConnection* connection_;
};

// A reply released when it goes.
struct Reply {
  DBusMessage* message = nullptr;
  explicit Reply(DBusMessage* m) : message(m) {}
  ~Reply() {
    if (message) dbus_message_unref(message);
  }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  explicit operator bool() const { return message != nullptr; }
};

struct Target {
  const char* destination;
  const char* path;
  const char* interface;
};

// A method without arguments that answers one string.
std::optional<std::string> callString(Bus& bus, const Target& target, const char* method,
                                      int milliseconds);
// org.freedesktop.DBus.Properties.Get of a boolean or string property.
std::optional<bool> boolProperty(Bus& bus, const Target& target, const char* name,
                                 int milliseconds);
std::optional<std::string> stringProperty(Bus& bus, const Target& target, const char* name,
                                          int milliseconds);

// A bus kept across calls on one thread, connected again after it went away.
class Lazy {
 public:
  enum class Kind { kSession, kSystem };
  explicit Lazy(Kind kind) : kind_(kind) {}
  Bus* get();

 private:
  Kind kind_;
  std::unique_ptr<Bus> bus_;
};

}  // namespace qx::platform::dbus
