/*
 * Starts the session script as a supervised child, reads one JSON line describing the desktop, and
 * then exchanges one JSON line each way for every program started or stopped. The addresses from
 * that first line feed environment() and enter(). The keyboard and portal helpers take no session
 * argument: they act on the desktop this process's environment points to, so enter() has to come
 * before them.
 */
#include "platform/testing/WaylandSession.hpp"

#include <stdlib.h>

#include <atspi/atspi.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "platform/linux/AtSpi.hpp"
#include "platform/linux/AtSpiDesktop.hpp"
#include "platform/linux/RemoteDesktop.hpp"
#include "support/Json.hpp"

namespace qx::platform::testing {

namespace {

using support::Json;

constexpr auto kStartLimit = std::chrono::seconds(90);
// Limits both an answer from the supervisor and the wait for the portal's button to take presses.
constexpr auto kAnswerLimit = std::chrono::seconds(20);

double monotonic() {
  // Counts from an arbitrary point, so only differences between two readings mean anything.
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::vector<std::string> arguments(const WaylandSession::Options& options) {
  // -B keeps Python from writing bytecode files beside the script.
  std::vector<std::string> out{"-B", QX_WAYLAND_SESSION_SCRIPT};
  if (!options.x11) out.emplace_back("--no-x11");
  if (options.portal) out.emplace_back("--portal");
  return out;
}

// Null or any other value that is not a string becomes empty; environment() and enter() take an
// empty display_ to mean no XWayland.
std::string text(const Json& value) { return value.is_string() ? value.get<std::string>() : ""; }

}  // namespace

// started_ is set after supervisor_ because it is declared later, so age() counts from the launch
// of the script and includes the time the desktop takes to come up.
WaylandSession::WaylandSession(Options options)
    : supervisor_(QX_SYSTEM_PYTHON, arguments(options)), started_(monotonic()) {
  const auto line = supervisor_.receive(kStartLimit);
  if (!line) throw std::runtime_error("the Wayland session did not start");
  const Json first = support::parseJson(*line);
  if (first.contains("error")) {
    throw std::runtime_error("the Wayland session did not start: " + text(first["error"]));
  }
  wayland_ = text(first["wayland"]);
  display_ = text(first["display"]);
  xauthority_ = text(first["xauthority"]);
  bus_ = text(first["bus"]);
  runtime_ = text(first["runtime"]);
}

WaylandSession::~WaylandSession() {
  // The end of its input tells the supervisor to finish, so this must come before the wait, which
  // would otherwise block.
  supervisor_.closeInput();
  supervisor_.wait();
}

std::vector<std::string> WaylandSession::environment() const {
  std::vector<std::string> out{"WAYLAND_DISPLAY=" + wayland_, "XDG_RUNTIME_DIR=" + runtime_,
                               "DBUS_SESSION_BUS_ADDRESS=" + bus_, "XDG_SESSION_TYPE=wayland"};
  if (!display_.empty()) {
    out.push_back("DISPLAY=" + display_);
    out.push_back("XAUTHORITY=" + xauthority_);
  }
  return out;
}

// Changes the environment of the whole process, so call it before other threads read it.
// AT_SPI_BUS_ADDRESS is removed because it would take precedence over the accessibility bus found
// through the session bus.
void WaylandSession::enter() const {
  for (const std::string& entry : environment()) {
    const size_t equals = entry.find('=');
    ::setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
  }
  // An inherited DISPLAY would send this process's X11 clients to the desktop it was launched
  // from.
  if (display_.empty()) {
    ::unsetenv("DISPLAY");
    ::unsetenv("XAUTHORITY");
  }
  ::unsetenv("AT_SPI_BUS_ADDRESS");
}

double WaylandSession::age() const { return monotonic() - started_; }

// Takes the next line as the answer to this request, so calls must not overlap; there is no lock
// here.
std::string WaylandSession::ask(const std::string& request) {
  supervisor_.send(request);
  const auto line = supervisor_.receive(kAnswerLimit);
  if (!line) throw std::runtime_error("the Wayland session stopped answering");
  return *line;
}

int32_t WaylandSession::run(const std::vector<std::string>& argv,
                            const std::map<std::string, std::string>& extra) {
  Json env = Json::object();
  for (const auto& [name, value] : extra) env[name] = value;
  // A request looks like {"run":["prog","arg"],"env":{"A":"1"}}. argv must not be empty, as its
  // first entry also names the program in the error.
  const Json answer =
      support::parseJson(ask(support::writeJson(Json{{"run", argv}, {"env", env}})));
  if (!answer.contains("pid"))
    throw std::runtime_error("cannot run " + argv.front() + ": " + answer.dump());
  return answer["pid"].get<int32_t>();
}

// The answer is read though unused, or the next request would take it for its own.
void WaylandSession::stop(int32_t pid) { ask(support::writeJson(Json{{"stop", pid}})); }

// session_ may be null, which ready() reports and tap() answers with false.
OwnerKeyboard::OwnerKeyboard() : session_(wayland::MutterRemoteDesktop::start({})) {}

// Defined here because the header only declares MutterRemoteDesktop, and unique_ptr needs the
// complete type to delete it.
OwnerKeyboard::~OwnerKeyboard() = default;

bool OwnerKeyboard::tap(uint32_t keysym) {
  // The release is sent only after a press that succeeded.
  return session_ && session_->notifyKeysym(keysym, true) && session_->notifyKeysym(keysym, false);
}

namespace {

constexpr const char* kPortalBackend = "xdg-desktop-portal-gnome";
constexpr const char* kAllow = "Allow remote interaction";

// The first element below `root` (itself included) with that role and title.
Element findElement(atspi::Accessibility& accessibility, const Element& root,
                    const std::string& role, const std::string& title) {
  // A stack instead of recursion, searched depth first. Children go on in reverse so that the
  // first is popped first: with children A and B, all of A's subtree is seen before B.
  std::vector<Element> pending{root};
  while (!pending.empty()) {
    const Element element = pending.back();
    pending.pop_back();
    const Value name = accessibility.attribute(element, ax::kTitle);
    const auto* text = std::get_if<std::string>(&name);
    // The role must match exactly, while the title need only contain the text.
    if (accessibility.attribute(element, ax::kRole) == Value(role) && text &&
        text->find(title) != std::string::npos) {
      return element;
    }
    const Value children = accessibility.attribute(element, ax::kChildren);
    if (const auto* list = std::get_if<std::vector<Element>>(&children)) {
      pending.insert(pending.end(), list->rbegin(), list->rend());
    }
  }
  return {};
}

// The portal's dialog window, when it shows one.
Element portalDialog(atspi::Accessibility& accessibility) {
  if (!accessibility.trusted()) return {};
  for (const atspi::Application& app : atspi::applications()) {
    if (app.name != kPortalBackend) continue;
    for (const atspi::Frame& frame : atspi::frames(app.element)) {
      if (frame.showing) return frame.element;
    }
  }
  return {};
}

// Whether the dialog takes presses on `element`. The portal's dialog is GTK 4,
// which marks this "sensitive" and never "enabled".
bool sensitive(const Element& element) {
  // An element that can't be resolved or has no states counts as not sensitive, so the caller
  // keeps polling until its limit.
  AtspiAccessible* object = atspi::libraryObject(element);
  if (!object) return false;
  AtspiStateSet* states = atspi_accessible_get_state_set(object);
  if (!states) return false;
  const bool yes = atspi_state_set_contains(states, ATSPI_STATE_SENSITIVE);
  // The state set is a new reference owned by the caller.
  g_object_unref(states);
  return yes;
}

}  // namespace

bool portalDialogShown() {
  atspi::Accessibility accessibility;
  return static_cast<bool>(portalDialog(accessibility));
}

bool answerPortalDialog(bool share) {
  atspi::Accessibility accessibility;
  const Element dialog = portalDialog(accessibility);
  if (!dialog) return false;
  if (share) {
    // Sharing stays off until remote interaction is allowed.
    const Element allow = findElement(accessibility, dialog, "AXCheckBox", kAllow);
    if (!allow || atspi::clickElement(allow, dialog) == false) return false;
  }
  // Looked up only after the check box was clicked; the button may be found well before it accepts
  // a press.
  const Element button =
      findElement(accessibility, dialog, std::string(ax::kRoleButton), share ? "Share" : "Cancel");
  if (!button) return false;
  // The check box's toggle reaches the dialog a moment later, and Share
  // ignores presses until then.
  const auto deadline = std::chrono::steady_clock::now() + kAnswerLimit;
  while (!sensitive(button)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return accessibility.performAction(button, ax::kPress) == ax::kSuccess;
}

}  // namespace qx::platform::testing
