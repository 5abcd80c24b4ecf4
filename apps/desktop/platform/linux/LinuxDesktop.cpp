#include "platform/linux/LinuxDesktop.hpp"

#include <X11/keysym.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "platform/linux/AtSpi.hpp"
#include "platform/linux/DBus.hpp"
#include "platform/linux/Ewmh.hpp"
#include "platform/linux/InputWatcher.hpp"
#include "platform/linux/Logind.hpp"
#include "platform/linux/ScreenSharing.hpp"
#include "platform/linux/X11Clipboard.hpp"
#include "platform/linux/X11Input.hpp"
#include "platform/linux/XdgWorkspace.hpp"

namespace qx::platform {

namespace {

// The virtual key codes the operations post, as X key symbols.
struct KeyName {
  uint16_t code;
  unsigned long keysym;
};
constexpr KeyName kKeys[] = {{keys::kV, XK_v}, {keys::kReturn, XK_Return}};
// The platform's paste chord: Command-V is Control-V here.
constexpr unsigned long kCommandKeysym = XK_Control_L;
constexpr unsigned kLeftButton = 1;

// How far a window element's frame may be from its X window's.
constexpr double kFrameSlack = 1.0;

std::optional<unsigned long> keysymOf(uint16_t code) {
  for (const KeyName& key : kKeys) {
    if (key.code == code) return key.keysym;
  }
  return std::nullopt;
}

int rounded(double value) { return static_cast<int>(std::lround(value)); }

bool near(const ewmh::Frame& frame, const Rect& box) {
  return std::fabs(frame.x - box.x) <= kFrameSlack && std::fabs(frame.y - box.y) <= kFrameSlack &&
         std::fabs(frame.width - box.width) <= kFrameSlack &&
         std::fabs(frame.height - box.height) <= kFrameSlack;
}

}  // namespace

struct LinuxDesktop::Sources {
  ewmh::Lazy x;
  XdgWorkspace workspace{x};
  atspi::Accessibility accessibility;
  dbus::Lazy system{dbus::Lazy::Kind::kSystem};
  std::unique_ptr<x11::X11Clipboard> clipboard;
  std::unique_ptr<x11::InputWatcher> input;
  std::unique_ptr<PipeWireScreenCasts> screenCasts;
  // The clipboard's change count outlives a connection.
  int64_t lastChangeCount = 0;

