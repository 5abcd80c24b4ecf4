#pragma once

#include <memory>

#include "platform/Desktop.hpp"
#include "platform/SecretStore.hpp"
#include "platform/Workspace.hpp"
#include "platform/linux/WaylandDesktop.hpp"

namespace qx::platform {

class LinuxDesktop;

// The desktop of a GNOME Wayland session as one: Wayland-native programs
// through WaylandDesktop, X11 programs under XWayland through the X11
// backend (LinuxDesktop), each application driven by the side its windows
// live on (an application with a window on XWayland is X11's).
//
//   per application or element     the side of its process: running
//                                  applications, activation, window raise,
//                                  minimize, full screen, and the synthetic
//                                  keys and clicks of the application in
//                                  front
//   elements, attributes, actions  AT-SPI, the same for both
//   the window list                X11's windows, then Wayland's
//   frontmost                      XWayland's active window, else the
//                                  Wayland application with the active frame
//   trust                          the accessibility bus is on and the
//                                  Wayland input session is granted
//   idle time, session facts,      Wayland's: the compositor sees all input
//   displays, the clipboard        (the X11 programs' clipboard is the
//                                  compositor's too), and the X11 side's
//                                  synthetic input never reaches its idle
//                                  monitor
//   secure input                   either side's
//
// Main thread only, one call at a time.
class SessionDesktop final : public Desktop {
 public:
  explicit SessionDesktop(WaylandDesktop::Options options);
  ~SessionDesktop() override;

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

  std::optional<std::vector<WindowInfo>> onScreenWindows() override;
  double idleSeconds() override;
  std::optional<SessionFacts> session() override;
  bool secureInputEnabled() override;
  std::optional<std::vector<uint32_t>> activeDisplays(uint32_t capacity) override;
  bool displayCaptured(uint32_t display) override;
  uint64_t presentationOptions() override;
  Point cursorLocation() override;
  bool warpPointer(Point location) override;
  bool postMouseEvent(const MouseEvent& event) override;
  bool postKeyEvent(const KeyEvent& event) override;

  std::vector<PasteboardItem> pasteboardItems() override;
  int64_t pasteboardChangeCount() override;
  int64_t clearPasteboard() override;
  bool writePasteboard(const std::vector<PasteboardItem>& items) override;
  std::optional<std::string> pasteboardString() override;

  double now() override;
  void pause(double seconds) override;
  void runLoop(double seconds) override;

  // Starts the application of a desktop entry (WaylandDesktop::launch).
  OpenOutcome launch(const std::string& location, bool activates);

 private:
  struct Sides;
  std::unique_ptr<Sides> s_;
};

// The session's desktop for a program's composition root: SessionDesktop in
// a GNOME Wayland session (WaylandDesktop::gnomeSession()), the X11 backend
// otherwise. `options` serve the Wayland side.
std::unique_ptr<Desktop> sessionDesktop(WaylandDesktop::Options options);

// The workspace of the same session: over `desktop` when it is a
// SessionDesktop (launches announce themselves, so that the new window comes
// up in front; a running application is handed back, not started again);
// XdgWorkspace otherwise. `desktop` must outlive the workspace.
std::unique_ptr<Workspace> sessionWorkspace(Desktop& desktop);

}  // namespace qx::platform
