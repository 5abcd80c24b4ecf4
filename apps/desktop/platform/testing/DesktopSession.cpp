/*
 * Drives a separate X display and session bus through a supervisor script, with helpers that act
 * on a display as X clients of their own. DesktopSession starts the script, learns both addresses
 * from its first line, then exchanges one JSON line per request through ask(). The key, grab and
 * screen saver helpers connect by display name, while ClipboardClient depends on $DISPLAY, so
 * enter() must come before it.
 */
#include "platform/testing/DesktopSession.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <stdlib.h>

#include <cstdlib>

#include <chrono>
#include <cstring>
#include <stdexcept>

#include "platform/linux/X11Clipboard.hpp"
#include "platform/linux/Xlib.hpp"
#include "support/Json.hpp"

namespace qx::platform::testing {

namespace {

using support::Json;

constexpr auto kStartLimit = std::chrono::seconds(60);
constexpr auto kAnswerLimit = std::chrono::seconds(20);
// The display's own keyboard, as Xvfb names it.
constexpr const char* kDisplayKeyboard = "Xvfb keyboard";

// Steady time, so setting the system clock does not disturb age().
double monotonic() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

DesktopSession::DesktopSession()
    : supervisor_(QX_SYSTEM_PYTHON, {"-B", QX_DESKTOP_SESSION_SCRIPT}), started_(monotonic()) {
  const auto line = supervisor_.receive(kStartLimit);
  if (!line) throw std::runtime_error("the desktop session did not start");
  // The first line holds either "error" or both "display" and "bus"; at() throws when one of the
  // two is absent.
  const Json first = support::parseJson(*line);
  if (first.contains("error")) {
    throw std::runtime_error("the desktop session did not start: " +
                             first["error"].get<std::string>());
  }
  display_ = first.at("display").get<std::string>();
  bus_ = first.at("bus").get<std::string>();
}

DesktopSession::~DesktopSession() {
  // Input is closed before the wait, so a supervisor reading requests meets end of file instead of
  // both sides waiting on each other.
  supervisor_.closeInput();
  supervisor_.wait();
}

std::vector<std::string> DesktopSession::environment() const {
  return {"DISPLAY=" + display_, "DBUS_SESSION_BUS_ADDRESS=" + bus_};
}

// Changes the environment of the whole process, so call it before anything connects and while no
// other thread reads the environment. An inherited accessibility bus address is removed because it
// would lead outside this session.
void DesktopSession::enter() const {
  ::setenv("DISPLAY", display_.c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.c_str(), 1);
  ::unsetenv("AT_SPI_BUS_ADDRESS");
}

double DesktopSession::age() const { return monotonic() - started_; }

std::string DesktopSession::ask(const std::string& request) {
  supervisor_.send(request);
  const auto line = supervisor_.receive(kAnswerLimit);
  if (!line) throw std::runtime_error("the desktop session stopped answering");
  return *line;
}

int32_t DesktopSession::run(const std::vector<std::string>& argv,
                            const std::map<std::string, std::string>& extra) {
  // Made an object explicitly: with `extra` empty, a default Json would be sent as null rather
  // than {}.
  Json env = Json::object();
  for (const auto& [name, value] : extra) env[name] = value;
  const Json answer =
      support::parseJson(ask(support::writeJson(Json{{"run", argv}, {"env", env}})));
  if (!answer.contains("pid"))
    throw std::runtime_error("cannot run " + argv.front() + ": " + answer.dump());
  return answer["pid"].get<int32_t>();
}

// Returns once the supervisor has answered; the answer's content is not looked at, but silence
// throws as in ask().
void DesktopSession::stop(int32_t pid) { ask(support::writeJson(Json{{"stop", pid}})); }

// Sends the key through the display's own keyboard device rather than the XTEST one, so that
// InputDevices does not count it as synthetic. Shift types nothing by itself.
bool pressRealKey(const std::string& display) {
  Display* x = XOpenDisplay(display.c_str());
  if (!x) return false;
  bool pressed = false;
  int count = 0;
  XDeviceInfo* devices = XListInputDevices(x, &count);
  for (int i = 0; devices && i < count && !pressed; ++i) {
    if (!devices[i].name || std::strcmp(devices[i].name, kDisplayKeyboard) != 0) continue;
    XDevice* keyboard = XOpenDevice(x, devices[i].id);
    if (!keyboard) continue;
    const unsigned code = XKeysymToKeycode(x, XK_Shift_L);
    // Key code 0 means the keyboard map has no such key. The release is sent only if the press
    // went.
    pressed = code != 0 && XTestFakeDeviceKeyEvent(x, keyboard, code, True, nullptr, 0, 0) &&
              XTestFakeDeviceKeyEvent(x, keyboard, code, False, nullptr, 0, 0);
    XCloseDevice(x, keyboard);
  }
  if (devices) XFreeDeviceList(devices);
  // Waits until the server has processed the events, so they have taken effect when the caller
  // goes on.
  XSync(x, False);
  XCloseDisplay(x);
  return pressed;
}

// The clipboard connects through $DISPLAY; the session's must be entered.
ClipboardClient::ClipboardClient(const std::string& display) {
  const char* current = std::getenv("DISPLAY");
  // On a mismatch clipboard_ stays empty and the other methods answer false or nothing, rather
  // than touching another display's clipboard.
  if (!current || display != current) return;
  clipboard_ = x11::X11Clipboard::start(0);
}

ClipboardClient::~ClipboardClient() = default;

bool ClipboardClient::own(const std::vector<PasteboardItem>& items) {
  // Ownership first, then the contents; add() is not tried when take() fails.
  return clipboard_ && clipboard_->take() && clipboard_->add(items);
}

bool ClipboardClient::add(const std::vector<PasteboardItem>& items) {
  return clipboard_ && clipboard_->add(items);
}

std::optional<std::vector<PasteboardItem>> ClipboardClient::read() {
  if (!clipboard_) return std::nullopt;
  return clipboard_->items();
}

KeyboardGrab::KeyboardGrab(const std::string& display) {
  Display* x = XOpenDisplay(display.c_str());
  if (!x) return;
  display_ = x;
  // The grab belongs to this connection, which therefore stays open until the destructor. It fails
  // when another client already holds the keyboard, and held_ is then false.
  held_ = XGrabKeyboard(x, DefaultRootWindow(x), False, GrabModeAsync, GrabModeAsync,
                        CurrentTime) == GrabSuccess;
  XSync(x, False);
}

KeyboardGrab::~KeyboardGrab() {
  if (!display_) return;
  auto* x = static_cast<Display*>(display_);
  if (held_) XUngrabKeyboard(x, CurrentTime);
  XSync(x, False);
  XCloseDisplay(x);
}

bool setScreenSaver(const std::string& display, bool on) {
  Display* x = XOpenDisplay(display.c_str());
  if (!x) return false;
  XForceScreenSaver(x, on ? ScreenSaverActive : ScreenSaverReset);
  XSync(x, False);
  XCloseDisplay(x);
  // True says the server was reached and has processed the request, not that the saver changed
  // state.
  return true;
}

}  // namespace qx::platform::testing
