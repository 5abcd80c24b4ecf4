#pragma once

// Bringing an application forward in a Wayland session, where no program may
// raise another's window: the application raises its own window when asked
// to activate with a startup id the compositor knows and finds more recent
// than the owner's last input (xdg-activation, and startup notification
// before it). A program without a focused window of its own cannot have the
// compositor mint such a token over Wayland; over XWayland it announces a
// launch the way X11 launchers always have (the startup-notification
// protocol, "new:" with the id and the X server's time), and GNOME's
// compositor honours that id for Wayland windows too.
//
// The application is then asked to activate through its desktop entry's
// D-Bus face, org.freedesktop.Application (GApplication programs and entries
// with DBusActivatable=true), with the id as its "activation-token" and
// "desktop-startup-id": the running instance presents its window. A program
// without that face is not started again (a second copy would be a second
// window, not the first one in front).
//
// Main thread only.

#include <memory>
#include <optional>
#include <string>

#include "platform/linux/Ewmh.hpp"
#include "platform/linux/GlibDbus.hpp"

namespace qx::platform::wayland {

class StartupActivation {
 public:
  // `x` reaches XWayland (the announcements need it; without it every
  // announce() answers nothing).
  explicit StartupActivation(ewmh::Lazy& x) : x_(x) {}
  ~StartupActivation();
  StartupActivation(const StartupActivation&) = delete;
  StartupActivation& operator=(const StartupActivation&) = delete;

  // Announces a launch of `applicationId` and answers its startup id; the
  // announcement ends with finish() or the compositor's own time limit.
  std::optional<std::string> announce(const std::string& applicationId);
  void finish(const std::string& startupId);

  // Whether `applicationId` is on the session bus with its D-Bus face.
  bool activatable(const std::string& applicationId);
  // Asks the running application to activate, passing `startupId`. True when
  // it took the request, not when its window came forward.
  bool activate(const std::string& applicationId, const std::string& startupId);

 private:
  bool send(const std::string& message);
  GDBusConnection* bus();

  ewmh::Lazy& x_;
  glib::Object<GDBusConnection> bus_;
};

// The object path of an application id's D-Bus face ("/com/meta/endo").
std::string applicationObjectPath(const std::string& applicationId);
// A startup-notification message's value, quoted and escaped.
std::string startupQuoted(const std::string& value);

}  // namespace qx::platform::wayland
