/*
 * Announces application launches to the compositor over XWayland and asks running applications
 * over D-Bus to come forward. The order is announce(), which returns a startup id, then activate()
 * with that id, and finish() to end the announcement. The X11 half sends each message from a
 * short-lived window of its own, while the D-Bus half keeps one session bus connection and renews
 * it once closed. Both waits for an X11 answer are bounded, so an unresponsive window manager
 * cannot hold the caller for good.
 */
#include "platform/linux/StartupActivation.hpp"

#include <X11/Xatom.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/linux/Xlib.hpp"

namespace qx::platform::wayland {

namespace {

constexpr const char* kBegin = "_NET_STARTUP_INFO_BEGIN";
constexpr const char* kMore = "_NET_STARTUP_INFO";
// A property of our own, touched only to make the server send an event with its time.
constexpr const char* kClock = "QX_STARTUP_TIME";
constexpr const char* kRequestFrameExtents = "_NET_REQUEST_FRAME_EXTENTS";
constexpr const char* kFrameExtents = "_NET_FRAME_EXTENTS";
// A client message carries 20 bytes of the message at a time.
constexpr size_t kPieceBytes = 20;
// Limits each of the two waits below separately.
constexpr auto kClockLimit = std::chrono::seconds(1);
constexpr std::chrono::milliseconds kCallTimeout{3000};
constexpr const char* kApplicationInterface = "org.freedesktop.Application";

// Owns its X window. messenger() builds it directly in the caller's variable; a copy would destroy
// the same id twice.
struct Window {
  ::Display* display;
  ::Window id;
  ~Window() {
    if (id != None) XDestroyWindow(display, id);
    XFlush(display);
  }
};

// The X server's time now, through a property change on `window`.
std::optional<Time> serverTime(xlib::Connection& x, ::Window window) {
  ::Display* display = x.display();
  const Atom clock = x.atom(kClock);
  // Appending zero bytes leaves the property as it was but still raises a PropertyNotify, which
  // carries the server's timestamp.
  XChangeProperty(display, window, clock, XA_STRING, 8, PropModeAppend, nullptr, 0);
  XSync(display, False);
  const auto deadline = std::chrono::steady_clock::now() + kClockLimit;
  XEvent event;
  while (x.alive() && std::chrono::steady_clock::now() < deadline) {
    // Takes matching events off the queue without blocking. A PropertyNotify for another property
    // is dropped, which does no harm on a window made for this one exchange.
    if (XCheckTypedWindowEvent(display, window, PropertyNotify, &event) &&
        event.xproperty.atom == clock) {
      return event.xproperty.time;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The round trip brings in events the server has sent since the last look.
    XSync(display, False);
  }
  return std::nullopt;
}

// A window of our own to send from and to hear the server's answers on:
// unmapped, so the window manager leaves it alone but for what it is asked.
Window messenger(xlib::Connection& x) {
  ::Display* display = x.display();
  XSetWindowAttributes attributes{};
  // Without this mask the server would send no PropertyNotify here, and both waits would run into
  // their time limit.
  attributes.event_mask = PropertyChangeMask;
  return Window{display, XCreateWindow(display, x.root(), -100, -100, 1, 1, 0, CopyFromParent,
                                       InputOutput, CopyFromParent, CWEventMask, &attributes)};
}

bool sendFrom(xlib::Connection& x, ::Window window, const std::string& message) {
  ::Display* display = x.display();
  const Atom begin = x.atom(kBegin);
  const Atom more = x.atom(kMore);
  // The message goes out with its terminating NUL.
  const size_t length = message.size() + 1;
  // A message of 45 characters is 46 bytes with its NUL and goes out as pieces of 20, 20 and 6.
  // The first has the "begin" type and the others the "more" type; the zeroed event pads the last
  // piece.
  for (size_t at = 0; at < length; at += kPieceBytes) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    // Receivers join the pieces by this window id, so it must be the same for the whole message.
    event.xclient.window = window;
    event.xclient.format = 8;
    event.xclient.message_type = at == 0 ? begin : more;
    std::memcpy(event.xclient.data.b, message.c_str() + at, std::min(kPieceBytes, length - at));
    XSendEvent(display, x.root(), False, PropertyChangeMask, &event);
  }
  XSync(display, False);
  // Tells only that the connection survived sending, not that anyone acted on the message.
  return x.alive();
}

// Asks the window manager for `window`'s frame extents and waits (a
// moment at most) until it has set them.
void windowManagerBarrier(xlib::Connection& x, ::Window window) {
  ::Display* display = x.display();
  const Atom request = x.atom(kRequestFrameExtents);
  const Atom extents = x.atom(kFrameExtents);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.format = 32;
  event.xclient.message_type = request;
  // These masks on the root window are the ones a window manager listens with, so the request
  // reaches it although our window is unmapped.
  XSendEvent(display, x.root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XSync(display, False);
  const auto deadline = std::chrono::steady_clock::now() + kClockLimit;
  XEvent answer;
  // Running out of time ends the wait just as an answer does, so announce() returns its id either
  // way.
  while (x.alive() && std::chrono::steady_clock::now() < deadline) {
    if (XCheckTypedWindowEvent(display, window, PropertyNotify, &answer) &&
        answer.xproperty.atom == extents) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    XSync(display, False);
  }
}

}  // namespace

// Follows the D-Bus activation convention: "org.example.my-app" becomes "/org/example/my_app",
// since a hyphen is not allowed in an object path. The result is not checked here; activate() does
// that.
std::string applicationObjectPath(const std::string& applicationId) {
  std::string path = "/";
  for (const char c : applicationId) {
    path.push_back(c == '.' ? '/' : c == '-' ? '_' : c);
  }
  return path;
}

std::string startupQuoted(const std::string& value) {
  std::string out = "\"";
  for (const char c : value) {
    // Quotes and backslashes get a backslash in front, so the value a"b is sent as "a\"b" and
    // cannot end its field early.
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

StartupActivation::~StartupActivation() = default;

// Uses a new window for each message. That also works for "remove", because a launch is matched by
// its ID and not by the sending window.
bool StartupActivation::send(const std::string& message) {
  ewmh::Connection* connection = x_.get();
  if (!connection) return false;
  xlib::Connection& x = connection->x();
  const Window window = messenger(x);
  return window.id != None && sendFrom(x, window.id, message);
}

std::optional<std::string> StartupActivation::announce(const std::string& applicationId) {
  ewmh::Connection* connection = x_.get();
  if (!connection) return std::nullopt;
  xlib::Connection& x = connection->x();
  const Window window = messenger(x);
  if (window.id == None) return std::nullopt;
  const auto now = serverTime(x, window.id);
  if (!now) return std::nullopt;
  // Shared by all instances in the process, so two launches in the same millisecond still get
  // different ids. The third launch of process 4321 at server time 987654 is
  // "qx-crew-helper-4321-3_TIME987654".
  static std::atomic<unsigned> launches{0};
  // The compositor reads the launch's time from the id's "_TIME" part.
  const std::string id = "qx-crew-helper-" + std::to_string(::getpid()) + "-" +
                         std::to_string(++launches) + "_TIME" + std::to_string(*now);
  const std::string message = "new: ID=" + startupQuoted(id) +
                              " NAME=" + startupQuoted(applicationId) +
                              " SCREEN=" + std::to_string(DefaultScreen(x.display())) +
                              " TIMESTAMP=" + std::to_string(*now);
  if (!sendFrom(x, window.id, message)) return std::nullopt;
  // The window manager reads its events in order: once it has answered a
  // request sent after the announcement, it knows the launch.
  windowManagerBarrier(x, window.id);
  return id;
}

// Best effort: without an X connection nothing is sent and the caller is not told.
void StartupActivation::finish(const std::string& startupId) {
  send("remove: ID=" + startupQuoted(startupId));
}

// The pointer is borrowed from `bus_`; a later call may replace the connection, so fetch it anew
// for each operation.
GDBusConnection* StartupActivation::bus() {
  if (!bus_ || g_dbus_connection_is_closed(bus_.get())) bus_ = glib::connect(glib::Bus::kSession);
  return bus_.get();
}

bool StartupActivation::activatable(const std::string& applicationId) {
  GDBusConnection* connection = bus();
  if (!connection || !g_dbus_is_name(applicationId.c_str())) return false;
  // Asks whether the name has an owner at this moment, so an installed application that is not
  // running gives false. A failed call leaves `has` at FALSE and gives the same answer.
  glib::Variant owned = glib::call(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "NameHasOwner", g_variant_new("(s)", applicationId.c_str()), "(b)", kCallTimeout);
  gboolean has = FALSE;
  if (owned) g_variant_get(owned.get(), "(b)", &has);
  return has != FALSE;
}

bool StartupActivation::activate(const std::string& applicationId, const std::string& startupId) {
  GDBusConnection* connection = bus();
  if (!connection || !g_dbus_is_name(applicationId.c_str())) return false;
  const std::string path = applicationObjectPath(applicationId);
  // A valid bus name need not give a valid path: the unique name ":1.42" would become "/:1/42",
  // and a colon is not allowed there.
  if (!g_variant_is_object_path(path.c_str())) return false;
  GVariantBuilder platform;
  g_variant_builder_init(&platform, G_VARIANT_TYPE("a{sv}"));
  // The same id goes under both keys, since toolkits differ in which one they read.
  g_variant_builder_add(&platform, "{sv}", "desktop-startup-id",
                        g_variant_new_string(startupId.c_str()));
  g_variant_builder_add(&platform, "{sv}", "activation-token",
                        g_variant_new_string(startupId.c_str()));
  // g_variant_new consumes the builder, so it needs no clearing. Activate returns no values;
  // getting a reply at all is what counts as success.
  return glib::call(connection, applicationId.c_str(), path.c_str(), kApplicationInterface,
                    "Activate", g_variant_new("(a{sv})", &platform), nullptr,
                    kCallTimeout) != nullptr;
}

}  // namespace qx::platform::wayland
