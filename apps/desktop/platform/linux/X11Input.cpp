/*
 * Tells real input devices from the server's XTEST ones, reports how long each has been idle, and
 * posts keys, buttons and motion through XTest. InputDevices keeps what it learned about devices
 * for one connection: each query passes through prepare(), which starts over when the connection's
 * serial changes, and classify() refreshes the table. The free functions keep no state. Those that
 * post or move end with XSync, so the server has processed the request before they check that the
 * connection still lives.
 */
#include "platform/linux/X11Input.hpp"

#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/scrnsaver.h>
#include <X11/extensions/sync.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <string_view>

namespace qx::platform::x11 {

namespace {

constexpr std::string_view kDeviceIdleCounter = "DEVICEIDLETIME ";
constexpr const char* kXtestDeviceProperty = "XTEST Device";

// A floating slave is detached from any master but is still a device of its own, so it counts.
bool slaveUse(int use) {
  return use == XISlavePointer || use == XISlaveKeyboard || use == XIFloatingSlave;
}

// Joins the two halves of a counter. The low half goes through uint32_t so that its top bit is not
// extended over the high half: high 1 and low 5 give 4294967301.
int64_t value(const XSyncValue& v) {
  return (static_cast<int64_t>(XSyncValueHigh32(v)) << 32) |
         static_cast<int64_t>(static_cast<uint32_t>(XSyncValueLow32(v)));
}

}  // namespace

bool InputDevices::prepare(xlib::Connection& x) {
  // The outcome is remembered even when it is a failure, so a server lacking an extension is asked
  // once per connection.
  if (prepared_ == x.serial()) return usable_;
  prepared_ = x.serial();
  // Device ids belong to the old connection's server and may mean other devices on a new one.
  kinds_.clear();
  // The same XInput2 version everywhere: a connection may not ask for a
  // lower one than it did before.
  int opcode = 0, event = 0, error = 0, major = kXInputMajor, minor = kXInputMinor;
  int syncEvent = 0, syncError = 0, syncMajor = 0, syncMinor = 0;
  usable_ = XQueryExtension(x.display(), "XInputExtension", &opcode, &event, &error) &&
            XIQueryVersion(x.display(), &major, &minor) == Success &&
            XSyncQueryExtension(x.display(), &syncEvent, &syncError) &&
            XSyncInitialize(x.display(), &syncMajor, &syncMinor);
  // Absent until the server made an XTEST device (it always does, with the
  // core devices); absence means no device is synthetic.
  xtestProperty_ = XInternAtom(x.display(), kXtestDeviceProperty, True);
  return usable_;
}

// Rebuilds the table from the server's current list, so devices that are gone drop out. If the
// list cannot be had, the old table stays.
void InputDevices::classify(xlib::Connection& x) {
  ::Display* display = x.display();
  int count = 0;
  XIDeviceInfo* devices = XIQueryDevice(display, XIAllDevices, &count);
  if (!devices) return;
  std::map<int, Kind> seen;
  for (int i = 0; i < count; ++i) {
    const XIDeviceInfo& device = devices[i];
    const std::string name = device.name ? device.name : "";
    const bool isSlave = slaveUse(device.use);
    const auto known = kinds_.find(device.deviceid);
    // Ids can be reused after a device is unplugged, so a cached entry counts only if name and
    // role still agree. A match saves the round trip for the device's properties.
    if (known != kinds_.end() && known->second.name == name && known->second.slave == isSlave) {
      seen.emplace(device.deviceid, known->second);
      continue;
    }
    Kind kind{name, false, isSlave};
    // The presence of the property is the mark; its value is not read. Masters are not tested and
    // stay non-synthetic.
    if (isSlave && xtestProperty_ != None) {
      int properties = 0;
      Atom* list = XIListProperties(display, device.deviceid, &properties);
      kind.synthetic = std::find(list, list + properties, xtestProperty_) != list + properties;
      if (list) XFree(list);
    }
    seen.emplace(device.deviceid, kind);
  }
  XIFreeDeviceInfo(devices);
  kinds_ = std::move(seen);
}

// An unknown id triggers one new listing, for devices plugged in since the last. The result points
// into kinds_, which the next classify() replaces, so it must be used at once.
const InputDevices::Kind* InputDevices::kind(xlib::Connection& x, int deviceId) {
  if (!prepare(x)) return nullptr;
  if (!kinds_.count(deviceId)) classify(x);
  const auto found = kinds_.find(deviceId);
  return found == kinds_.end() ? nullptr : &found->second;
}

bool InputDevices::synthetic(xlib::Connection& x, int deviceId) {
  const Kind* found = kind(x, deviceId);
  return found && found->synthetic;
}

bool InputDevices::slave(xlib::Connection& x, int deviceId) {
  const Kind* found = kind(x, deviceId);
  return found && found->slave;
}

std::optional<std::vector<InputDevices::Idle>> InputDevices::idle(xlib::Connection& x) {
  if (!x.alive() || !prepare(x)) return std::nullopt;
  ::Display* display = x.display();
  // Refreshed at every call, since the counters below are matched to devices by id.
  classify(x);

  int counters = 0;
  XSyncSystemCounter* list = XSyncListSystemCounters(display, &counters);
  if (!list) return std::nullopt;
  std::vector<Idle> devices;
  for (int i = 0; i < counters; ++i) {
    const std::string_view name = list[i].name ? list[i].name : "";
    if (!name.starts_with(kDeviceIdleCounter)) continue;
    const std::string_view digits = name.substr(kDeviceIdleCounter.size());
    int id = -1;
    const auto [end, parsed] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    // The rest of the name must be a number to its end: "DEVICEIDLETIME 12" gives device 12, while
    // "DEVICEIDLETIME 12x" is skipped.
    if (parsed != std::errc() || end != digits.data() + digits.size()) continue;
    const auto kind = kinds_.find(id);
    // Masters are left out: they pass on the input of all their slaves, which would mix real and
    // posted use.
    if (kind == kinds_.end() || !kind->second.slave) continue;
    XSyncValue current;
    if (!XSyncQueryCounter(display, list[i].counter, &current)) continue;
    // Stamped one by one: the counters keep running between the questions.
    const double now =
        std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    // The counter runs in milliseconds. A value of 1500 read at 100.0 gives 1.5 seconds idle and a
    // last use at 98.5 on the steady clock.
    const double seconds = static_cast<double>(value(current)) / 1000.0;
    devices.push_back({id, kind->second.synthetic, seconds, now - seconds});
  }
  XSyncFreeSystemCounterList(list);
  // A connection lost on the way would leave the list incomplete, so it is dropped entirely.
  if (!x.alive()) return std::nullopt;
  return devices;
}

// Keycode 0 means that no key carries this keysym. The modifier a symbol may need is not reported:
// "a" and "A" usually share one keycode.
std::optional<unsigned> keycodeOf(xlib::Connection& x, unsigned long keysym) {
  const KeyCode code = XKeysymToKeycode(x.display(), keysym);
  if (code == 0) return std::nullopt;
  return code;
}

bool postKeycode(xlib::Connection& x, unsigned keycode, bool down) {
  const bool sent = XTestFakeKeyEvent(x.display(), keycode, down ? True : False, CurrentTime) != 0;
  XSync(x.display(), False);
  return sent && x.alive();
}

bool postKey(xlib::Connection& x, unsigned long keysym, bool down) {
  const auto code = keycodeOf(x, keysym);
  return code && postKeycode(x, *code, down);
}

// Presses the modifier before the key and releases it after, so Ctrl+V goes down as Ctrl, V and
// comes up as V, Ctrl. If the key cannot be pressed, the modifier is released again so that it
// does not stay held.
bool postChord(const std::function<bool(unsigned long keysym, bool down)>& post,
               unsigned long key, std::optional<unsigned long> modifier, bool down) {
  if (down) {
    if (modifier && !post(*modifier, true)) return false;
    if (post(key, true)) return true;
    if (modifier) post(*modifier, false);
    return false;
  }
  // Both releases are attempted before the results are combined; joining the calls with && would
  // leave the modifier down when the key's release fails.
  const bool released = post(key, false);
  const bool modifierReleased = !modifier || post(*modifier, false);
  return released && modifierReleased;
}

bool postMotion(xlib::Connection& x, int rootX, int rootY) {
  const bool sent =
      XTestFakeMotionEvent(x.display(), DefaultScreen(x.display()), rootX, rootY, CurrentTime) != 0;
  XSync(x.display(), False);
  return sent && x.alive();
}

bool postButton(xlib::Connection& x, unsigned button, bool down) {
  const bool sent =
      XTestFakeButtonEvent(x.display(), button, down ? True : False, CurrentTime) != 0;
  XSync(x.display(), False);
  return sent && x.alive();
}

std::optional<PointerPosition> pointer(xlib::Connection& x) {
  Window root = None, child = None;
  int rootX = 0, rootY = 0, windowX = 0, windowY = 0;
  unsigned mask = 0;
  // False means the pointer is on another screen than this root, so there is no position to give.
  if (!XQueryPointer(x.display(), x.root(), &root, &child, &rootX, &rootY, &windowX, &windowY,
                     &mask)) {
    return std::nullopt;
  }
  return PointerPosition{rootX, rootY};
}

bool warpPointer(xlib::Connection& x, int rootX, int rootY) {
  // With no source window the move is unconditional, and the target counts from the root window's
  // corner.
  XWarpPointer(x.display(), None, x.root(), 0, 0, 0, 0, rootX, rootY);
  XSync(x.display(), False);
  return x.alive();
}

std::optional<bool> screenSaverOn(xlib::Connection& x) {
  int event = 0, error = 0;
  if (!XScreenSaverQueryExtension(x.display(), &event, &error)) return std::nullopt;
  XScreenSaverInfo* info = XScreenSaverAllocInfo();
  if (!info) return std::nullopt;
  std::optional<bool> on;
  // Any state other than on, a disabled saver included, gives false; an empty result means the
  // state could not be learned.
  if (XScreenSaverQueryInfo(x.display(), x.root(), info)) on = info->state == ScreenSaverOn;
  XFree(info);
  return on;
}

}  // namespace qx::platform::x11
