#pragma once

// The login manager's (systemd-logind's) view of the graphical session.

#include <optional>
#include <string_view>

#include "platform/linux/DBus.hpp"

namespace qx::platform::logind {

struct SessionState {
  bool locked = false;  // LockedHint: the screen locker is up
  bool active = false;  // Active: the session is the one on its seat's screen
};

// The state of this user's session that shows X display `display` (":0",
// ":0.0"); nothing when logind is not on the bus or knows no such session.
std::optional<SessionState> sessionOn(dbus::Bus& system, std::string_view display);

// ":N" of ":N.S", "host:N" of "host:N.S".
std::string_view displayWithoutScreen(std::string_view display);

}  // namespace qx::platform::logind
