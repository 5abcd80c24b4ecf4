#pragma once

#include <memory>

#include "platform/Desktop.hpp"

namespace qx::platform {

// The desktop of a Linux X11 session. Which source stands for what:
//
//   trust, elements, attributes,   AT-SPI 2 on the accessibility bus
//   actions, focus                 (atspi::Accessibility has the mapping)
//   running applications, the      the window manager's EWMH properties and
//   workspace, activation          desktop entries (XdgWorkspace); a window
//                                  element's X window is the managed client
//                                  of the same process and frame
//   the window list, full screen,  EWMH: _NET_CLIENT_LIST_STACKING, frames,
//   minimize, raise                _NET_WM_STATE, _NET_ACTIVE_WINDOW
//   idle time                      XInput2 raw events and the server's idle
//                                  counters of every device, XTEST ones
//                                  included, leaving out only the events
//                                  this backend posted (x11::InputWatcher)
//   session facts                  logind's session on this display when a
//                                  system bus has one, else the X screen
//                                  saver (on = locked)
//   secure input                   another client's keyboard grab, seen in
//                                  the focus events it causes
//   presentation options           the active window in full screen hides
//                                  the dock and the menu bar
//   screen sharing                 a sharing program among the display's
//                                  clients (X-Resource names their
//                                  processes), a screen-cast stream on
//                                  PipeWire; on-screen windows carry their
//                                  process's name as the owner's
//   synthetic events               XTest, through the input watcher's
//                                  connection; Command-V is posted as
//                                  Control-V
//   clipboard                      the X CLIPBOARD selection, served by a
//                                  thread of its own (x11::X11Clipboard),
//                                  handed to the clipboard manager
//                                  (CLIPBOARD_MANAGER) to outlive us
//
// Without a display the desktop is as before any session: nothing runs, no
// window, no session (busy), no clipboard, no events. Without the
// accessibility bus (or with it turned off) it is not trusted. Nothing is
// connected before it is needed; lost connections are made again.
//
// One call at a time, from any one thread at a time (nothing here is bound
// to a thread); two threads of its own serve the clipboard and watch the
// input.
class LinuxDesktop final : public Desktop {
 public:
  LinuxDesktop();
  ~LinuxDesktop() override;

  bool isTrusted(bool prompt) override;

  std::optional<int32_t> runningApplication(std::string_view bundleId) override;
  std::optional<std::string> bundleIdentifier(int32_t pid) override;
  Element applicationElement(int32_t pid) override;
  Element focusedApplication() override;
  std::optional<std::string> frontmostApplication() override;
  std::optional<std::string> applicationLocation(std::string_view bundleId) override;
  std::optional<std::string> bundleLocation(int32_t pid) override;
  void openApplication(const std::string& location, const OpenOptions& options) override;
  bool activate(int32_t pid, uint32_t options) override;
  void yieldActivation(int32_t pid) override;

  void setMessagingTimeout(const Element& element, double seconds) override;
  Value attribute(const Element& element, std::string_view name) override;
  int setAttribute(const Element& element, std::string_view name, const Value& value) override;
  int performAction(const Element& element, std::string_view name) override;
  std::optional<std::string> textMarkerString(const Element& element) override;
  std::optional<int32_t> processOf(const Element& element) override;
  std::optional<Tree> readTree(const Element& root, const std::vector<std::string_view>& names,
                               size_t maxNodes, int maxDepth, double deadline) override;

  std::optional<std::vector<WindowInfo>> onScreenWindows() override;
  double idleSeconds() override;
  std::optional<SessionFacts> session() override;
  bool secureInputEnabled() override;
  std::optional<std::vector<uint32_t>> activeDisplays(uint32_t capacity) override;
  bool displayCaptured(uint32_t display) override;
  uint64_t presentationOptions() override;
  bool screenShared() override;
  Point cursorLocation() override;
  bool warpPointer(Point location) override;
  bool postMouseEvent(const MouseEvent& event) override;
  bool postKeyEvent(const KeyEvent& event) override;

  std::vector<PasteboardItem> pasteboardItems() override;
  int64_t pasteboardChangeCount() override;
  int64_t clearPasteboard() override;
  bool writePasteboard(const std::vector<PasteboardItem>& items) override;
  std::optional<std::string> pasteboardString() override;
  bool handOverPasteboard(double seconds) override;

  double now() override;
  void pause(double seconds) override;
  void runLoop(double seconds) override;

 private:
  struct Sources;
  std::unique_ptr<Sources> s_;
};

}  // namespace qx::platform
