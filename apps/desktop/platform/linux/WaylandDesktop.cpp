#include "platform/linux/WaylandDesktop.hpp"

#include <X11/keysym.h>
#include <atspi/atspi.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <thread>

#include "platform/linux/AppIdentity.hpp"
#include "platform/linux/AtSpi.hpp"
#include "platform/linux/AtSpiDesktop.hpp"
#include "platform/linux/DesktopEntry.hpp"
#include "platform/linux/GlibDbus.hpp"
#include "platform/linux/IdleMonitor.hpp"
#include "platform/linux/PortalRemoteDesktop.hpp"
#include "platform/linux/RemoteDesktop.hpp"
#include "platform/linux/SessionClipboard.hpp"
#include "platform/linux/StartupActivation.hpp"
#include "platform/linux/XdgWorkspace.hpp"

namespace qx::platform {

namespace {

struct KeyName {
  uint16_t code;
  uint32_t keysym;
};
constexpr KeyName kKeys[] = {{keys::kV, XK_v}, {keys::kReturn, XK_Return}};
// The platform's paste chord: Command-V is Control-V here.
constexpr uint32_t kCommandKeysym = XK_Control_L;
constexpr uint32_t kShiftKeysym = XK_Shift_L;

// Window numbers of this backend start above every X window id, so that the
// two sides of a session never share one.
constexpr int64_t kFirstWindowNumber = int64_t{1} << 32;
// How long the compositor may take to handle a posted key, and how long a
// launch announcement waits for its window before it is withdrawn.
constexpr double kHandledLimit = 0.5;
constexpr double kAnnouncementLife = 3.0;
constexpr auto kPollStep = std::chrono::milliseconds(5);
// A window this close to a monitor's size covers it.
constexpr double kCoverSlack = 1.0;

constexpr std::chrono::milliseconds kCallTimeout{1000};
constexpr const char* kDisplayConfig = "org.gnome.Mutter.DisplayConfig";
constexpr const char* kDisplayConfigPath = "/org/gnome/Mutter/DisplayConfig";
constexpr const char* kScreenSaver = "org.gnome.ScreenSaver";
constexpr const char* kScreenSaverPath = "/org/gnome/ScreenSaver";
constexpr const char* kLogin = "org.freedesktop.login1";
constexpr const char* kLoginPath = "/org/freedesktop/login1";
constexpr const char* kLoginManager = "org.freedesktop.login1.Manager";
constexpr const char* kLoginSession = "org.freedesktop.login1.Session";
constexpr const char* kLoginUser = "org.freedesktop.login1.User";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr const char* kSecureSubrole = "AXSecureTextField";
constexpr const char* kShellName = "gnome-shell";

std::optional<uint32_t> keysymOf(uint16_t code) {
  for (const KeyName& key : kKeys) {
    if (key.code == code) return key.keysym;
  }
  return std::nullopt;
}

double monotonic() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool isSocket(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

std::optional<std::string> waylandSocket() {
  const char* name = std::getenv("WAYLAND_DISPLAY");
  if (!name || name[0] == '\0') return std::nullopt;
  if (name[0] == '/') return std::string(name);
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || runtime[0] != '/') return std::nullopt;
  return std::string(runtime) + "/" + name;
}

// A property of a D-Bus object, or nullptr.
glib::Variant property(GDBusConnection* bus, const char* service, const char* path,
                       const char* interface, const char* name) {
  glib::Variant reply = glib::call(bus, service, path, kProperties, "Get",
                                   g_variant_new("(ss)", interface, name), "(v)", kCallTimeout);
  if (!reply) return nullptr;
  GVariant* value = nullptr;
  g_variant_get(reply.get(), "(v)", &value);
  return glib::Variant(value);
}

// Every size a logical monitor shows windows at: its mode's, and that
// divided by its scale (the layouts that scale and the ones that do not).
std::vector<Size> monitorSizes(GVariant* state, size_t& logicalMonitors) {
  std::vector<Size> sizes;
  logicalMonitors = 0;
  if (!g_variant_is_of_type(state, G_VARIANT_TYPE("(ua((ssss)a(siiddada{sv})a{sv})"
                                                  "a(iiduba(ssss)a{sv})a{sv})"))) {
    return sizes;
  }
  glib::Variant monitors(g_variant_get_child_value(state, 1));
  glib::Variant logical(g_variant_get_child_value(state, 2));
  logicalMonitors = g_variant_n_children(logical.get());
  std::vector<double> scales;
  for (size_t i = 0; i < logicalMonitors; ++i) {
    glib::Variant entry(g_variant_get_child_value(logical.get(), i));
    glib::Variant scale(g_variant_get_child_value(entry.get(), 2));
    scales.push_back(g_variant_get_double(scale.get()));
  }
  const size_t count = g_variant_n_children(monitors.get());
  for (size_t i = 0; i < count; ++i) {
    glib::Variant monitor(g_variant_get_child_value(monitors.get(), i));
    glib::Variant modes(g_variant_get_child_value(monitor.get(), 1));
    const size_t modeCount = g_variant_n_children(modes.get());
    for (size_t m = 0; m < modeCount; ++m) {
      glib::Variant mode(g_variant_get_child_value(modes.get(), m));
      gint32 width = 0, height = 0;
      glib::Variant w(g_variant_get_child_value(mode.get(), 1));
      glib::Variant h(g_variant_get_child_value(mode.get(), 2));
      width = g_variant_get_int32(w.get());
      height = g_variant_get_int32(h.get());
      glib::Variant options(g_variant_get_child_value(mode.get(), 6));
      gboolean current = FALSE;
      if (!g_variant_lookup(options.get(), "is-current", "b", &current) || !current) continue;
      sizes.push_back(Size{static_cast<double>(width), static_cast<double>(height)});
      for (const double scale : scales) {
        if (scale > 0 && scale != 1.0) {
          sizes.push_back(Size{width / scale, height / scale});
        }
      }
    }
  }
  return sizes;
}

}  // namespace

struct WaylandDesktop::Sources {
  Options options;
  atspi::Accessibility accessibility;
  ewmh::Lazy x;  // XWayland, for launch announcements
  wayland::StartupActivation activation{x};
  wayland::IdleMonitor idle;
  wayland::OwnInputLedger ledger;
  // Before the input session: the session calls into it until it goes.
  wayland::SessionClipboard clipboard{1};
  // Whether the session's desktop portal offers remote desktops (asked once:
  // the first question may start the portal).
  std::optional<bool> portalOffered;
  std::unique_ptr<wayland::PortalRemoteDesktop> portal;
  double portalBegan = 0;
  std::unique_ptr<wayland::RemoteDesktop> input;
  glib::Object<GDBusConnection> bus;
  glib::Object<GDBusConnection> system;
  // The clipboard's change count outlives a session.
  int64_t lastChangeCount = 0;
  std::map<std::string, int64_t> windowNumbers;
  int64_t nextWindowNumber = kFirstWindowNumber;
  std::vector<std::pair<std::string, double>> announcements;
  // A press waiting for its release: the element under it and its window.
  std::optional<std::pair<Element, Element>> pressed;

