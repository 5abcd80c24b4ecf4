/*
 * Turns X window properties into plain values and sends a pager's requests to the window manager.
 * Connection::open() interns the atoms once; property reads then go through Impl::read() and its
 * two wrappers, cardinals() for 32-bit items and text() for bytes. Requests travel as client
 * messages to the root window, so a true answer says that the message was sent, not that the
 * window manager acted on it. Lazy keeps one connection and replaces it once it is no longer
 * alive.
 */
#include "platform/linux/Ewmh.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <climits>

#include <initializer_list>
#include "platform/linux/Xlib.hpp"

namespace qx::platform::ewmh {

namespace {

// One answer of XGetWindowProperty. It owns the buffer Xlib allocated, and copying is deleted
// because two owners would free it twice.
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

// The message a pager sends: the window manager obeys it without applying
// focus-stealing rules.
constexpr long kSourcePager = 2;
// The action codes of a _NET_WM_STATE message. Both can be sent again without undoing themselves,
// unlike the protocol's toggle action.
constexpr long kStateRemove = 0;
constexpr long kStateAdd = 1;

}  // namespace

struct Connection::Impl {
  // Owns the connection that display and root were taken from, so both are valid only as long as
  // it lives.
  std::unique_ptr<xlib::Connection> x;
  ::Display* display = nullptr;
  Window root = None;
  Atom clientList = None, clientListStacking = None, activeWindow = None, wmPid = None,
       gtkApplicationId = None, utf8String = None, wmName = None, frameExtents = None,
       wmState = None, stateHidden = None, stateFullScreen = None, windowType = None,
       typeNormal = None, typeDialog = None, typeUtility = None, typeDesktop = None,
       closeWindow = None, changeState = None;

  // Needs a fresh `out`, because the call overwrites the data pointer without freeing what it
  // held. The length is counted in 32-bit units: 1 << 16 of them is at most 65536 windows or
  // 262144 bytes of text, and anything beyond that is left out. Xlib also answers Success for a
  // property that does not exist, with the type None, hence the checks after the call.
  bool read(Window window, Atom name, Atom type, Property& out) {
    unsigned long after = 0;
    return XGetWindowProperty(display, window, name, 0, 1 << 16, False, type, &out.type,
                              &out.format, &out.count, &after, &out.data) == Success &&
           out.data != nullptr && out.type != None;
  }

  // An empty vector stands for a missing property, a vanished window and a property without items
  // alike, so callers must test for empty before they take the front.
  std::vector<unsigned long> cardinals(Window window, Atom name, Atom type) {
    Property property;
    // Without the format check, 8-bit or 16-bit data would be read as longs, past the end of the
    // buffer.
    if (!read(window, name, type, property) || property.format != 32) return {};
    // Format-32 items arrive as longs.
    const auto* items = reinterpret_cast<const unsigned long*>(property.data);
    return std::vector<unsigned long>(items, items + property.count);
  }

  // A property that exists but is empty gives an empty string, not nullopt. Callers that want a
  // usable name must test for both.
  std::optional<std::string> text(Window window, Atom name, Atom type) {
    Property property;
    if (!read(window, name, type, property) || property.format != 8) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(property.data), property.count);
  }

  // Anything other than kFullScreen maps to the hidden atom, so a new State needs its own case
  // here.
  Atom stateAtom(State state) const {
    return state == State::kFullScreen ? stateFullScreen : stateHidden;
  }

  // `data` holds at most five items, the room a format-32 client message has; those not given stay
  // 0 from the zeroed event. The window meant goes in the event, while the event itself is sent to
  // the root, where the window manager listens through the substructure masks.
  bool sendToRoot(Window window, Atom type, std::initializer_list<long> data) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = type;
    event.xclient.format = 32;
    int i = 0;
    for (const long item : data) event.xclient.data.l[i++] = item;
    const bool sent = XSendEvent(display, root, False,
                                 SubstructureRedirectMask | SubstructureNotifyMask, &event) != 0;
    // Xlib buffers its output. Without the flush the message could wait until some later call on
    // this connection.
    XFlush(display);
    return sent;
  }
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Defined here because Impl is complete only in this file, and unique_ptr needs the complete type
// to delete it.
Connection::~Connection() = default;

