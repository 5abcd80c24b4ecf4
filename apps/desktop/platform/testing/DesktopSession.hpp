#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Desktop.hpp"
#include "support/Child.hpp"

namespace qx::platform::x11 {
class X11Clipboard;
}  // namespace qx::platform::x11

namespace qx::platform::testing {

// A private X desktop for tests, benchmarks and the demo: Xvfb on a free
// display, a session bus with the accessibility bus turned on, and the
// openbox window manager, all started by tools/desktop-session (which
// outlives nothing: when this object goes, or this process dies, everything
// started in the session ends, programs it ran included).
class DesktopSession {
 public:
  // Throws std::runtime_error, with the reason, when the session cannot start.
  DesktopSession();
  // Ends everything in the session and waits until it has.
  ~DesktopSession();
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  const std::string& display() const { return display_; }
  const std::string& bus() const { return bus_; }
  // "DISPLAY=...", "DBUS_SESSION_BUS_ADDRESS=..." for a program's environment.
  std::vector<std::string> environment() const;
  // Points this process at the session (DISPLAY and the session bus), so
  // that a desktop backend made here reaches it.
  void enter() const;
  // Seconds since the X server started (it has seen no input since then).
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
  std::string display_;
  std::string bus_;
  double started_ = 0;
};

// A key pressed and released on the display's own keyboard device (Xvfb's,
// standing for a physical keyboard), through XTest's device-event form: a
// person using the computer, as far as the server's input devices tell.
// Shift alone, so that no window gets a character. False when it could not.
bool pressRealKey(const std::string& display);

// Another program on the display using the clipboard, through a connection
// of its own.
class ClipboardClient {
 public:
  explicit ClipboardClient(const std::string& display);
  ~ClipboardClient();
  // Takes the clipboard over with `items`.
  bool own(const std::vector<PasteboardItem>& items);
  // Adds items while it still owns the clipboard.
  bool add(const std::vector<PasteboardItem>& items);
  // What the clipboard holds now (whoever owns it).
  std::optional<std::vector<PasteboardItem>> read();

 private:
  std::unique_ptr<x11::X11Clipboard> clipboard_;
};

// Another client holding the keyboard grabbed (a screen locker, a password
// prompt) while it lives.
class KeyboardGrab {
 public:
  explicit KeyboardGrab(const std::string& display);
  ~KeyboardGrab();
  KeyboardGrab(const KeyboardGrab&) = delete;
  KeyboardGrab& operator=(const KeyboardGrab&) = delete;
  bool held() const { return held_; }

 private:
  void* display_ = nullptr;
  bool held_ = false;
};

// Turns the display's screen saver on or off, as its timer would.
bool setScreenSaver(const std::string& display, bool on);

}  // namespace qx::platform::testing
