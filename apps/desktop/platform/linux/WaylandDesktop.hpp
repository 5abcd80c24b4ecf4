#pragma once

#include <memory>
#include <string>

#include "platform/Desktop.hpp"
#include "platform/SecretStore.hpp"
#include "platform/Workspace.hpp"

namespace qx::platform {

// The desktop of a GNOME Wayland session, for Wayland-native windows (X11
// programs under XWayland are SessionDesktop's X11 side). The session
// withholds from other programs where windows are and who has the focus, so
// the sources differ from X11's:
//
//   trust, elements, attributes,   AT-SPI 2 (atspi::Accessibility), as on
//   actions                        X11; trusted once the accessibility bus is
//                                  on AND an input session is granted
//   running applications           applications on the accessibility bus,
//                                  named by their launch (AppIdentity.hpp)
//   windows, frontmost             the applications' frames; the frontmost
//                                  application has the "active" one; window
//                                  numbers are this object's own, stable
//                                  while the window lives
//   positions                      the toolkit's own: every window at 0,0,
//                                  its elements relative to it
//   activation, raise, focused     the application's own activation through
//   window                         its D-Bus face with a startup id announced
//                                  over XWayland (StartupActivation.hpp); a
//                                  window can be raised only by being the one
//                                  its application presents
//   minimize, full screen (write)  not offered: unsupported
//   full screen (read)             the active window covers a whole monitor
//                                  (org.gnome.Mutter.DisplayConfig)
//   idle time                      the compositor's idle monitor, less this
//                                  object's own posted keys
//   session facts                  logind's graphical session of this user,
//                                  else GNOME Shell's screen saver, else the
//                                  compositor alone (no locker: unlocked)
//   secure input                   a password field has the focus
//   synthetic keys                 the remote-desktop session
//                                  (RemoteDesktop.hpp): the desktop portal's
//                                  where one runs (the owner consents once;
//                                  the restore token is kept in the secret
//                                  store), else the compositor's own API
//   clicks                         no program may place the pointer: a click
//                                  at a point of the active window goes to
//                                  the element there, which takes the focus
//                                  or its press action (AtSpiDesktop.hpp);
//                                  the pointer never moves
//   clipboard                      the input session's selection
//                                  (SessionClipboard.hpp)
//
// Main thread only, one call at a time; the input session serves the
// clipboard on a thread of its own.
class WaylandDesktop final : public Desktop {
 public:
  struct Options {
    // Where the portal's restore token lives, as (service, account) of
    // `secrets`; none: the owner is asked at every run.
    SecretStore* secrets = nullptr;
    std::string tokenService;
    std::string tokenAccount;
  };

  explicit WaylandDesktop(Options options);
  WaylandDesktop() : WaylandDesktop(Options{}) {}
  ~WaylandDesktop() override;

  // Whether this process runs in a Wayland session of GNOME's compositor:
  // $WAYLAND_DISPLAY names a live socket and the compositor's idle monitor
  // is on the session bus.
  static bool gnomeSession();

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

  // For SessionDesktop: whether an input session runs (never starts one).
  bool inputGranted();
  // Starts the application of a desktop entry; with `activates`, the launch
  // is announced so that its first window comes up in front.
  OpenOutcome launch(const std::string& location, bool activates);

 private:
  struct Sources;
  std::unique_ptr<Sources> s_;
};

}  // namespace qx::platform
