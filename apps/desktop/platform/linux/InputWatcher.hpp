#pragma once

#include <memory>
#include <optional>

#include "platform/linux/OwnInput.hpp"
#include "platform/linux/X11Input.hpp"
#include "platform/linux/XEventThread.hpp"

namespace qx::platform::x11 {

// Watches the X server's input for two facts, on a thread of its own, and
// posts this program's synthetic input so that it can tell it apart.
//
// Idle time: the owner's last input through any device. Real devices count
// through their XInput2 raw events. XTest input counts too (VNC servers,
// remote-support and input-sharing tools, on-screen keyboards and scripts
// type through it), except the events this program posts itself: every post
// goes through post*() on this connection, which notes it first (OwnInput),
// sends it, waits for the server's own events of it and uses the notes up.
// Absolute XTest pointer motion makes no raw event at all; it shows in the
// XTEST devices' idle counters (the SYNC extension's per-device counters),
// read at each question and before each post: a counter newer than this
// program's last post counts, unless every device's counter moved at the
// same moment (a client resetting the screen saver, which is no input).
// The clock starts from the per-device counters, so input from before the
// watcher started counts.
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

  // Synthetic input that never counts as the owner's; false when it was not
  // posted.
  bool postKey(unsigned long keysym, bool down);
  bool postMotion(int rootX, int rootY);
  bool postButton(unsigned button, bool down);

 private:
  InputWatcher() = default;
  bool setUp() override;
  void handle(XEvent& event) override;

  // On the thread: reads the XTEST devices' counters (see the class comment).
  void readCounters();
  // On the thread: notes `own`, sends it with `send`, then takes the
  // server's events of it.
  bool post(OwnInput::Event own, const std::function<bool()>& send);
  void ownerActiveAt(double when);

  InputDevices devices_;
  OwnInput own_;
  int xinput_ = 0;
  double lastOwnerInput_ = 0;  // monotonic seconds
  double lastOwnPost_ = 0;     // monotonic seconds, when the last post was through
  bool grabbed_ = false;
};

}  // namespace qx::platform::x11
