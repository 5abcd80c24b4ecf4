#pragma once

// Stands for the workspace of the desktop session: finding an installed
// application by bundle identifier, opening it, activating a running one,
// the frontmost application, and the window server's list of on-screen
// windows. No policy lives here.
//
// Threads: the calls are made from the program's main thread; an open's
// completion may come on any thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qx::platform {

struct OpenError {
  std::string domain;
  int64_t code = 0;
};

struct OpenOutcome {
  // The running application that was opened (its process), when the system
  // handed one back.
  std::optional<int32_t> pid;
  // Set when the system refused to open it.
  std::optional<OpenError> error;
};

struct OnScreenWindow {
  int32_t ownerPid = 0;
  int64_t number = 0;
  // 0 is the layer of ordinary application windows.
  int32_t layer = 0;
};

class Workspace {
 public:
  virtual ~Workspace() = default;

  // Where the application with `bundleIdentifier` is installed, or nothing.
  virtual std::optional<std::string> applicationLocation(const std::string& bundleIdentifier) = 0;

  // Opens the application at `location`, bringing it forward when
  // `activates` (a running application is brought forward, not started
  // again); `completion` is called exactly once, possibly on another thread
  // and possibly before this returns.
  virtual void openApplication(const std::string& location, bool activates,
                               std::function<void(OpenOutcome)> completion) = 0;

  // The process of the running application with that bundle identifier, or
  // nothing (not running, or not yet: an application just opened counts as
  // running once the platform reports it so).
  virtual std::optional<int32_t> runningApplication(const std::string& bundleIdentifier) = 0;

  // Brings the application with process `pid` forward (all its windows when
  // `allWindows`). False when the request could not be made.
  virtual bool activate(int32_t pid, bool allWindows) = 0;

  // The bundle identifier of the frontmost application, or nothing.
  virtual std::optional<std::string> frontmostBundleIdentifier() = 0;

  // The on-screen windows, front to back.
  virtual std::vector<OnScreenWindow> onScreenWindows() = 0;
};

}  // namespace qx::platform
