#include "platform/linux/InputWatcher.hpp"

#include <X11/extensions/XInput2.h>

#include <algorithm>
#include <chrono>

namespace qx::platform::x11 {

namespace {

double monotonic() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

constexpr int kRawEvents[] = {XI_RawKeyPress,      XI_RawKeyRelease, XI_RawButtonPress,
                              XI_RawButtonRelease, XI_RawMotion,     XI_RawTouchBegin,
                              XI_RawTouchUpdate,   XI_RawTouchEnd};

// How far apart two of the server's counter readings may be and still name
// the same moment (they are milliseconds, read one round trip at a time).
constexpr double kCounterSlack = 0.1;

// A raw event as one of the kinds this program posts; touches never are.
std::optional<OwnInput::Event> ownKind(int type, int detail) {
  const auto code = static_cast<uint32_t>(detail);
  switch (type) {
    case XI_RawKeyPress:
      return OwnInput::Event{OwnInput::Kind::kKeyDown, code};
    case XI_RawKeyRelease:
      return OwnInput::Event{OwnInput::Kind::kKeyUp, code};
    case XI_RawButtonPress:
      return OwnInput::Event{OwnInput::Kind::kButtonDown, code};
    case XI_RawButtonRelease:
      return OwnInput::Event{OwnInput::Kind::kButtonUp, code};
    case XI_RawMotion:
      return OwnInput::Event{OwnInput::Kind::kMotion, 0};
    default:
      return std::nullopt;
  }
}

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

  // Before listening: what the server's counters say, XTEST devices included
  // (nothing here has posted yet); without them, the owner counts as having
  // just been here.
  lastOwnerInput_ = monotonic();
  if (const auto devices = devices_.idle(x()); devices && !devices->empty()) {
    lastOwnerInput_ = std::max_element(devices->begin(), devices->end(), [](auto& a, auto& b) {
                        return a.lastEvent < b.lastEvent;
                      })->lastEvent;
  }
  return true;
}

void InputWatcher::ownerActiveAt(double when) { lastOwnerInput_ = std::max(lastOwnerInput_, when); }

void InputWatcher::handle(XEvent& event) {
  switch (event.type) {
    case GenericEvent: {
      XGenericEventCookie* cookie = &event.xcookie;
      if (cookie->extension != xinput_ || !XGetEventData(x().display(), cookie)) return;
      if (cookie->evtype == XI_HierarchyChanged) {
        devices_.forget();
      } else {
        const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
        // Each event comes from its slave device and once more as its
        // master's: the slave's copy alone counts.
        if (raw->deviceid == raw->sourceid || !devices_.slave(x(), raw->sourceid)) {
          const auto kind = ownKind(cookie->evtype, raw->detail);
          const bool own = devices_.synthetic(x(), raw->sourceid) && kind && own_.claim(*kind);
          if (!own) ownerActiveAt(monotonic());
        }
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

void InputWatcher::readCounters() {
  const auto devices = devices_.idle(x());
  if (!devices) return;
  for (const InputDevices::Idle& device : *devices) {
    if (!device.synthetic) continue;
    const double at = device.lastEvent;
    if (at <= lastOwnPost_ + kCounterSlack || at <= lastOwnerInput_) continue;
    // A screen saver reset sets every device's counter at the same moment.
    const bool alone = std::any_of(devices->begin(), devices->end(), [&](const auto& other) {
      return other.deviceId != device.deviceId && other.lastEvent < at - kCounterSlack;
    });
    if (alone) ownerActiveAt(at);
  }
}

bool InputWatcher::post(OwnInput::Event own, const std::function<bool()>& send) {
  // What other clients posted before this goes first: this post's own mark
  // on the counters would hide it.
  readCounters();
  own_.expect(own);
  const bool sent = send();
  // The server made its events of the post before it answered the round
  // trip in send(): all of them are queued now.
  waitFor([](const XEvent&) { return false; }, 0);
  own_.settle();
  lastOwnPost_ = monotonic();
  return sent && x().alive();
}

std::optional<double> InputWatcher::idleSeconds() {
  double answer = 0;
  if (!run([&] {
        readCounters();
        answer = monotonic() - lastOwnerInput_;
      })) {
    return std::nullopt;
  }
  return answer;
}

std::optional<bool> InputWatcher::keyboardGrabbed() {
  bool answer = false;
  if (!run([&] { answer = grabbed_; })) return std::nullopt;
  return answer;
}

bool InputWatcher::postKey(unsigned long keysym, bool down) {
  bool sent = false;
  const bool ran = run([&] {
    const auto code = keycodeOf(x(), keysym);
    if (!code) return;
    const auto kind = down ? OwnInput::Kind::kKeyDown : OwnInput::Kind::kKeyUp;
    sent = post({kind, *code}, [&] { return postKeycode(x(), *code, down); });
  });
  return ran && sent;
}

bool InputWatcher::postMotion(int rootX, int rootY) {
  bool sent = false;
  const bool ran = run([&] {
    sent = post({OwnInput::Kind::kMotion, 0}, [&] { return x11::postMotion(x(), rootX, rootY); });
  });
  return ran && sent;
}

bool InputWatcher::postButton(unsigned button, bool down) {
  bool sent = false;
  const bool ran = run([&] {
    const auto kind = down ? OwnInput::Kind::kButtonDown : OwnInput::Kind::kButtonUp;
    sent = post({kind, button}, [&] { return x11::postButton(x(), button, down); });
  });
  return ran && sent;
}

}  // namespace qx::platform::x11
