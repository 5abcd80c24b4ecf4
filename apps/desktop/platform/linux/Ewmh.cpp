#include "platform/linux/Ewmh.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <mutex>

namespace qx::platform::ewmh {

namespace {

// A window that disappears between two requests raises BadWindow; that is
// an answer ("no value"), not a reason to end the program.
int ignoreErrors(Display*, XErrorEvent*) { return 0; }

void prepareXlib() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(&ignoreErrors);
  });
}

struct Property {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned char* data = nullptr;
  Property() = default;
  Property(const Property&) = delete;
  Property& operator=(const Property&) = delete;
  ~Property() {
    if (data) XFree(data);
  }
};

}  // namespace

struct Connection::State {
  Display* display = nullptr;
  Window root = None;
  Atom clientListStacking = None, activeWindow = None, wmPid = None, gtkApplicationId = None,
       utf8String = None, wmState = None, stateHidden = None, windowType = None, typeNormal = None,
       typeDialog = None, typeUtility = None;

  Atom atom(const char* name) { return XInternAtom(display, name, False); }

  bool read(Window window, Atom name, Atom type, Property& out) {
    unsigned long after = 0;
    return XGetWindowProperty(display, window, name, 0, 1 << 16, False, type, &out.type,
                              &out.format, &out.count, &after, &out.data) == Success &&
           out.data != nullptr && out.type != None;
  }

  std::vector<unsigned long> cardinals(Window window, Atom name, Atom type) {
    Property property;
    if (!read(window, name, type, property) || property.format != 32) return {};
    // Format-32 items arrive as longs.
    const auto* items = reinterpret_cast<const unsigned long*>(property.data);
    return std::vector<unsigned long>(items, items + property.count);
  }
};

Connection::Connection(std::unique_ptr<State> state) : state_(std::move(state)) {}

Connection::~Connection() {
  if (state_ && state_->display) XCloseDisplay(state_->display);
}

std::unique_ptr<Connection> Connection::open() {
  prepareXlib();
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return nullptr;
  auto state = std::make_unique<State>();
  state->display = display;
  state->root = DefaultRootWindow(display);
  state->clientListStacking = state->atom("_NET_CLIENT_LIST_STACKING");
  state->activeWindow = state->atom("_NET_ACTIVE_WINDOW");
  state->wmPid = state->atom("_NET_WM_PID");
  state->gtkApplicationId = state->atom("_GTK_APPLICATION_ID");
  state->utf8String = state->atom("UTF8_STRING");
  state->wmState = state->atom("_NET_WM_STATE");
  state->stateHidden = state->atom("_NET_WM_STATE_HIDDEN");
  state->windowType = state->atom("_NET_WM_WINDOW_TYPE");
  state->typeNormal = state->atom("_NET_WM_WINDOW_TYPE_NORMAL");
  state->typeDialog = state->atom("_NET_WM_WINDOW_TYPE_DIALOG");
  state->typeUtility = state->atom("_NET_WM_WINDOW_TYPE_UTILITY");
  return std::unique_ptr<Connection>(new Connection(std::move(state)));
}

std::vector<WindowId> Connection::clientsStacking() {
  const auto list = state_->cardinals(state_->root, state_->clientListStacking, XA_WINDOW);
  return std::vector<WindowId>(list.begin(), list.end());
}

std::optional<WindowId> Connection::activeWindow() {
  const auto list = state_->cardinals(state_->root, state_->activeWindow, XA_WINDOW);
  if (list.empty() || list.front() == None) return std::nullopt;
  return list.front();
}

std::optional<int32_t> Connection::pid(WindowId window) {
  const auto list = state_->cardinals(window, state_->wmPid, XA_CARDINAL);
  if (list.empty() || list.front() == 0 || list.front() > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(list.front());
}

std::optional<std::string> Connection::applicationId(WindowId window) {
  {
    Property property;
    if (state_->read(window, state_->gtkApplicationId, state_->utf8String, property) &&
        property.format == 8 && property.count > 0) {
      return std::string(reinterpret_cast<const char*>(property.data), property.count);
    }
  }
  XClassHint hint{};
  if (XGetClassHint(state_->display, window, &hint) == 0) return std::nullopt;
  std::optional<std::string> id;
  if (hint.res_class && hint.res_class[0] != '\0') id = hint.res_class;
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return id;
}

bool Connection::visible(WindowId window) {
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(state_->display, window, &attributes) == 0 ||
      attributes.map_state != IsViewable) {
    return false;
  }
  for (const unsigned long atom : state_->cardinals(window, state_->wmState, XA_ATOM)) {
    if (atom == state_->stateHidden) return false;
  }
  return true;
}

int32_t Connection::layer(WindowId window) {
  const auto types = state_->cardinals(window, state_->windowType, XA_ATOM);
  if (types.empty()) return 0;
  const Atom first = types.front();
  if (first == state_->typeNormal || first == state_->typeDialog || first == state_->typeUtility) {
    return 0;
  }
  return 1;
}

bool Connection::requestActivation(WindowId window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = state_->activeWindow;
  event.xclient.format = 32;
  event.xclient.data.l[0] = 2;  // from a pager: the window manager obeys it
  event.xclient.data.l[1] = CurrentTime;
  const bool sent = XSendEvent(state_->display, state_->root, False,
                               SubstructureRedirectMask | SubstructureNotifyMask, &event) != 0;
  XFlush(state_->display);
  return sent;
}

}  // namespace qx::platform::ewmh
