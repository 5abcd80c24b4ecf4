#pragma once

#include <memory>
#include <optional>

#include "platform/linux/X11Input.hpp"
#include "platform/linux/XEventThread.hpp"

namespace qx::platform::x11 {

// Watches the X server's input for two facts, on a thread of its own.
//
// Idle time from real devices only: the XInput2 raw events of every device
// except the XTEST ones (through which this library's own synthetic input
// goes). It starts from the server's per-device idle counters, so input
// from before the watcher started counts; after that only raw events do (a
// client resetting the screen saver, which the server counts as activity of
// every device, does not).
//
// Another client's keyboard grab (a screen locker, a password prompt, an open
// menu: keystrokes posted now would go to it). Asking the server by trying a
// grab ourselves is not harmless (every probe takes the focus from the
// owner's window and gives it back), so this listens instead: when a client
// grabs the keyboard the server tells the window that had the focus and its
// ancestors (focus events with mode NotifyGrab), and NotifyUngrab when the
// grab ends, the grabbing client's exit included. The watcher listens on the
// root window and every top-level window; a grab already held when it starts
// is found by one probe, before it listens.
class InputWatcher final : public XEventThread {
 public:
  // Nothing when there is no display or it lacks XInput2.
  static std::unique_ptr<InputWatcher> start();
  ~InputWatcher() override;

  // Both as of every event the server sent before the call; nothing when
  // the server has gone.
  std::optional<double> idleSeconds();
  std::optional<bool> keyboardGrabbed();

 private:
  InputWatcher() = default;
  bool setUp() override;
  void handle(XEvent& event) override;

  InputDevices devices_;
  int xinput_ = 0;
  double lastRealInput_ = 0;  // monotonic seconds
  bool grabbed_ = false;
};

}  // namespace qx::platform::x11
