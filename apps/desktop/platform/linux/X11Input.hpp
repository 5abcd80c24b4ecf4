#pragma once

// Input on the X server: real devices told from synthetic ones, synthetic
// key and button events (XTest), the pointer, and the screen saver's state.
// All on the caller's connection; no thread of its own.

#include <X11/Xlib.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/Xlib.hpp"

namespace qx::platform::x11 {

// The XInput2 version every connection of this library asks for.
inline constexpr int kXInputMajor = 2;
inline constexpr int kXInputMinor = 2;

// The server's input devices, told apart: XTest delivers its events through
// the XTEST slave devices (XInput2 marks them with the "XTEST Device"
// property), whoever posts them (this library, a VNC server, a script);
// every other slave device stands for something a person holds. The
// classification is remembered by device id and name until forget(); one
// object per connection.
class InputDevices {
 public:
  // Whether the device is an XTEST one (unknown devices are looked up).
  bool synthetic(xlib::Connection& x, int deviceId);
  // Whether the device is a slave (or floating) one: XInput2 reports each
  // event of a slave once more as its master's.
  bool slave(xlib::Connection& x, int deviceId);

  // Seconds since each slave device last sent an event, by the server's
  // idle counter per device (the SYNC extension's "DEVICEIDLETIME <id>");
  // nothing when the server lacks them. A client resetting the screen saver
  // sets every device's counter at once.
  struct Idle {
    int deviceId = 0;
    bool synthetic = false;
    double seconds = 0;
    double lastEvent = 0;  // the same as a time on the steady clock, in seconds
  };
  std::optional<std::vector<Idle>> idle(xlib::Connection& x);
  // The devices changed: look again.
  void forget() { kinds_.clear(); }

 private:
  struct Kind {
    std::string name;
    bool synthetic = false;
    bool slave = false;
  };
  bool prepare(xlib::Connection& x);
  void classify(xlib::Connection& x);
  const Kind* kind(xlib::Connection& x, int deviceId);

  uint64_t prepared_ = 0;  // the connection's serial
  bool usable_ = false;
  ::Atom xtestProperty_ = None;
  std::map<int, Kind> kinds_;
};

// The key code XTest posts for a key symbol; nothing when the keyboard map
// has none.
std::optional<unsigned> keycodeOf(xlib::Connection& x, unsigned long keysym);

// Synthetic input through XTest; true when the server took the request.
bool postKeycode(xlib::Connection& x, unsigned keycode, bool down);
bool postKey(xlib::Connection& x, unsigned long keysym, bool down);
bool postMotion(xlib::Connection& x, int rootX, int rootY);
bool postButton(xlib::Connection& x, unsigned button, bool down);

// One key event of a chord: a key with a modifier held around it (the paste
// chord). Down: the modifier, then the key; when the key fails, the modifier
// goes up again. Up: the key, then the modifier, whatever the key did. So a
// modifier that went down is released on every path. `post` sends one key
// event and answers whether it went.
bool postChord(const std::function<bool(unsigned long keysym, bool down)>& post,
               unsigned long key, std::optional<unsigned long> modifier, bool down);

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