  // The managed X window a window element stands for.
  std::optional<ewmh::WindowId> xWindowOf(const Element& window);
  x11::X11Clipboard* board();
  x11::InputWatcher* inputWatcher();
};

LinuxDesktop::LinuxDesktop() : s_(std::make_unique<Sources>()) {}
LinuxDesktop::~LinuxDesktop() = default;

// ---- permission ----

// There is no permission dialog to show: the owner turns the desktop's
// accessibility on in its settings.
bool LinuxDesktop::isTrusted(bool /*prompt*/) { return s_->accessibility.trusted(); }

// ---- applications and the workspace ----

std::optional<int32_t> LinuxDesktop::runningApplication(std::string_view bundleId) {
  return s_->workspace.runningApplication(std::string(bundleId));
}

std::optional<std::string> LinuxDesktop::bundleIdentifier(int32_t pid) {
  return s_->workspace.bundleIdentifier(pid);
}

Element LinuxDesktop::applicationElement(int32_t pid) {
  if (!s_->accessibility.trusted()) return {};
  return s_->accessibility.application(pid);
}

Element LinuxDesktop::focusedApplication() {
  ewmh::Connection* x = s_->x.get();
  if (!x) return {};
  const auto active = x->activeWindow();
  const auto pid = active ? x->pid(*active) : std::nullopt;
  return pid ? applicationElement(*pid) : Element();
}

std::optional<std::string> LinuxDesktop::frontmostApplication() {
  return s_->workspace.frontmostBundleIdentifier();
}

std::optional<std::string> LinuxDesktop::applicationLocation(std::string_view bundleId) {
  return s_->workspace.applicationLocation(std::string(bundleId));
}

std::optional<std::string> LinuxDesktop::bundleLocation(int32_t pid) {
  const auto bundle = bundleIdentifier(pid);
  return bundle ? applicationLocation(*bundle) : std::nullopt;
}

void LinuxDesktop::openApplication(const std::string& location, const OpenOptions& options) {
  // Opening a running application brings it forward instead of starting a
  // second copy, as the workspace does elsewhere.
  if (!options.createsNewInstance) {
    const auto bundle = XdgWorkspace::entryIdentifier(location);
    if (const auto pid = bundle ? runningApplication(*bundle) : std::nullopt) {
      if (options.activates) s_->workspace.activate(*pid, false);
      return;
    }
  }
  s_->workspace.openApplication(location, options.activates, [](OpenOutcome) {});
}

bool LinuxDesktop::activate(int32_t pid, uint32_t /*options*/) {
  return s_->workspace.activate(pid, false);
}

// X has no cooperative activation hand-over.
void LinuxDesktop::yieldActivation(int32_t /*pid*/) {}

// ---- elements ----

void LinuxDesktop::setMessagingTimeout(const Element& /*element*/, double seconds) {
  s_->accessibility.setTimeout(seconds);
}

std::optional<ewmh::WindowId> LinuxDesktop::Sources::xWindowOf(const Element& window) {
  ewmh::Connection* connection = this->x.get();
  const auto pid = accessibility.processOf(window);
  if (!connection || !pid) return std::nullopt;
  const auto box = accessibility.extents(window);
  std::vector<ewmh::WindowId> ofProcess, sameFrame;
  for (const ewmh::WindowId client : connection->clients()) {
    if (connection->pid(client) != pid) continue;
    ofProcess.push_back(client);
    // Toolkits report their window with the decorations (GTK) or without
    // them (Chromium).
    const auto frame = connection->frame(client);
    const auto area = connection->clientArea(client);
    if (box && ((frame && near(*frame, *box)) || (area && near(*area, *box)))) {
      sameFrame.push_back(client);
    }
  }
  if (sameFrame.size() == 1) return sameFrame.front();
  // Frames alike (or moved meanwhile): the title decides.
  const Value title = accessibility.attribute(window, ax::kTitle);
  const auto* name = std::get_if<std::string>(&title);
  if (!name) return std::nullopt;
  std::optional<ewmh::WindowId> found;
  for (const ewmh::WindowId client : sameFrame.empty() ? ofProcess : sameFrame) {
    if (connection->title(client) != *name) continue;
    if (found) return std::nullopt;
    found = client;
  }
  return found;
}

Value LinuxDesktop::attribute(const Element& element, std::string_view name) {
  // A window's frame is the window manager's, decorations included, whatever
  // its toolkit reports: the window list reports it so too.
  if ((name == ax::kPosition || name == ax::kSize) && s_->accessibility.isWindow(element)) {
    ewmh::Connection* x = s_->x.get();
    const auto window = x ? s_->xWindowOf(element) : std::nullopt;
    const auto frame = window ? x->frame(*window) : std::nullopt;
    if (frame) {
      if (name == ax::kPosition) {
        return Point{static_cast<double>(frame->x), static_cast<double>(frame->y)};
      }
      return Size{static_cast<double>(frame->width), static_cast<double>(frame->height)};
    }
  }
  if (name == ax::kFullScreen) {
    if (!s_->accessibility.isWindow(element)) return {};
    const auto window = s_->xWindowOf(element);
    ewmh::Connection* x = s_->x.get();
    if (!window || !x) return {};
    return x->hasState(*window, ewmh::State::kFullScreen);
  }
  return s_->accessibility.attribute(element, name);
}

int LinuxDesktop::setAttribute(const Element& element, std::string_view name, const Value& value) {
  if (name == ax::kMinimized || name == ax::kFullScreen) {
    const bool* on = std::get_if<bool>(&value);
    if (!on) return ax::kIllegalArgument;
    if (!s_->accessibility.isWindow(element)) return ax::kAttributeUnsupported;
    const auto window = s_->xWindowOf(element);
    ewmh::Connection* x = s_->x.get();
    if (!window || !x) return ax::kCannotComplete;
    bool sent = false;
    if (name == ax::kFullScreen) {
      sent = x->requestState(*window, ewmh::State::kFullScreen, *on);
    } else {
      sent = *on ? x->iconify(*window) : x->deiconify(*window);
    }
    return sent ? ax::kSuccess : ax::kFailure;
  }
  if (name == ax::kFocusedWindow) {
    const auto* target = std::get_if<Element>(&value);
    if (!target || !s_->accessibility.isWindow(*target) ||
        s_->accessibility.processOf(*target) != s_->accessibility.processOf(element)) {
      return ax::kIllegalArgument;
    }
    const auto window = s_->xWindowOf(*target);
    ewmh::Connection* x = s_->x.get();
    if (!window || !x) return ax::kCannotComplete;
    return x->requestActivation(*window) ? ax::kSuccess : ax::kFailure;
  }
  return s_->accessibility.setAttribute(element, name, value);
}

int LinuxDesktop::performAction(const Element& element, std::string_view name) {
  if (name == ax::kRaise) {
    if (!s_->accessibility.isWindow(element)) return ax::kActionUnsupported;
    const auto window = s_->xWindowOf(element);
    ewmh::Connection* x = s_->x.get();
    if (!window || !x) return ax::kCannotComplete;
    return x->requestActivation(*window) ? ax::kSuccess : ax::kFailure;
  }
  return s_->accessibility.performAction(element, name);
}

std::optional<std::string> LinuxDesktop::textMarkerString(const Element& element) {
  return s_->accessibility.text(element);
}

std::optional<int32_t> LinuxDesktop::processOf(const Element& element) {
  return s_->accessibility.processOf(element);
}

std::optional<Tree> LinuxDesktop::readTree(const Element& root,
                                           const std::vector<std::string_view>& names,
                                           size_t maxNodes, int maxDepth, double deadline) {
  const std::function<double()> clock = [this] { return now(); };
  return s_->accessibility.readTree(root, names, maxNodes, maxDepth, deadline, clock);
}

// ---- window server, input and session ----

std::optional<std::vector<WindowInfo>> LinuxDesktop::onScreenWindows() {
  ewmh::Connection* x = s_->x.get();
  if (!x) return std::nullopt;
  std::vector<WindowInfo> windows;
  const auto stacking = x->clientsStacking();
  for (auto it = stacking.rbegin(); it != stacking.rend(); ++it) {
    const ewmh::WindowId window = *it;
    if (!x->visible(window) || x->isDesktop(window)) continue;
    const auto frame = x->frame(window);
    if (!frame) continue;
    WindowInfo info;
    info.ownerPid = x->pid(window).value_or(0);
    info.ownerName = processName(info.ownerPid);
    info.number = static_cast<int64_t>(window);
    info.bounds = Rect{static_cast<double>(frame->x), static_cast<double>(frame->y),
                       static_cast<double>(frame->width), static_cast<double>(frame->height)};
    info.layer = x->layer(window);
    info.name = x->title(window);
    windows.push_back(std::move(info));
  }
  if (!x->alive()) return std::nullopt;
  return windows;
}

double LinuxDesktop::idleSeconds() {
  x11::InputWatcher* watcher = s_->inputWatcher();
  // Unknown reads as "the owner is here".
  return watcher ? watcher->idleSeconds().value_or(0) : 0;
}

std::optional<SessionFacts> LinuxDesktop::session() {
  ewmh::Connection* x = s_->x.get();
  if (!x) return std::nullopt;
  const char* display = std::getenv("DISPLAY");
  if (dbus::Bus* system = s_->system.get(); system && display) {
    if (const auto state = logind::sessionOn(*system, display)) {
      return SessionFacts{state->locked, state->active};
    }
  }
  const auto saver = x11::screenSaverOn(x->x());
  if (!x->alive()) return std::nullopt;
  // This display is the one being driven: it is on its own screen.
  return SessionFacts{saver, true};
}

x11::InputWatcher* LinuxDesktop::Sources::inputWatcher() {
  if (!input || !input->alive()) {
    input.reset();
    input = x11::InputWatcher::start();
  }
  return input.get();
}

bool LinuxDesktop::secureInputEnabled() {
  x11::InputWatcher* watcher = s_->inputWatcher();
  // Not knowing counts as a grab.
  return !watcher || watcher->keyboardGrabbed().value_or(true);
}

std::optional<std::vector<uint32_t>> LinuxDesktop::activeDisplays(uint32_t capacity) {
  ewmh::Connection* x = s_->x.get();
  if (!x) return std::nullopt;
  std::vector<uint32_t> screens;
  const int count = ScreenCount(x->x().display());
  for (int i = 0; i < count && screens.size() < capacity; ++i) {
    screens.push_back(static_cast<uint32_t>(i));
  }
  return screens;
}

// X has no captured displays; a client grabbing input is secure input.
bool LinuxDesktop::displayCaptured(uint32_t /*display*/) { return false; }

uint64_t LinuxDesktop::presentationOptions() {
  ewmh::Connection* x = s_->x.get();
  if (!x) return 0;
  const auto active = x->activeWindow();
  if (active && x->hasState(*active, ewmh::State::kFullScreen)) {
    return presentation::kHideDock | presentation::kHideMenuBar;
  }
  return 0;
}

bool LinuxDesktop::screenShared() {
  // No display is nothing to share (and the session reads as busy anyway).
  if (ewmh::Connection* x = s_->x.get()) {
    const auto clients = x11::sharingClients(x->x());
    // A server that cannot say who its clients are may be showing the screen.
    if (!clients || !clients->empty()) return true;
  }
  if (!s_->screenCasts) s_->screenCasts = std::make_unique<PipeWireScreenCasts>();
  const auto casts = s_->screenCasts->streams();
  return casts && !casts->empty();
}

Point LinuxDesktop::cursorLocation() {
  ewmh::Connection* x = s_->x.get();
  const auto at = x ? x11::pointer(x->x()) : std::nullopt;
  if (!at) return {};
  return Point{static_cast<double>(at->x), static_cast<double>(at->y)};
}

bool LinuxDesktop::warpPointer(Point location) {
  ewmh::Connection* x = s_->x.get();
  return x && x11::warpPointer(x->x(), rounded(location.x), rounded(location.y));
}

bool LinuxDesktop::postMouseEvent(const MouseEvent& event) {
  const bool down = event.type == MouseEvent::Type::kLeftDown;
  const int x = rounded(event.location.x), y = rounded(event.location.y);
  // Through the input watcher, which keeps these from counting as the owner's.
  if (x11::InputWatcher* watcher = s_->inputWatcher()) {
    const bool moved = watcher->postMotion(x, y);
    // A button that went down is let go even where the pointer could not go.
    if (!moved && down) return false;
    return watcher->postButton(kLeftButton, down) && moved;
  }
  ewmh::Connection* connection = s_->x.get();
  if (!connection) return false;
  const bool moved = x11::postMotion(connection->x(), x, y);
  if (!moved && down) return false;
  return x11::postButton(connection->x(), kLeftButton, down) && moved;
}

bool LinuxDesktop::postKeyEvent(const KeyEvent& event) {
  const auto keysym = keysymOf(event.keyCode);
  if (!keysym) return false;
  const std::optional<unsigned long> modifier =
      (event.flags & keys::kCommandFlag) != 0 ? std::optional(kCommandKeysym) : std::nullopt;
  if (x11::InputWatcher* watcher = s_->inputWatcher()) {
    return x11::postChord(
        [&](unsigned long key, bool down) { return watcher->postKey(key, down); }, *keysym,
        modifier, event.down);
  }
  ewmh::Connection* x = s_->x.get();
  if (!x) return false;
  return x11::postChord(
      [&](unsigned long key, bool down) { return x11::postKey(x->x(), key, down); }, *keysym,
      modifier, event.down);
}

// ---- clipboard ----

x11::X11Clipboard* LinuxDesktop::Sources::board() {
  if (!clipboard || !clipboard->alive()) {
    clipboard.reset();
    // Whatever happened while no connection watched counts as a change.
    clipboard = x11::X11Clipboard::start(lastChangeCount + 1);
  }
  return clipboard.get();
}

std::vector<PasteboardItem> LinuxDesktop::pasteboardItems() {
  x11::X11Clipboard* board = s_->board();
  if (!board) return {};
  return board->items().value_or(std::vector<PasteboardItem>{});
}

int64_t LinuxDesktop::pasteboardChangeCount() {
  x11::X11Clipboard* board = s_->board();
  if (board) {
    if (const auto count = board->changeCount()) s_->lastChangeCount = *count;
  }
  return s_->lastChangeCount;
}

int64_t LinuxDesktop::clearPasteboard() {
  x11::X11Clipboard* board = s_->board();
  if (board) {
    if (const auto count = board->take()) s_->lastChangeCount = *count;
  }
  return s_->lastChangeCount;
}

bool LinuxDesktop::writePasteboard(const std::vector<PasteboardItem>& items) {
  x11::X11Clipboard* board = s_->board();
  return board && board->add(items);
}

std::optional<std::string> LinuxDesktop::pasteboardString() {
  x11::X11Clipboard* board = s_->board();
  return board ? board->text() : std::nullopt;
}

bool LinuxDesktop::handOverPasteboard(double seconds) {
  // Only the connection that took the clipboard holds anything: a new one
  // would connect just to find nothing.
  if (!s_->clipboard || !s_->clipboard->alive()) return false;
  return s_->clipboard->handOver(seconds);
}

// ---- time ----

double LinuxDesktop::now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void LinuxDesktop::pause(double seconds) {
  if (seconds > 0 && std::isfinite(seconds)) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
}

// The X server and the clipboard are served by threads of their own and the
// accessibility library needs no loop, so serving the main thread is waiting.
void LinuxDesktop::runLoop(double seconds) { pause(seconds); }

}  // namespace qx::platform
