#pragma once

#include "platform/Workspace.hpp"

namespace qx::platform {

// The workspace of a freedesktop session: applications are desktop entries
// named `<bundle id>.desktop` in the XDG data directories; opening runs the
// entry's command line in a session of its own (the process is a child of
// this one: the program reaps its children); activation, the frontmost
// application and the window list come from the window manager's EWMH
// properties when $DISPLAY names a reachable X server, otherwise nothing is
// frontmost and no window is on screen.
class XdgWorkspace final : public Workspace {
 public:
  std::optional<std::string> applicationLocation(const std::string& bundleIdentifier) override;
  void openApplication(const std::string& location, bool activates,
                       std::function<void(OpenOutcome)> completion) override;
  bool activate(int32_t pid, bool allWindows) override;
  std::optional<std::string> frontmostBundleIdentifier() override;
  std::vector<OnScreenWindow> onScreenWindows() override;
};

}  // namespace qx::platform