std::unique_ptr<Connection> Connection::open() {
  auto x = xlib::Connection::open();
  if (!x) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->display = x->display();
  impl->root = x->root();
  const char* names[] = {"_NET_CLIENT_LIST",
                         "_NET_CLIENT_LIST_STACKING",
                         "_NET_ACTIVE_WINDOW",
                         "_NET_WM_PID",
                         "_GTK_APPLICATION_ID",
                         "UTF8_STRING",
                         "_NET_WM_NAME",
                         "_NET_FRAME_EXTENTS",
                         "_NET_WM_STATE",
                         "_NET_WM_STATE_HIDDEN",
                         "_NET_WM_STATE_FULLSCREEN",
                         "_NET_WM_WINDOW_TYPE",
                         "_NET_WM_WINDOW_TYPE_NORMAL",
                         "_NET_WM_WINDOW_TYPE_DIALOG",
                         "_NET_WM_WINDOW_TYPE_UTILITY",
                         "_NET_WM_WINDOW_TYPE_DESKTOP",
                         "_NET_CLOSE_WINDOW",
                         "WM_CHANGE_STATE"};
  constexpr int kCount = sizeof names / sizeof names[0];
  Atom atoms[kCount];
  // False has the server create atoms that do not exist yet, so a property no program has set so
  // far still gets a real atom to compare with.
  if (XInternAtoms(impl->display, const_cast<char**>(names), kCount, False, atoms) == 0) {
    return nullptr;
  }
  // Paired with `names` by position: an atom added to one list must be added at the same place in
  // the other, or fields silently receive each other's atoms.
  Atom* targets[kCount] = {&impl->clientList,  &impl->clientListStacking, &impl->activeWindow,
                           &impl->wmPid,       &impl->gtkApplicationId,   &impl->utf8String,
                           &impl->wmName,      &impl->frameExtents,       &impl->wmState,
                           &impl->stateHidden, &impl->stateFullScreen,    &impl->windowType,
                           &impl->typeNormal,  &impl->typeDialog,         &impl->typeUtility,
                           &impl->typeDesktop, &impl->closeWindow, &impl->changeState};
  for (int i = 0; i < kCount; ++i) *targets[i] = atoms[i];
  impl->x = std::move(x);
  return std::unique_ptr<Connection>(new Connection(std::move(impl)));
}

bool Connection::alive() const { return impl_->x->alive(); }

xlib::Connection& Connection::x() { return *impl_->x; }

std::vector<WindowId> Connection::clients() {
  const auto list = impl_->cardinals(impl_->root, impl_->clientList, XA_WINDOW);
  return std::vector<WindowId>(list.begin(), list.end());
}

std::vector<WindowId> Connection::clientsStacking() {
  const auto list = impl_->cardinals(impl_->root, impl_->clientListStacking, XA_WINDOW);
  return std::vector<WindowId>(list.begin(), list.end());
}

std::optional<WindowId> Connection::activeWindow() {
  const auto list = impl_->cardinals(impl_->root, impl_->activeWindow, XA_WINDOW);
  // The window manager sets None when no window has the focus.
  if (list.empty() || list.front() == None) return std::nullopt;
  return list.front();
}

std::optional<int32_t> Connection::pid(WindowId window) {
  const auto list = impl_->cardinals(window, impl_->wmPid, XA_CARDINAL);
  // Values an int32_t cannot hold are dropped instead of wrapped: 2147483648 would otherwise
  // become a negative pid.
  if (list.empty() || list.front() == 0 || list.front() > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(list.front());
}

std::optional<std::string> Connection::applicationId(WindowId window) {
  if (auto id = impl_->text(window, impl_->gtkApplicationId, impl_->utf8String);
      id && !id->empty()) {
    return id;
  }
  XClassHint hint{};
  if (XGetClassHint(impl_->display, window, &hint) == 0) return std::nullopt;
  std::optional<std::string> id;
  // Copied into `id` before the frees below, since both strings belong to Xlib's allocation.
  if (hint.res_class && hint.res_class[0] != '\0') id = hint.res_class;
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return id;
}

// Goes from the GTK identifier to the instance and then the class. Equal names are not merged, so
// an application whose instance and class match appears twice.
std::vector<std::string> Connection::applicationNames(WindowId window) {
  std::vector<std::string> names;
  if (auto id = impl_->text(window, impl_->gtkApplicationId, impl_->utf8String);
      id && !id->empty()) {
    names.push_back(std::move(*id));
  }
  XClassHint hint{};
  if (XGetClassHint(impl_->display, window, &hint) == 0) return names;
  for (const char* part : {hint.res_name, hint.res_class}) {
    if (part && part[0] != '\0') names.emplace_back(part);
  }
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return names;
}

std::optional<std::string> Connection::title(WindowId window) {
  if (auto name = impl_->text(window, impl_->wmName, impl_->utf8String)) return name;
  return impl_->text(window, XA_WM_NAME, XA_STRING);
}

// XGetGeometry gives a position relative to the parent, which may be a decoration frame.
// XTranslateCoordinates then overwrites x and y with the place of the window's own origin on the
// root.
std::optional<Frame> Connection::clientArea(WindowId window) {
  ::Display* display = impl_->display;
  Window root = None, child = None;
  int x = 0, y = 0;
  unsigned width = 0, height = 0, border = 0, depth = 0;
  if (XGetGeometry(display, window, &root, &x, &y, &width, &height, &border, &depth) == 0 ||
      XTranslateCoordinates(display, window, impl_->root, 0, 0, &x, &y, &child) == 0) {
    return std::nullopt;
  }
  return Frame{x, y, static_cast<int>(width), static_cast<int>(height)};
}

std::optional<Frame> Connection::frame(WindowId window) {
  ::Display* display = impl_->display;
  const auto client = clientArea(window);
  if (!client) return std::nullopt;
  Frame frame = *client;
  Window root = None;
  int x = 0, y = 0;
  unsigned width = 0, height = 0, border = 0, depth = 0;
  // Left, right, top, bottom.
  const auto extents = impl_->cardinals(window, impl_->frameExtents, XA_CARDINAL);
  // A client area at (100, 200) of 800x600 with extents 4, 4, 30, 4 becomes a frame at (96, 170)
  // of 808x634.
  if (extents.size() == 4) {
    frame.x -= static_cast<int>(extents[0]);
    frame.y -= static_cast<int>(extents[2]);
    frame.width += static_cast<int>(extents[0] + extents[1]);
    frame.height += static_cast<int>(extents[2] + extents[3]);
    return frame;
  }
  // No extents: the ancestor just below the root is the window manager's frame.
  Window current = window;
  // Climbs until the parent is the root. Each step frees the child list, which XQueryTree
  // allocates even though only the parent is wanted here.
  for (;;) {
    Window parent = None;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display, current, &root, &parent, &children, &count) == 0) return std::nullopt;
    if (children) XFree(children);
    if (parent == None || parent == root) break;
    current = parent;
  }
  // The window sits directly on the root: nothing was put around it, so the client area is the
  // frame.
  if (current == window) return frame;
  if (XGetGeometry(display, current, &root, &x, &y, &width, &height, &border, &depth) == 0) {
    return std::nullopt;
  }
  // The ancestor's parent is the root, so x and y are root coordinates already. X sizes leave the
  // border out: 800 wide with a border of 2 covers 804.
  return Frame{x, y, static_cast<int>(width + 2 * border), static_cast<int>(height + 2 * border)};
}

