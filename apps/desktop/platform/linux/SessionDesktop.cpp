/*
 * Presents a GNOME Wayland session as one desktop, although some programs draw through XWayland.
 * Each call is passed to a Wayland or an X11 backend. Calls about a process or element go by
 * whether that process has an X11 window, input and front-application calls by which side is in
 * front, and the pointer's position by whether X can be reached; much of the rest goes to the
 * Wayland side. The workspace class builds on this desktop to open programs and wait for their
 * windows, and the two factories at the end choose the implementations for the running session.
 */
#include "platform/linux/SessionDesktop.hpp"

#include <algorithm>

#include "platform/linux/Ewmh.hpp"
#include "platform/linux/LinuxDesktop.hpp"
#include "platform/linux/XdgWorkspace.hpp"

namespace qx::platform {

namespace {

// How long an opening waits for the new application's window.
constexpr double kLaunchWait = 6.0;
// In seconds, like the wait above: 6.0 at steps of 0.1 gives about 60 looks for the window.
constexpr double kLaunchPoll = 0.1;

// The workspace of a GNOME Wayland session, over its desktop.
class SessionWorkspace final : public Workspace {
 public:
  explicit SessionWorkspace(SessionDesktop& desktop) : desktop_(desktop) {}

  std::optional<std::string> applicationLocation(const std::string& bundleIdentifier) override {
    return desktop_.applicationLocation(bundleIdentifier);
  }

  // Calls completion once on every path, before returning, so the caller may be held here for the
  // whole launch wait.
  void openApplication(const std::string& location, bool activates,
                       std::function<void(OpenOutcome)> completion) override {
    // A running application is handed back as it is (the caller brings it
    // forward); starting it again would open a second copy.
    const auto bundle = XdgWorkspace::entryIdentifier(location);
    // Without an identifier for the location nothing can be looked up, so the program is launched
    // at once and the wait below is skipped.
    if (const auto pid = bundle ? desktop_.runningApplication(*bundle) : std::nullopt) {
      completion(OpenOutcome{pid, std::nullopt});
      return;
    }
    OpenOutcome outcome = desktop_.launch(location, activates);
    // Handed back once it runs with a window, as the workspace elsewhere
    // answers once the application has finished launching.
    if (bundle && !outcome.error) {
      const double deadline = desktop_.now() + kLaunchWait;
      // Running out of time is not an error: the outcome then goes back just as launch() gave it.
      while (desktop_.now() < deadline) {
        const auto pid = desktop_.runningApplication(*bundle);
        if (pid && hasWindow(*pid)) {
          outcome.pid = pid;
          break;
        }
        // Runs the desktop's loop between looks instead of blocking the thread for the whole wait.
        desktop_.runLoop(kLaunchPoll);
      }
    }
    completion(outcome);
  }

  std::optional<int32_t> runningApplication(const std::string& bundleIdentifier) override {
    return desktop_.runningApplication(bundleIdentifier);
  }

  // The window choice has no effect here; the request is passed on with the ignoring-other-apps
  // option either way.
  bool activate(int32_t pid, bool /*allWindows*/) override {
    return desktop_.activate(pid, activation::kIgnoringOtherApps);
  }

  std::optional<std::string> frontmostBundleIdentifier() override {
    return desktop_.frontmostApplication();
  }

  bool hasWindow(int32_t pid) {
    for (const OnScreenWindow& window : onScreenWindows()) {
      // Only layer 0 counts, so a process showing nothing but windows on other layers is still
      // waited for.
      if (window.ownerPid == pid && window.layer == 0) return true;
    }
    return false;
  }

  std::vector<OnScreenWindow> onScreenWindows() override {
    std::vector<OnScreenWindow> out;
    for (const WindowInfo& window :
         desktop_.onScreenWindows().value_or(std::vector<WindowInfo>{})) {
      out.push_back(
          OnScreenWindow{window.ownerPid, window.number, static_cast<int32_t>(window.layer)});
    }
    return out;
  }

 private:
  // Borrowed, so the desktop must outlive the workspace.
  SessionDesktop& desktop_;
};

}  // namespace

// Holds both backends and the X connection used to choose between them. The choice is worked out
// again at each call, so it follows windows as they open and close.
struct SessionDesktop::Sides {
  explicit Sides(WaylandDesktop::Options options) : wayland(std::move(options)) {}
  WaylandDesktop wayland;
  LinuxDesktop x11;
  ewmh::Lazy x;  // XWayland, to tell the sides apart

