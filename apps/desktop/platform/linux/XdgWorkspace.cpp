/*
 * Launches desktop entries and maps between bundle identifiers, processes and windows.
 * openApplication() asks runningApplication() for a process first and falls back to launch(). Both
 * directions of the mapping compare a window's names with namesOf(): from an identifier by walking
 * the managed windows, from a window by walking known_, which applicationLocation() and
 * runningApplication() fill. The window queries go through x_, and without a connection they
 * answer false or empty.
 */
#include "platform/linux/XdgWorkspace.hpp"

#include <spawn.h>

#include <algorithm>
#include <cerrno>

#include "platform/linux/DesktopEntry.hpp"
#include "platform/linux/Ewmh.hpp"
#include "support/Spawn.hpp"

extern char** environ;

namespace qx::platform {

namespace {

constexpr const char* kPosixDomain = "POSIX";
// The entry exists but gives nothing to run.
constexpr const char* kEntryDomain = "DesktopEntry";
constexpr int64_t kEntryUnusable = 1;
// Applications remembered by bundle identifier (the programs here ask about
// two).
constexpr size_t kKnownLimit = 32;

// Whether the two lists share a name, compared exactly and with case; an empty list matches
// nothing.
bool names(const std::vector<std::string>& windowNames, const std::vector<std::string>& wanted) {
  for (const std::string& name : windowNames) {
    for (const std::string& one : wanted) {
      if (name == one) return true;
    }
  }
  return false;
}

OpenOutcome refused(const char* domain, int64_t code) {
  OpenOutcome outcome;
  outcome.error = OpenError{domain, code};
  return outcome;
}

}  // namespace

// Failures come back in two domains: a system error from reading the entry or from the spawn
// carries its errno value under POSIX, while an entry that yields no command line gives
// kEntryUnusable.
OpenOutcome XdgWorkspace::launch(const std::string& location,
                                 const std::map<std::string, std::string>& environment) {
  std::optional<std::vector<std::string>> arguments;
  try {
    const auto entry = desktop_entry::read(location);
    if (entry) arguments = desktop_entry::commandLine(*entry, location);
  } catch (const std::system_error& error) {
    return refused(kPosixDomain, error.code().value());
  }
  if (!arguments) return refused(kEntryDomain, kEntryUnusable);

  support::spawn::SpawnAttributes attributes;
  // In a new session the child has no part in this program's terminal or process group, so a
  // Ctrl-C meant for this program does not reach it.
  attributes.addFlags(POSIX_SPAWN_SETSID);
  support::spawn::SpawnActions actions;
  actions.openNull(STDIN_FILENO, O_RDONLY);
  actions.openNull(STDOUT_FILENO, O_WRONLY);
  actions.openNull(STDERR_FILENO, O_WRONLY);
  std::vector<char*> argv = support::spawn::pointers(*arguments);
  // This process's environment with `environment` on top.
  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // Overridden variables are left out here and appended below, so the child does not see a name
    // twice. With LANG set to C in `environment`, an inherited LANG=de_DE.UTF-8 is skipped and
    // LANG=C added.
    if (environment.count(std::string(text.substr(0, text.find('='))))) continue;
    variables.emplace_back(text);
  }
  for (const auto& [name, value] : environment) variables.push_back(name + "=" + value);
  std::vector<char*> envp = support::spawn::pointers(variables);
  pid_t pid = -1;
  const int error =
      ::posix_spawnp(&pid, argv[0], actions.get(), attributes.get(), argv.data(), envp.data());
  // posix_spawnp() returns the error number itself; errno is not the place to look.
  if (error != 0) return refused(kPosixDomain, error);
  OpenOutcome outcome;
  outcome.pid = pid;
  return outcome;
}

// x_ may refer to own_ because own_ is declared first and so exists by then; keep that order in
// the class.
XdgWorkspace::XdgWorkspace() : x_(own_) {}

XdgWorkspace::XdgWorkspace(ewmh::Lazy& x) : x_(x) {}

// Remembers the identifier even when no entry is found, so that bundleOf() can still match windows
// to it.
std::optional<std::string> XdgWorkspace::applicationLocation(const std::string& bundleIdentifier) {
  remember(bundleIdentifier);
  return desktop_entry::find(bundleIdentifier);
}

void XdgWorkspace::openApplication(const std::string& location, bool activates,
                                   std::function<void(OpenOutcome)> completion) {
  // A running application is brought forward, never started twice.
  if (const auto bundle = entryIdentifier(location)) {
    if (const auto pid = runningApplication(*bundle)) {
      if (activates) activate(*pid, false);
      OpenOutcome outcome;
      outcome.pid = pid;
      completion(outcome);
      return;
    }
  }
  // A new process has no window to bring forward yet; the window manager
  // focuses new windows itself, and callers activate the pid afterwards.
  completion(launch(location));
}