// IsViewable also requires every ancestor to be mapped. The hidden state is checked as well,
// because a window manager may keep a minimized window mapped.
bool Connection::visible(WindowId window) {
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(impl_->display, window, &attributes) == 0 ||
      attributes.map_state != IsViewable) {
    return false;
  }
  return !hasState(window, State::kHidden);
}

int32_t Connection::layer(WindowId window) {
  const auto types = impl_->cardinals(window, impl_->windowType, XA_ATOM);
  if (types.empty()) return 0;
  // Only the first type decides, as EWMH lists them in order of preference; isDesktop() looks
  // through the whole list instead.
  const Atom first = types.front();
  if (first == impl_->typeNormal || first == impl_->typeDialog || first == impl_->typeUtility) {
    return 0;
  }
  return 1;
}

bool Connection::isDesktop(WindowId window) {
  for (const unsigned long type : impl_->cardinals(window, impl_->windowType, XA_ATOM)) {
    if (type == impl_->typeDesktop) return true;
  }
  return false;
}

bool Connection::hasState(WindowId window, State state) {
  const Atom wanted = impl_->stateAtom(state);
  for (const unsigned long atom : impl_->cardinals(window, impl_->wmState, XA_ATOM)) {
    if (atom == wanted) return true;
  }
  return false;
}

bool Connection::requestActivation(WindowId window) {
  // Source first, then time; requestClose() carries the same two values in the opposite order, as
  // each message defines its own layout.
  return impl_->sendToRoot(window, impl_->activeWindow, {kSourcePager, CurrentTime});
}

bool Connection::requestState(WindowId window, State state, bool on) {
  // The third item is 0 because a message may name two states and only one is changed here.
  return impl_->sendToRoot(
      window, impl_->wmState,
      {on ? kStateAdd : kStateRemove, static_cast<long>(impl_->stateAtom(state)), 0, kSourcePager});
}

bool Connection::iconify(WindowId window) {
  const bool sent = XIconifyWindow(impl_->display, window, DefaultScreen(impl_->display)) != 0;
  XFlush(impl_->display);
  return sent;
}

bool Connection::deiconify(WindowId window) {
  // Not a map request: window managers activate a window mapped again. The
  // normal state asked for (ICCCM), and the hidden state dropped (EWMH), as
  // a pager asks: window managers that honour either show the window where
  // it was and leave the focus alone.
  const bool normal = impl_->sendToRoot(window, impl_->changeState, {NormalState});
  const bool shown = impl_->sendToRoot(
      window, impl_->wmState,
      {kStateRemove, static_cast<long>(impl_->stateHidden), 0, kSourcePager});
  // Both messages go out even when the first could not be sent, but true needs both.
  return normal && shown;
}

bool Connection::requestClose(WindowId window) {
  return impl_->sendToRoot(window, impl_->closeWindow, {CurrentTime, kSourcePager});
}

// The pointer stays owned by Lazy and may dangle after the next get(), which can replace the
// connection. It is null when no display can be opened, and the following call tries again.
Connection* Lazy::get() {
  if (!connection_ || !connection_->alive()) connection_ = Connection::open();
  return connection_.get();
}

}  // namespace qx::platform::ewmh
