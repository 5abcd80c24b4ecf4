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
// A running application is a process with a managed window; its bundle
// identifier is that window's application identity (ewmh::applicationId), so
// an application whose windows are all closed no longer counts as running.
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
  std::optional<int32_t> runningApplication(const std::string& bundleIdentifier);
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
  ewmh::Lazy own_;
  ewmh::Lazy& x_;
};

}  // namespace qx::platform
