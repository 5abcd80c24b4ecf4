#pragma once

// A connection to the X server of $DISPLAY and the window manager's EWMH
// properties: the client list in stacking order, each window's process and
// application identity, the active window, and activation requests. Every
// read treats a vanished window as "no value". One connection per object;
// use it on one thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qx::platform::ewmh {

using WindowId = uint64_t;

class Connection {
 public:
  // Nothing when there is no display to connect to.
  static std::unique_ptr<Connection> open();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Managed client windows, bottom to top (_NET_CLIENT_LIST_STACKING).
  std::vector<WindowId> clientsStacking();
  std::optional<WindowId> activeWindow();
  std::optional<int32_t> pid(WindowId window);
  // The application identity of a window: GTK's _GTK_APPLICATION_ID, else
  // the class part of WM_CLASS.
  std::optional<std::string> applicationId(WindowId window);
  // Mapped, not hidden (minimized or on another desktop's hidden state).
  bool visible(WindowId window);
  // The layer of an ordinary application window (normal, dialog, utility
  // and unknown types) is 0; docks, desktops, notifications and the like sit
  // elsewhere.
  int32_t layer(WindowId window);
  // Asks the window manager to activate `window` (_NET_ACTIVE_WINDOW, as a
  // pager would).
  bool requestActivation(WindowId window);

 private:
  struct State;
  explicit Connection(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace qx::platform::ewmh