  explicit Sources(Options o) : options(std::move(o)) {}

  GDBusConnection* sessionBus() {
    if (!bus || g_dbus_connection_is_closed(bus.get())) bus = glib::connect(glib::Bus::kSession);
    return bus.get();
  }
  GDBusConnection* systemBus() {
    if (!system || g_dbus_connection_is_closed(system.get())) {
      system = glib::connect(glib::Bus::kSystem);
    }
    return system.get();
  }

  // The owner's input up to now, before ours hides it.
  void noteOwner() {
    if (const auto reading = idle.read()) {
      ledger.observe(reading->asked, reading->answered, reading->idle);
    }
  }
  wayland::RemoteDesktop* inputSession(bool prompt);
  void adopt(std::unique_ptr<wayland::RemoteDesktop> session, double began);
  // `since`: when our part in what the compositor sees began (now, unless
  // earlier work of ours counts too).
  bool postKeysym(uint32_t keysym, bool down, std::optional<double> since = std::nullopt);
  std::optional<std::string> storedToken();
  void storeToken(const std::string& token);

  std::vector<atspi::Application> applications() {
    return applicationsIfTrusted().value_or(std::vector<atspi::Application>{});
  }
  // Nothing when the accessibility bus is off (no list can be read).
  std::optional<std::vector<atspi::Application>> applicationsIfTrusted() {
    if (!accessibility.trusted()) return std::nullopt;
    return atspi::applications();
  }
  std::optional<std::string> identityOf(const atspi::Application& app) {
    return wayland::applicationIdentity(app.pid, app.name);
  }
  std::optional<atspi::Application> applicationOf(int32_t pid) {
    for (atspi::Application& app : applications()) {
      if (app.pid == pid) return std::move(app);
    }
    return std::nullopt;
  }
  // The application whose frame is active, and that frame.
  std::optional<std::pair<atspi::Application, atspi::Frame>> active() {
    for (atspi::Application& app : applications()) {
      for (atspi::Frame& frame : atspi::frames(app.element)) {
        if (frame.active) return std::make_pair(std::move(app), std::move(frame));
      }
    }
    return std::nullopt;
  }
  int64_t windowNumber(const Element& frame) {
    AtspiAccessible* object = atspi::libraryObject(frame);
    const AtspiObject* o = object ? ATSPI_OBJECT(object) : nullptr;
    if (!o || !o->app || !o->app->bus_name || !o->path) return 0;
    const std::string key = std::string(o->app->bus_name) + o->path;
    const auto [at, added] = windowNumbers.emplace(key, nextWindowNumber);
    if (added) ++nextWindowNumber;
    return at->second;
  }
  std::optional<std::vector<Size>> monitors(size_t* logicalCount = nullptr) {
    GDBusConnection* connection = sessionBus();
    if (!connection) return std::nullopt;
    glib::Variant state = glib::call(connection, kDisplayConfig, kDisplayConfigPath, kDisplayConfig,
                                     "GetCurrentState", nullptr, nullptr, kCallTimeout);
    if (!state) return std::nullopt;
    size_t logical = 0;
    auto sizes = monitorSizes(state.get(), logical);
    if (logicalCount) *logicalCount = logical;
    return sizes;
  }
  bool coversMonitor(const std::optional<Rect>& extents) {
    if (!extents) return false;
    const auto sizes = monitors();
    if (!sizes) return false;
    for (const Size& size : *sizes) {
      if (std::fabs(size.width - extents->width) <= kCoverSlack &&
          std::fabs(size.height - extents->height) <= kCoverSlack) {
        return true;
      }
    }
    return false;
  }
  // Withdraws the launch announcements whose windows had their time.
  void settleAnnouncements() {
    const double now = monotonic();
    std::erase_if(announcements, [&](const auto& entry) {
      if (entry.second > now) return false;
      activation.finish(entry.first);
      return true;
    });
  }
  std::optional<SessionFacts> logindSession();
  bool activateApplication(int32_t pid);
};

// ---- the input session ----

void WaylandDesktop::Sources::adopt(std::unique_ptr<wayland::RemoteDesktop> session, double began) {
  input = std::move(session);
  clipboard.attach(input.get());
  // A new keyboard on the seat reaches the focused window only from its
  // second key on: a lone Shift first. The compositor counts the new
  // device as input too: ours since the session began.
  postKeysym(kShiftKeysym, true, began);
  postKeysym(kShiftKeysym, false);
}

wayland::RemoteDesktop* WaylandDesktop::Sources::inputSession(bool prompt) {
  if (input && input->running()) return input.get();
  if (input) {
    // Closed by the compositor (or the owner, through the portal).
    clipboard.attach(nullptr);
    input.reset();
  }
  if (portal) {
    if (portal->pending()) return nullptr;
    std::unique_ptr<wayland::PortalRemoteDesktop> finished = std::move(portal);
    if (finished->running()) {
      if (const auto token = finished->restoreToken()) storeToken(*token);
      adopt(std::move(finished), portalBegan);
      return input.get();
    }
    // Refused or failed: asked again only when asked to prompt.
    if (!prompt) return nullptr;
  }
  if (!portalOffered) portalOffered = wayland::PortalRemoteDesktop::available();
  if (*portalOffered) {
    const auto token = storedToken();
    if (!token && !prompt) return nullptr;
    noteOwner();
    portalBegan = monotonic();
    portal = wayland::PortalRemoteDesktop::begin(clipboard.handlers(), token);
    if (!portal) return nullptr;
    // A remembered consent answers at once; the owner's dialog does not.
    portal->waitWhilePending(token ? wayland::PortalRemoteDesktop::kRestoreWait : 0);
    return inputSession(false);
  }
  noteOwner();
  const double began = monotonic();
  if (auto started = wayland::MutterRemoteDesktop::start(clipboard.handlers())) {
    adopt(std::move(started), began);
    return input.get();
  }
  return nullptr;
}

bool WaylandDesktop::Sources::postKeysym(uint32_t keysym, bool down, std::optional<double> since) {
  if (!input || !input->running()) return false;
  if (!since) noteOwner();
  const double before = since.value_or(monotonic());
  const bool sent = input->notifyKeysym(keysym, down);
  double end = monotonic();
  // Ours until a reading shows for certain that the compositor has handled
  // it (the last input came after we began); the latest such moment the
  // reading allows ends the span.
  const double limit = end + kHandledLimit;
  while (sent) {
    const auto reading = idle.read();
    if (!reading) break;
    if (reading->asked - reading->idle >= before - wayland::OwnInputLedger::kRounding) {
      // Handled before the answer came, at the latest.
      end = std::max(end, reading->answered);
      break;
    }
    if (reading->answered > limit) break;
    std::this_thread::sleep_for(kPollStep);
  }
  ledger.posted(before, end);
  return sent;
}

std::optional<std::string> WaylandDesktop::Sources::storedToken() {
  if (!options.secrets) return std::nullopt;
  std::vector<uint8_t> value;
  if (options.secrets->read(options.tokenService, options.tokenAccount, value) !=
      SecretStatus::kSuccess) {
    return std::nullopt;
  }
  return std::string(value.begin(), value.end());
}

void WaylandDesktop::Sources::storeToken(const std::string& token) {
  if (!options.secrets) return;
  // A restore token is good for one restore: the portal hands a new one.
  options.secrets->remove(options.tokenService, options.tokenAccount);
  options.secrets->add(options.tokenService, options.tokenAccount,
                       std::vector<uint8_t>(token.begin(), token.end()));
}

// ---- session facts ----

std::optional<SessionFacts> WaylandDesktop::Sources::logindSession() {
  GDBusConnection* connection = systemBus();
  if (!connection) return std::nullopt;
  std::optional<std::string> path;
  if (glib::Variant own =
          glib::call(connection, kLogin, kLoginPath, kLoginManager, "GetSessionByPID",
                     g_variant_new("(u)", ::getpid()), "(o)", kCallTimeout)) {
    const gchar* found = nullptr;
    g_variant_get(own.get(), "(&o)", &found);
    path = found;
  } else if (glib::Variant user =
                 glib::call(connection, kLogin, kLoginPath, kLoginManager, "GetUser",
                            g_variant_new("(u)", ::getuid()), "(o)", kCallTimeout)) {
    // Started outside any session (a user service): the user's graphical one.
    const gchar* userPath = nullptr;
    g_variant_get(user.get(), "(&o)", &userPath);
    glib::Variant display = property(connection, kLogin, userPath, kLoginUser, "Display");
    if (display && g_variant_is_of_type(display.get(), G_VARIANT_TYPE("(so)"))) {
      const gchar* id = nullptr;
      const gchar* sessionPath = nullptr;
      g_variant_get(display.get(), "(&s&o)", &id, &sessionPath);
      if (id && id[0] != '\0') path = sessionPath;
    }
  }
  if (!path) return std::nullopt;
  glib::Variant type = property(connection, kLogin, path->c_str(), kLoginSession, "Type");
  if (!type || !g_variant_is_of_type(type.get(), G_VARIANT_TYPE_STRING) ||
      std::string_view(g_variant_get_string(type.get(), nullptr)) != "wayland") {
    return std::nullopt;
  }
  glib::Variant locked = property(connection, kLogin, path->c_str(), kLoginSession, "LockedHint");
  glib::Variant active = property(connection, kLogin, path->c_str(), kLoginSession, "Active");
  // A session that will not say counts as locked and away.
  const bool isLocked = !locked || !g_variant_is_of_type(locked.get(), G_VARIANT_TYPE_BOOLEAN) ||
                        g_variant_get_boolean(locked.get());
  const bool isActive = active && g_variant_is_of_type(active.get(), G_VARIANT_TYPE_BOOLEAN) &&
                        g_variant_get_boolean(active.get());
  return SessionFacts{isLocked, isActive};
}

// ---- activation ----

bool WaylandDesktop::Sources::activateApplication(int32_t pid) {
  settleAnnouncements();
  const auto app = applicationOf(pid);
  const auto bundle = app ? identityOf(*app) : std::nullopt;
  if (!bundle || !activation.activatable(*bundle)) return false;
  const auto startup = activation.announce(*bundle);
  if (startup) announcements.emplace_back(*startup, monotonic() + kAnnouncementLife);
  // Without an announcement the application still asks for itself; the
  // compositor then only marks it as wanting attention.
  return activation.activate(*bundle, startup.value_or(""));
}

// ---- the desktop ----

WaylandDesktop::WaylandDesktop(Options options)
    : s_(std::make_unique<Sources>(std::move(options))) {}

WaylandDesktop::~WaylandDesktop() {
  if (s_) s_->settleAnnouncements();
}

bool WaylandDesktop::gnomeSession() {
  const auto socket = waylandSocket();
  return socket && isSocket(*socket) && wayland::IdleMonitor().read().has_value();
}

bool WaylandDesktop::isTrusted(bool prompt) {
  if (!s_->accessibility.trusted()) return false;
  return s_->inputSession(prompt) != nullptr;
}

bool WaylandDesktop::inputGranted() { return s_->input && s_->input->running(); }

std::optional<int32_t> WaylandDesktop::runningApplication(std::string_view bundleId) {
  for (const atspi::Application& app : s_->applications()) {
    if (s_->identityOf(app) == bundleId) return app.pid;
  }
  return std::nullopt;
}

std::optional<std::string> WaylandDesktop::bundleIdentifier(int32_t pid) {
  const auto app = s_->applicationOf(pid);
  return app ? s_->identityOf(*app) : std::nullopt;
}

Element WaylandDesktop::applicationElement(int32_t pid) {
  if (!s_->accessibility.trusted()) return {};
  return s_->accessibility.application(pid);
}

Element WaylandDesktop::focusedApplication() {
  auto found = s_->active();
  return found ? found->first.element : Element();
}

std::optional<std::string> WaylandDesktop::frontmostApplication() {
  const auto found = s_->active();
  return found ? s_->identityOf(found->first) : std::nullopt;
}

std::optional<std::string> WaylandDesktop::applicationLocation(std::string_view bundleId) {
  return desktop_entry::find(bundleId);
}

std::optional<std::string> WaylandDesktop::bundleLocation(int32_t pid) {
  const auto bundle = bundleIdentifier(pid);
  return bundle ? applicationLocation(*bundle) : std::nullopt;
}

void WaylandDesktop::openApplication(const std::string& location, const OpenOptions& options) {
  const auto bundle = XdgWorkspace::entryIdentifier(location);
  if (!options.createsNewInstance && bundle) {
    if (const auto pid = runningApplication(*bundle)) {
      if (options.activates) s_->activateApplication(*pid);
      return;
    }
  }
  launch(location, options.activates);
}

OpenOutcome WaylandDesktop::launch(const std::string& location, bool activates) {
  s_->settleAnnouncements();
  const auto bundle = XdgWorkspace::entryIdentifier(location);
  std::map<std::string, std::string> environment;
  if (activates && bundle) {
    // The new window comes up in front when its toolkit passes this on.
    if (const auto startup = s_->activation.announce(*bundle)) {
      s_->announcements.emplace_back(*startup, monotonic() + kAnnouncementLife);
      environment = {{"DESKTOP_STARTUP_ID", *startup}, {"XDG_ACTIVATION_TOKEN", *startup}};
    }
  }
  return XdgWorkspace::launch(location, environment);
}

bool WaylandDesktop::activate(int32_t pid, uint32_t /*options*/) {
  return s_->activateApplication(pid);
}

// Wayland has no cooperative hand-over but the activation token itself.
void WaylandDesktop::yieldActivation(int32_t /*pid*/) {}

void WaylandDesktop::setMessagingTimeout(const Element& /*element*/, double seconds) {
  s_->accessibility.setTimeout(seconds);
}

Value WaylandDesktop::attribute(const Element& element, std::string_view name) {
  if (name == ax::kFullScreen) {
    if (!s_->accessibility.isWindow(element)) return {};
    return s_->coversMonitor(s_->accessibility.extents(element));
  }
  return s_->accessibility.attribute(element, name);
}

int WaylandDesktop::setAttribute(const Element& element, std::string_view name,
                                 const Value& value) {
  // Only the window's own program minimizes or fills the screen with it.
  if (name == ax::kMinimized || name == ax::kFullScreen) return ax::kAttributeUnsupported;
  if (name == ax::kFocusedWindow) {
    const auto* target = std::get_if<Element>(&value);
    if (!target || !s_->accessibility.isWindow(*target)) return ax::kIllegalArgument;
    return performAction(*target, ax::kRaise);
  }
  return s_->accessibility.setAttribute(element, name, value);
}

int WaylandDesktop::performAction(const Element& element, std::string_view name) {
  if (name == ax::kRaise) {
    if (!s_->accessibility.isWindow(element)) return ax::kActionUnsupported;
    const auto pid = s_->accessibility.processOf(element);
    if (!pid) return ax::kInvalidElement;
    const auto isActive = [&] {
      const auto app = s_->applicationOf(*pid);
      if (!app) return false;
      for (const atspi::Frame& frame : atspi::frames(app->element)) {
        if (frame.active && frame.element == element) return true;
      }
      return false;
    };
    if (isActive()) return ax::kSuccess;
    // The application presents the window it chooses: done only when that is this one.
    s_->activateApplication(*pid);
    for (int i = 0; i < 20 && !isActive(); ++i) pause(0.05);
    return isActive() ? ax::kSuccess : ax::kCannotComplete;
  }
  return s_->accessibility.performAction(element, name);
}

std::optional<std::string> WaylandDesktop::textMarkerString(const Element& element) {
  return s_->accessibility.text(element);
}

std::optional<int32_t> WaylandDesktop::processOf(const Element& element) {
  return s_->accessibility.processOf(element);
}

std::optional<std::vector<WindowInfo>> WaylandDesktop::onScreenWindows() {
  std::vector<WindowInfo> front, back;
  std::optional<std::vector<atspi::Application>> apps = s_->applicationsIfTrusted();
  if (!apps) return std::nullopt;
  for (const atspi::Application& app : *apps) {
    for (const atspi::Frame& frame : atspi::frames(app.element)) {
      if (!frame.showing || frame.iconified || !frame.extents) continue;
      WindowInfo info;
      info.ownerPid = app.pid;
      info.number = s_->windowNumber(frame.element);
      info.bounds = *frame.extents;
      info.layer = 0;
      info.ownerName = app.name;
      info.name = frame.title;
      // The stacking is the compositor's secret; the focused window is in front.
      (frame.active ? front : back).push_back(std::move(info));
    }
  }
  front.insert(front.end(), back.begin(), back.end());
  return front;
}

double WaylandDesktop::idleSeconds() {
  const auto reading = s_->idle.read();
  // Unknown reads as "the owner is here".
  if (!reading) return 0;
  return s_->ledger.observe(reading->asked, reading->answered, reading->idle);
}

std::optional<SessionFacts> WaylandDesktop::session() {
  if (auto facts = s_->logindSession()) return facts;
  if (GDBusConnection* bus = s_->sessionBus()) {
    if (glib::Variant saver = glib::call(bus, kScreenSaver, kScreenSaverPath, kScreenSaver,
                                         "GetActive", nullptr, "(b)", kCallTimeout)) {
      gboolean on = FALSE;
      g_variant_get(saver.get(), "(b)", &on);
      return SessionFacts{on != FALSE, true};
    }
  }
  // The compositor alone has no screen locker: while it answers, the
  // session shows on its screen, unlocked.
  if (!s_->idle.read()) return std::nullopt;
  return SessionFacts{false, true};
}

bool WaylandDesktop::secureInputEnabled() {
  const auto secure = [&](const Element& app) {
    const Value focused = s_->accessibility.attribute(app, ax::kFocusedUIElement);
    const auto* element = std::get_if<Element>(&focused);
    return element && s_->accessibility.attribute(*element, ax::kSubrole) ==
                          Value(std::string(kSecureSubrole));
  };
  if (const auto found = s_->active(); found && secure(found->first.element)) return true;
  // The shell's own prompts (a password for the keyring, polkit) have no frame.
  for (const atspi::Application& app : s_->applications()) {
    if (app.name == kShellName && secure(app.element)) return true;
  }
  return false;
}

std::optional<std::vector<uint32_t>> WaylandDesktop::activeDisplays(uint32_t capacity) {
  size_t logical = 0;
  if (!s_->monitors(&logical)) return std::nullopt;
  std::vector<uint32_t> displays;
  for (size_t i = 0; i < logical && displays.size() < capacity; ++i) {
    displays.push_back(static_cast<uint32_t>(i));
  }
  return displays;
}

// No program captures a display in a Wayland session.
bool WaylandDesktop::displayCaptured(uint32_t /*display*/) { return false; }

uint64_t WaylandDesktop::presentationOptions() {
  const auto found = s_->active();
  if (found && s_->coversMonitor(found->second.extents)) {
    return presentation::kHideDock | presentation::kHideMenuBar;
  }
  return 0;
}

// Nobody but the compositor knows where the pointer is.
Point WaylandDesktop::cursorLocation() { return {}; }

// Clicks here never move the pointer: nothing to put back.
bool WaylandDesktop::warpPointer(Point /*location*/) { return true; }

bool WaylandDesktop::postMouseEvent(const MouseEvent& event) {
  if (event.type == MouseEvent::Type::kLeftDown) {
    s_->pressed.reset();
    const auto found = s_->active();
    if (!found) return false;
    Element target = atspi::elementAt(found->second.element, event.location);
    if (!target) return false;
    s_->pressed = std::make_pair(std::move(target), found->second.element);
    return true;
  }
  if (!s_->pressed) return false;
  const auto [target, window] = std::move(*s_->pressed);
  s_->pressed.reset();
  return atspi::clickElement(target, window);
}

bool WaylandDesktop::postKeyEvent(const KeyEvent& event) {
  const auto keysym = keysymOf(event.keyCode);
  if (!keysym || !s_->inputSession(false)) return false;
  const bool command = (event.flags & keys::kCommandFlag) != 0;
  // Modifier first on the way down, last on the way up.
  if (event.down) {
    if (command && !s_->postKeysym(kCommandKeysym, true)) return false;
    return s_->postKeysym(*keysym, true);
  }
  const bool released = s_->postKeysym(*keysym, false);
  if (command && !s_->postKeysym(kCommandKeysym, false)) return false;
  return released;
}

// ---- clipboard ----

std::vector<PasteboardItem> WaylandDesktop::pasteboardItems() {
  s_->inputSession(false);
  return s_->clipboard.items().value_or(std::vector<PasteboardItem>{});
}

int64_t WaylandDesktop::pasteboardChangeCount() {
  s_->inputSession(false);
  if (const auto count = s_->clipboard.changeCount()) s_->lastChangeCount = *count;
  return s_->lastChangeCount;
}

int64_t WaylandDesktop::clearPasteboard() {
  s_->inputSession(false);
  if (const auto count = s_->clipboard.take()) s_->lastChangeCount = *count;
  return s_->lastChangeCount;
}

bool WaylandDesktop::writePasteboard(const std::vector<PasteboardItem>& items) {
  s_->inputSession(false);
  return s_->clipboard.add(items);
}

std::optional<std::string> WaylandDesktop::pasteboardString() {
  s_->inputSession(false);
  return s_->clipboard.text();
}

// ---- time ----

double WaylandDesktop::now() { return monotonic(); }

void WaylandDesktop::pause(double seconds) {
  if (seconds > 0 && std::isfinite(seconds)) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
}

// The input session serves itself on its own thread and the accessibility
// library needs no loop, so serving the main thread is waiting.
void WaylandDesktop::runLoop(double seconds) { pause(seconds); }

}  // namespace qx::platform
