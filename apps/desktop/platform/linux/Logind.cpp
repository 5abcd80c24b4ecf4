/*
 * Asks systemd-logind over the system bus for the state of the calling user's session on a given X
 * display. sessionOn gets the user's session paths from sessionsOf and reads properties from them
 * in turn until one shows the wanted display; both display names are reduced by
 * displayWithoutScreen before they are compared. Each question is a call with its own time limit,
 * so the longest wait grows with the number of sessions.
 */
#include "platform/linux/Logind.hpp"

#include <unistd.h>

#include <string>
#include <vector>

namespace qx::platform::logind {

namespace {

constexpr const char* kLogin = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kSession = "org.freedesktop.login1.Session";
// Each question to logind may take this long.
constexpr int kCallMilliseconds = 1000;

// The object paths of the sessions of user `uid` (ListSessions answers
// a(susso): id, uid, user name, seat, path).
std::vector<std::string> sessionsOf(dbus::Bus& bus, uint32_t uid) {
  std::vector<std::string> paths;
  DBusMessage* call = dbus_message_new_method_call(kLogin, kManagerPath, kManager, "ListSessions");
  if (!call) return paths;
  dbus::Reply reply(bus.call(call, kCallMilliseconds));
  DBusMessageIter top, list;
  // With no reply, or one that does not start with an array, the list stays empty and sessionOn
  // finds nothing.
  if (!reply || !dbus_message_iter_init(reply.message, &top) ||
      dbus_message_iter_get_arg_type(&top) != DBUS_TYPE_ARRAY) {
    return paths;
  }
  dbus_message_iter_recurse(&top, &list);
  while (dbus_message_iter_get_arg_type(&list) == DBUS_TYPE_STRUCT) {
    DBusMessageIter field;
    dbus_message_iter_recurse(&list, &field);
    dbus_message_iter_next(&field);  // id
    dbus_uint32_t owner = 0;
    if (dbus_message_iter_get_arg_type(&field) == DBUS_TYPE_UINT32) {
      dbus_message_iter_get_basic(&field, &owner);
    }
    // The iterator stands on the uid here, so three steps pass user and seat and end on the path.
    for (int skip = 0; skip < 3; ++skip) dbus_message_iter_next(&field);  // uid, user, seat
    if (owner == uid && dbus_message_iter_get_arg_type(&field) == DBUS_TYPE_OBJECT_PATH) {
      const char* path = nullptr;
      dbus_message_iter_get_basic(&field, &path);
      paths.emplace_back(path);
    }
    dbus_message_iter_next(&list);
  }
  return paths;
}

}  // namespace

std::string_view displayWithoutScreen(std::string_view display) {
  // The dot counts only after the last colon: ":0.0" becomes ":0", while "host.lan:0" keeps its
  // dots.
  const size_t colon = display.rfind(':');
  const size_t dot = display.rfind('.');
  if (colon != std::string_view::npos && dot != std::string_view::npos && dot > colon) {
    return display.substr(0, dot);
  }
  return display;
}

std::optional<SessionState> sessionOn(dbus::Bus& system, std::string_view display) {
  const std::string_view wanted = displayWithoutScreen(display);
  // An empty name would match a session that reports an empty Display.
  if (wanted.empty()) return std::nullopt;
  for (const std::string& path : sessionsOf(system, ::getuid())) {
    const dbus::Target session{kLogin, path.c_str(), kSession};
    const auto shown = dbus::stringProperty(system, session, "Display", kCallMilliseconds);
    if (!shown || displayWithoutScreen(*shown) != wanted) continue;
    const auto locked = dbus::boolProperty(system, session, "LockedHint", kCallMilliseconds);
    const auto active = dbus::boolProperty(system, session, "Active", kCallMilliseconds);
    // A session that will not say counts as locked and away.
    return SessionState{locked.value_or(true), active.value_or(false)};
  }
  return std::nullopt;
}

}  // namespace qx::platform::logind
