#pragma once

// The window manager's view of the X server of $DISPLAY (EWMH and ICCCM
// properties): the managed client windows and their stacking, each window's
// process, application identity, title, frame and state, the active window,
// and the requests a pager makes (activate, change state, close). Every read
// treats a vanished window as "no value". One connection per object; use it
// on one thread at a time.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qx::platform::xlib {
class Connection;
}  // namespace qx::platform::xlib

namespace qx::platform::ewmh {

using WindowId = uint64_t;

// Root-window coordinates of a window with its decorations.
struct Frame {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// The _NET_WM_STATE flags desktop control reads and sets.
enum class State { kFullScreen, kHidden };

class Connection {
 public:
  // Nothing when there is no display to connect to.
  static std::unique_ptr<Connection> open();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // False once the X server has gone; every read then answers nothing.
  bool alive() const;
  xlib::Connection& x();

  // Managed client windows, oldest first (_NET_CLIENT_LIST).
  std::vector<WindowId> clients();
  // The same, bottom to top (_NET_CLIENT_LIST_STACKING).
  std::vector<WindowId> clientsStacking();
  std::optional<WindowId> activeWindow();
  std::optional<int32_t> pid(WindowId window);
  // The application identity of a window: GTK's _GTK_APPLICATION_ID, else
  // the class part of WM_CLASS.
  std::optional<std::string> applicationId(WindowId window);
  // Every name a window gives its application: _GTK_APPLICATION_ID and both
  // parts of WM_CLASS (instance and class), those that are set.
  std::vector<std::string> applicationNames(WindowId window);
  // _NET_WM_NAME, else WM_NAME.
  std::optional<std::string> title(WindowId window);
  // The window with the window manager's decorations, as toolkits report
  // their frames: the client area grown by _NET_FRAME_EXTENTS, else the
  // top-level ancestor the window manager put around it.
  std::optional<Frame> frame(WindowId window);
  // The window itself, without decorations, in root-window coordinates (what
  // some toolkits report as their frame: Chromium does).
  std::optional<Frame> clientArea(WindowId window);
  // Mapped, not hidden (minimized or on another desktop's hidden state).
  bool visible(WindowId window);
  // The layer of an ordinary application window (normal, dialog, utility
  // and unknown types) is 0; docks, desktops, notifications and the like sit
  // elsewhere.
  int32_t layer(WindowId window);
  // The desktop itself (_NET_WM_WINDOW_TYPE_DESKTOP).
  bool isDesktop(WindowId window);
  bool hasState(WindowId window, State state);

  // Asks the window manager to activate `window` (_NET_ACTIVE_WINDOW, as a
  // pager would): raised, shown if minimized, focused.
  bool requestActivation(WindowId window);
  // Asks the window manager to add or remove a state flag.
  bool requestState(WindowId window, State state, bool on);
  // Asks the window manager to minimize the window (ICCCM iconic state), or
  // to show a minimized one again without activating it (the normal state
  // asked for, never a map request, which window managers answer by
  // focusing the window).
  bool iconify(WindowId window);
  bool deiconify(WindowId window);
  // Asks the window manager to close the window, as its close button does.
  bool requestClose(WindowId window);

 private:
  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A connection kept across calls on one thread, opened again when the
// server went away.
class Lazy {
 public:
  Connection* get();

 private:
  std::unique_ptr<Connection> connection_;
};

}  // namespace qx::platform::ewmh