bool XdgWorkspace::activate(int32_t pid, bool allWindows) {
  ewmh::Connection* x = x_.get();
  if (!x) return false;
  std::vector<ewmh::WindowId> windows;
  for (const ewmh::WindowId window : x->clientsStacking()) {
    if (x->pid(window) == pid) windows.push_back(window);
  }
  // Also guards the erase below, which needs a last element: of windows A, B, C from bottom to top
  // it keeps C.
  if (windows.empty()) return false;
  // Bottom to top, so the topmost ends in front.
  if (!allWindows) windows.erase(windows.begin(), windows.end() - 1);
  bool sent = true;
  // The request stands left of && so that one failure does not keep the remaining windows from
  // being asked; the answer is true when all of them went.
  for (const ewmh::WindowId window : windows) sent = x->requestActivation(window) && sent;
  return sent;
}

std::optional<std::string> XdgWorkspace::frontmostBundleIdentifier() {
  ewmh::Connection* x = x_.get();
  if (!x) return std::nullopt;
  const auto active = x->activeWindow();
  if (!active) return std::nullopt;
  return bundleOf(*x, *active);
}

std::vector<OnScreenWindow> XdgWorkspace::onScreenWindows() {
  std::vector<OnScreenWindow> windows;
  ewmh::Connection* x = x_.get();
  if (!x) return windows;
  auto stacking = x->clientsStacking();
  // The stacking list runs from bottom to top; callers get the frontmost window first.
  std::reverse(stacking.begin(), stacking.end());
  for (const ewmh::WindowId window : stacking) {
    if (!x->visible(window)) continue;
    OnScreenWindow entry;
    // A window that gives no process is still listed, with owner 0.
    entry.ownerPid = x->pid(window).value_or(0);
    entry.number = static_cast<int64_t>(window);
    entry.layer = x->layer(window);
    windows.push_back(entry);
  }
  return windows;
}

std::optional<int32_t> XdgWorkspace::runningApplication(const std::string& bundleIdentifier) {
  remember(bundleIdentifier);
  ewmh::Connection* x = x_.get();
  if (!x) return std::nullopt;
  const std::vector<std::string> wanted = namesOf(bundleIdentifier);
  for (const ewmh::WindowId window : x->clients()) {
    if (!names(x->applicationNames(window), wanted)) continue;
    // A matching window without a pid does not end the search; a later window of the application
    // may have one.
    if (const auto pid = x->pid(window)) return pid;
  }
  return std::nullopt;
}

std::optional<std::string> XdgWorkspace::bundleIdentifier(int32_t pid) {
  ewmh::Connection* x = x_.get();
  if (!x) return std::nullopt;
  for (const ewmh::WindowId window : x->clients()) {
    if (x->pid(window) != pid) continue;
    if (auto id = bundleOf(*x, window)) return id;
  }
  return std::nullopt;
}

// Looks the entry up anew on each call, so an entry installed or changed meanwhile counts. The
// identifier is in the list even when there is no entry.
std::vector<std::string> XdgWorkspace::namesOf(const std::string& bundleIdentifier) {
  std::vector<std::string> wanted{bundleIdentifier};
  try {
    const auto location = desktop_entry::find(bundleIdentifier);
    const auto entry = location ? desktop_entry::read(*location) : std::nullopt;
    if (entry && !entry->startupWmClass.empty()) wanted.push_back(entry->startupWmClass);
  } catch (const std::exception&) {
    // Gone since it was found: the identifier alone names it.
  }
  return wanted;
}

std::optional<std::string> XdgWorkspace::bundleOf(ewmh::Connection& x, ewmh::WindowId window) {
  const std::vector<std::string> windowNames = x.applicationNames(window);
  // The order of known_ decides: when a window's names fit two remembered applications, the one
  // asked about first wins.
  for (const std::string& bundle : known_) {
    if (names(windowNames, namesOf(bundle))) return bundle;
  }
  return x.applicationId(window);
}

// Keeps the list free of duplicates and in order of first asking. Once 32 are held, a further
// identifier is not added and none is evicted; windows of that application then go by their own
// identity in bundleOf().
void XdgWorkspace::remember(const std::string& bundleIdentifier) {
  for (const std::string& known : known_) {
    if (known == bundleIdentifier) return;
  }
  if (known_.size() < kKnownLimit) known_.push_back(bundleIdentifier);
}

std::optional<std::string> XdgWorkspace::entryIdentifier(const std::string& location) {
  constexpr std::string_view kSuffix = ".desktop";
  const size_t slash = location.rfind('/');
  const std::string name = slash == std::string::npos ? location : location.substr(slash + 1);
  // The size check refuses a bare ".desktop", which would leave an empty identifier.
  // "/usr/share/applications/org.example.App.desktop" gives "org.example.App".
  if (name.size() <= kSuffix.size() || !name.ends_with(kSuffix)) return std::nullopt;
  return name.substr(0, name.size() - kSuffix.size());
}

}  // namespace qx::platform
