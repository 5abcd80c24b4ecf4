#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/Child.hpp"

namespace qx::platform::wayland {
class MutterRemoteDesktop;
}  // namespace qx::platform::wayland

namespace qx::platform::testing {

// A private GNOME Wayland desktop for tests, benchmarks and the demo: mutter
// without a screen (with XWayland unless asked not to), PipeWire, and a
// session bus with the accessibility bus turned on, all started by
// tools/desktop-session/wayland_session.py, which outlives nothing: when
// this object goes, or this process dies, everything started in the session
// ends, programs it ran included.
class WaylandSession {
 public:
  struct Options {
    bool x11 = true;      // XWayland for X11 programs
    bool portal = false;  // the desktop portal may be started on the bus
  };

  // Throws std::runtime_error, with the reason, when the session cannot start.
  explicit WaylandSession(Options options);
  WaylandSession() : WaylandSession(Options{}) {}
  // Ends everything in the session and waits until it has.
  ~WaylandSession();
  WaylandSession(const WaylandSession&) = delete;
  WaylandSession& operator=(const WaylandSession&) = delete;

  const std::string& wayland() const { return wayland_; }
  // XWayland's display and authority file; empty without XWayland.
  const std::string& display() const { return display_; }
  const std::string& xauthority() const { return xauthority_; }
  const std::string& bus() const { return bus_; }
  const std::string& runtime() const { return runtime_; }
  // "NAME=value" for a program's environment.
  std::vector<std::string> environment() const;
  // Points this process at the session, so that a desktop backend made
  // here reaches it.
  void enter() const;
  // Seconds since the session started.
  double age() const;

  // Starts a program in the session with `extra` on top of the session's
  // own minimal environment; its pid. Throws std::runtime_error.
  int32_t run(const std::vector<std::string>& argv,
              const std::map<std::string, std::string>& extra = {});
  // Ends a program started by run().
  void stop(int32_t pid);

 private:
  std::string ask(const std::string& request);

  support::Child supervisor_;
  std::string wayland_;
  std::string display_;
  std::string xauthority_;
  std::string bus_;
  std::string runtime_;
  double started_ = 0;
};

// The owner at the keyboard: another client of the compositor posting keys
// through a remote-desktop session of its own (the session the process has
// entered).
class OwnerKeyboard {
 public:
  OwnerKeyboard();
  ~OwnerKeyboard();
  OwnerKeyboard(const OwnerKeyboard&) = delete;
  OwnerKeyboard& operator=(const OwnerKeyboard&) = delete;
  bool ready() const { return session_ != nullptr; }
  // Presses and releases a key by its X key symbol.
  bool tap(uint32_t keysym);

 private:
  std::unique_ptr<wayland::MutterRemoteDesktop> session_;
};

// Whether the desktop portal shows its remote-desktop dialog now.
bool portalDialogShown();
// The owner answering that dialog: allowing remote interaction and sharing,
// or cancelling. False when there is no dialog or it did not take it.
bool answerPortalDialog(bool share);

}  // namespace qx::platform::testing
