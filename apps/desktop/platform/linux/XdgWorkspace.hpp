#pragma once

#include <map>
#include <string>

#include "platform/Workspace.hpp"
#include "platform/linux/Ewmh.hpp"

namespace qx::platform {

// The workspace of a freedesktop session: applications are desktop entries
// named `<bundle id>.desktop` in the XDG data directories; opening runs the
// entry's command line in a session of its own (the process is a child of
// this one: the program reaps its children); running applications,
// activation, the frontmost application and the window list come from the
// window manager's EWMH properties when $DISPLAY names a reachable X server,
// otherwise nothing runs, nothing is frontmost and no window is on screen.
//
// A running application is a process with a managed window that names it:
// the window's _GTK_APPLICATION_ID or either part of its WM_CLASS is the
// bundle identifier, or is the StartupWMClass of the application's desktop
// entry (an application whose own id differs from the entry's name). So an
// application whose windows are all closed no longer counts as running.
// Going the other way, a window belongs to the first application this
// workspace was asked about (by bundle identifier) that it names, else to
// its own application identity (ewmh::applicationId).
class XdgWorkspace final : public Workspace {
 public:
  // With its own connection to the X server.
  XdgWorkspace();
  // Sharing `x` with its owner (both on one thread).
  explicit XdgWorkspace(ewmh::Lazy& x);

  std::optional<std::string> applicationLocation(const std::string& bundleIdentifier) override;
  void openApplication(const std::string& location, bool activates,
                       std::function<void(OpenOutcome)> completion) override;
  bool activate(int32_t pid, bool allWindows) override;
  std::optional<std::string> frontmostBundleIdentifier() override;
  std::vector<OnScreenWindow> onScreenWindows() override;

  // The process of the oldest running application with that identifier.
  std::optional<int32_t> runningApplication(const std::string& bundleIdentifier) override;
  // The bundle identifier of a running application.
  std::optional<std::string> bundleIdentifier(int32_t pid);
  // The bundle identifier a desktop entry stands for: its file name
  // without ".desktop".
  static std::optional<std::string> entryIdentifier(const std::string& location);
  // Runs the entry's command line, as openApplication() does, with
  // `environment` on top of this process's.
  static OpenOutcome launch(const std::string& location,
                            const std::map<std::string, std::string>& environment = {});

 private:
  // The names windows of the application give: its bundle identifier and
  // its entry's StartupWMClass.
  std::vector<std::string> namesOf(const std::string& bundleIdentifier);
  // The bundle identifier `window` stands for.
  std::optional<std::string> bundleOf(ewmh::Connection& x, ewmh::WindowId window);
  void remember(const std::string& bundleIdentifier);

  ewmh::Lazy own_;
  ewmh::Lazy& x_;
  // The applications asked about, first asked first.
  std::vector<std::string> known_;
};

}  // namespace qx::platform