  // The processes with a window on XWayland.
  std::vector<int32_t> x11Processes() {
    std::vector<int32_t> pids;
    ewmh::Connection* connection = x.get();
    if (!connection) return pids;
    for (const ewmh::WindowId window : connection->clients()) {
      if (const auto pid = connection->pid(window)) pids.push_back(*pid);
    }
    return pids;
  }
  bool onX11(int32_t pid) {
    const auto pids = x11Processes();
    return std::find(pids.begin(), pids.end(), pid) != pids.end();
  }
  bool onX11(const Element& element) {
    // The Wayland side resolves the element to a process; an element without one counts as not on
    // X11.
    const auto pid = wayland.processOf(element);
    return pid && onX11(*pid);
  }
  // The side of the application in front: XWayland's while one of its
  // windows is active (the compositor clears that for Wayland windows).
  Desktop& front() {
    ewmh::Connection* connection = x.get();
    if (connection && connection->activeWindow()) return x11;
    return wayland;
  }
  bool xReachable() { return x.get() != nullptr; }
};

SessionDesktop::SessionDesktop(WaylandDesktop::Options options)
    : s_(std::make_unique<Sides>(std::move(options))) {}

SessionDesktop::~SessionDesktop() = default;

bool SessionDesktop::isTrusted(bool prompt) { return s_->wayland.isTrusted(prompt); }

std::optional<int32_t> SessionDesktop::runningApplication(std::string_view bundleId) {
  // X11 is asked first, so its process id wins when both sides know the program. bundleIdentifier
  // keeps the same order.
  if (auto pid = s_->x11.runningApplication(bundleId)) return pid;
  return s_->wayland.runningApplication(bundleId);
}

std::optional<std::string> SessionDesktop::bundleIdentifier(int32_t pid) {
  if (auto bundle = s_->x11.bundleIdentifier(pid)) return bundle;
  return s_->wayland.bundleIdentifier(pid);
}

Element SessionDesktop::applicationElement(int32_t pid) {
  return s_->wayland.applicationElement(pid);
}

Element SessionDesktop::focusedApplication() { return s_->front().focusedApplication(); }

std::optional<std::string> SessionDesktop::frontmostApplication() {
  return s_->front().frontmostApplication();
}

std::optional<std::string> SessionDesktop::applicationLocation(std::string_view bundleId) {
  return s_->wayland.applicationLocation(bundleId);
}

// Goes through the identifier: process to bundle, then bundle to location. If either step finds
// nothing, so does this.
std::optional<std::string> SessionDesktop::bundleLocation(int32_t pid) {
  const auto bundle = bundleIdentifier(pid);
  return bundle ? applicationLocation(*bundle) : std::nullopt;
}

void SessionDesktop::openApplication(const std::string& location, const OpenOptions& options) {
  const auto bundle = XdgWorkspace::entryIdentifier(location);
  // A program already running on X11 is left to that side; one that isn't, or a location without
  // an identifier, goes to Wayland.
  if (bundle && s_->x11.runningApplication(*bundle)) {
    s_->x11.openApplication(location, options);
    return;
  }
  s_->wayland.openApplication(location, options);
}

OpenOutcome SessionDesktop::launch(const std::string& location, bool activates) {
  return s_->wayland.launch(location, activates);
}

bool SessionDesktop::activate(int32_t pid, uint32_t options) {
  // One X11 window is enough: a process with windows on both sides is activated through X11.
  if (s_->onX11(pid)) return s_->x11.activate(pid, options);
  return s_->wayland.activate(pid, options);
}

void SessionDesktop::yieldActivation(int32_t /*pid*/) {}

void SessionDesktop::setMessagingTimeout(const Element& element, double seconds) {
  s_->wayland.setMessagingTimeout(element, seconds);
}

Value SessionDesktop::attribute(const Element& element, std::string_view name) {
  // The name is compared first, so other attributes don't cost a walk through the X11 windows. The
  // element is handed to the X11 side unchanged.
  if (name == ax::kFullScreen && s_->onX11(element)) return s_->x11.attribute(element, name);
  return s_->wayland.attribute(element, name);
}

int SessionDesktop::setAttribute(const Element& element, std::string_view name,
                                 const Value& value) {
  // These three concern the window itself, so for an X11 program they are set through X11. Every
  // other attribute goes to the Wayland side, for X11 programs as well.
  const bool windowed =
      name == ax::kMinimized || name == ax::kFullScreen || name == ax::kFocusedWindow;
  if (windowed && s_->onX11(element)) return s_->x11.setAttribute(element, name, value);
  return s_->wayland.setAttribute(element, name, value);
}

int SessionDesktop::performAction(const Element& element, std::string_view name) {
  // Raising is the one action that depends on the side; pressing a button in an X11 program still
  // goes through the Wayland side.
  if (name == ax::kRaise && s_->onX11(element)) return s_->x11.performAction(element, name);
  return s_->wayland.performAction(element, name);
}

std::optional<std::string> SessionDesktop::textMarkerString(const Element& element) {
  return s_->wayland.textMarkerString(element);
}

std::optional<int32_t> SessionDesktop::processOf(const Element& element) {
  return s_->wayland.processOf(element);
}

// Lists the X11 windows first, then the Wayland ones. If a side that can be reached fails to list,
// the whole result is nullopt, so a partial list is never passed off as complete.
std::optional<std::vector<WindowInfo>> SessionDesktop::onScreenWindows() {
  auto wayland = s_->wayland.onScreenWindows();
  if (!wayland) return std::nullopt;
  std::vector<WindowInfo> windows;
  // An unreachable X is no failure: the list then consists of the Wayland windows alone.
  if (s_->xReachable()) {
    auto x11 = s_->x11.onScreenWindows();
    if (!x11) return std::nullopt;
    windows = std::move(*x11);
  }
  // X11 programs' frames are on the accessibility bus too: listed once, by X11.
  const std::vector<int32_t> x11Owners = s_->x11Processes();
  for (WindowInfo& window : *wayland) {
    // Matched by process, not by window: if X11 owns windows of 40 and Wayland lists 40 and 50,
    // then 40 comes from X11 and only 50 is added.
    if (std::find(x11Owners.begin(), x11Owners.end(), window.ownerPid) != x11Owners.end()) continue;
    windows.push_back(std::move(window));
  }
  return windows;
}

double SessionDesktop::idleSeconds() { return s_->wayland.idleSeconds(); }

std::optional<SessionFacts> SessionDesktop::session() { return s_->wayland.session(); }

// Either side is enough for true. X11 is asked only when Wayland says no and X can be reached.
bool SessionDesktop::secureInputEnabled() {
  if (s_->wayland.secureInputEnabled()) return true;
  return s_->xReachable() && s_->x11.secureInputEnabled();
}

std::optional<std::vector<uint32_t>> SessionDesktop::activeDisplays(uint32_t capacity) {
  return s_->wayland.activeDisplays(capacity);
}

bool SessionDesktop::displayCaptured(uint32_t display) {
  return s_->wayland.displayCaptured(display);
}

// Belongs to the application in front, so it is asked of that application's side.
uint64_t SessionDesktop::presentationOptions() { return s_->front().presentationOptions(); }

Point SessionDesktop::cursorLocation() {
  // Depends on X being reachable, not on what is in front. warpPointer makes the same test, so a
  // position read and one set go through the same side while that holds.
  return s_->xReachable() ? s_->x11.cursorLocation() : s_->wayland.cursorLocation();
}

bool SessionDesktop::warpPointer(Point location) {
  return s_->xReachable() ? s_->x11.warpPointer(location) : s_->wayland.warpPointer(location);
}

bool SessionDesktop::postMouseEvent(const MouseEvent& event) {
  // The side is chosen anew for each event, so input follows the application in front at that
  // moment.
  return s_->front().postMouseEvent(event);
}

bool SessionDesktop::postKeyEvent(const KeyEvent& event) { return s_->front().postKeyEvent(event); }

// This and the other pasteboard calls all use the Wayland side, so that the change count and the
// contents describe the same clipboard.
std::vector<PasteboardItem> SessionDesktop::pasteboardItems() {
  return s_->wayland.pasteboardItems();
}

int64_t SessionDesktop::pasteboardChangeCount() { return s_->wayland.pasteboardChangeCount(); }

int64_t SessionDesktop::clearPasteboard() { return s_->wayland.clearPasteboard(); }

bool SessionDesktop::writePasteboard(const std::vector<PasteboardItem>& items) {
  return s_->wayland.writePasteboard(items);
}

std::optional<std::string> SessionDesktop::pasteboardString() {
  return s_->wayland.pasteboardString();
}

// Shares its side with runLoop, so a deadline computed from now() is measured by the same backend
// that does the waiting.
double SessionDesktop::now() { return s_->wayland.now(); }

void SessionDesktop::pause(double seconds) { s_->wayland.pause(seconds); }

void SessionDesktop::runLoop(double seconds) { s_->wayland.runLoop(seconds); }

// Outside a GNOME Wayland session the plain X11 desktop is used and the options are dropped.
std::unique_ptr<Desktop> sessionDesktop(WaylandDesktop::Options options) {
  if (WaylandDesktop::gnomeSession()) return std::make_unique<SessionDesktop>(std::move(options));
  return std::make_unique<LinuxDesktop>();
}

std::unique_ptr<Workspace> sessionWorkspace(Desktop& desktop) {
  // Chosen by the desktop's actual type, so the workspace matches whatever sessionDesktop
  // returned. The result refers to desktop, which has to be kept alive as long.
  if (auto* session = dynamic_cast<SessionDesktop*>(&desktop)) {
    return std::make_unique<SessionWorkspace>(*session);
  }
  return std::make_unique<XdgWorkspace>();
}

}  // namespace qx::platform
