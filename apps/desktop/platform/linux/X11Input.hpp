#pragma once

// Input on the X server: real devices told from synthetic ones, synthetic
// key and button events (XTest), the pointer, and the screen saver's state.
// All on the caller's connection; no thread of its own.

#include <X11/Xlib.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "platform/linux/Xlib.hpp"

namespace qx::platform::x11 {

// The XInput2 version every connection of this library asks for.
inline constexpr int kXInputMajor = 2;
inline constexpr int kXInputMinor = 2;

// The server's input devices, told apart: XTest, which this library posts
// through, delivers its events through the XTEST slave devices (XInput2 marks
// them with the "XTEST Device" property); every other slave device stands for
// something a person uses. The classification is remembered by device id and
// name until forget(); one object per connection.
class InputDevices {
 public:
  // Whether the device is an XTEST one (unknown devices are looked up).
  bool synthetic(xlib::Connection& x, int deviceId);
  // Seconds since a device that is not XTEST last sent an event, by the
  // server's idle counter per device (the SYNC extension's "DEVICEIDLETIME
  // <id>"); nothing when the server lacks them or has no such device.
  std::optional<double> idleSeconds(xlib::Connection& x);
  // The devices changed: look again.
  void forget() { kinds_.clear(); }

 private:
  bool prepare(xlib::Connection& x);
  void classify(xlib::Connection& x);

  uint64_t prepared_ = 0;  // the connection's serial
  bool usable_ = false;
  ::Atom xtestProperty_ = None;
  struct Kind {
    std::string name;
    bool synthetic = false;
  };
  std::map<int, Kind> kinds_;
};

// Synthetic input through XTest; true when the server took the request.
bool postKey(xlib::Connection& x, unsigned long keysym, bool down);
bool postMotion(xlib::Connection& x, int rootX, int rootY);
bool postButton(xlib::Connection& x, unsigned button, bool down);

struct PointerPosition {
  int x = 0;
  int y = 0;
};
std::optional<PointerPosition> pointer(xlib::Connection& x);
// Moves the pointer. No device sends anything, so idle time does not change;
// windows see the motion as usual.
bool warpPointer(xlib::Connection& x, int rootX, int rootY);

// Whether the screen saver is on (the screen blanked or locked); nothing
// when the server does not say.
std::optional<bool> screenSaverOn(xlib::Connection& x);

}  // namespace qx::platform::x11
