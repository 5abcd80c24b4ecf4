#pragma once

// Connections to the X server of $DISPLAY that survive the server: Xlib's
// default reaction to a lost connection is to end the program, and a BadWindow
// from a window that closed between two requests would do the same. Every
// connection of this library is opened here.

#include <X11/Xlib.h>

#include <atomic>
#include <cstdint>
#include <memory>

namespace qx::platform::xlib {

// One connection. Once the server has gone, every request on it fails
// quietly and alive() answers false; open a new one to go on.
class Connection {
 public:
  // Nothing when there is no display to connect to.
  static std::unique_ptr<Connection> open();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  ::Display* display() const { return display_; }
  ::Window root() const { return DefaultRootWindow(display_); }
  bool alive() const { return alive_.load(); }
  // Distinct for every connection this process opens.
  uint64_t serial() const { return serial_; }
  ::Atom atom(const char* name) const { return XInternAtom(display_, name, False); }

 private:
  explicit Connection(::Display* display);
  static void lost(::Display*, void* connection);

  ::Display* display_;
  uint64_t serial_;
  std::atomic<bool> alive_{true};
};

}  // namespace qx::platform::xlib
