#include "platform/linux/InputWatcher.hpp"

#include <X11/extensions/XInput2.h>

#include <chrono>

namespace qx::platform::x11 {

namespace {

double monotonic() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

constexpr int kRawEvents[] = {XI_RawKeyPress,      XI_RawKeyRelease, XI_RawButtonPress,
                              XI_RawButtonRelease, XI_RawMotion,     XI_RawTouchBegin,
                              XI_RawTouchUpdate,   XI_RawTouchEnd};

}  // namespace

std::unique_ptr<InputWatcher> InputWatcher::start() {
  std::unique_ptr<InputWatcher> watcher(new InputWatcher());
  if (!watcher->begin()) return nullptr;
  return watcher;
}

InputWatcher::~InputWatcher() { end(); }

bool InputWatcher::setUp() {
  ::Display* display = x().display();
  const Window root = x().root();
  int event = 0, error = 0, major = kXInputMajor, minor = kXInputMinor;
  if (!XQueryExtension(display, "XInputExtension", &xinput_, &event, &error) ||
      XIQueryVersion(display, &major, &minor) != Success) {
    return false;
  }

  const int probe = XGrabKeyboard(display, root, False, GrabModeAsync, GrabModeAsync, CurrentTime);
  if (probe == GrabSuccess) XUngrabKeyboard(display, CurrentTime);
  grabbed_ = probe == AlreadyGrabbed || probe == GrabFrozen;
  XSync(display, False);

  // Every device, floating ones included; devices coming and going too.
  unsigned char mask[XIMaskLen(XI_LASTEVENT)] = {};
  for (const int type : kRawEvents) XISetMask(mask, type);
  XISetMask(mask, XI_HierarchyChanged);
  XIEventMask selection{XIAllDevices, sizeof mask, mask};
  XISelectEvents(display, root, &selection, 1);

  XSelectInput(display, root, FocusChangeMask | SubstructureNotifyMask);
  Window rootReturn = None, parent = None;
  Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(display, root, &rootReturn, &parent, &children, &count) != 0) {
    for (unsigned i = 0; i < count; ++i) XSelectInput(display, children[i], FocusChangeMask);
    if (children) XFree(children);
  }
  XSync(display, False);

  // Before listening: what the server's counters say; without them, the
  // owner counts as having just been here.
  lastRealInput_ = monotonic() - devices_.idleSeconds(x()).value_or(0);
  return true;
}

void InputWatcher::handle(XEvent& event) {
  switch (event.type) {
    case GenericEvent: {
      XGenericEventCookie* cookie = &event.xcookie;
      if (cookie->extension != xinput_ || !XGetEventData(x().display(), cookie)) return;
      if (cookie->evtype == XI_HierarchyChanged) {
        devices_.forget();
      } else {
        const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
        if (!devices_.synthetic(x(), raw->sourceid)) lastRealInput_ = monotonic();
      }
      XFreeEventData(x().display(), cookie);
      break;
    }
    case CreateNotify:
      if (event.xcreatewindow.parent == x().root()) {
        XSelectInput(x().display(), event.xcreatewindow.window, FocusChangeMask);
      }
      break;
    case FocusIn:
    case FocusOut:
      if (event.xfocus.mode == NotifyGrab) grabbed_ = true;
      if (event.xfocus.mode == NotifyUngrab) grabbed_ = false;
      break;
    default:
      break;
  }
}

std::optional<double> InputWatcher::idleSeconds() {
  double answer = 0;
  if (!run([&] { answer = monotonic() - lastRealInput_; })) return std::nullopt;
  return answer;
}

std::optional<bool> InputWatcher::keyboardGrabbed() {
  bool answer = false;
  if (!run([&] { answer = grabbed_; })) return std::nullopt;
  return answer;
}

}  // namespace qx::platform::x11
