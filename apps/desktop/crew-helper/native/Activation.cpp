/*
 * Brings an application or one of its windows to the front and restores minimized windows.
 * Activation is treated as a request that may take effect late, so activate polls frontmost and
 * falls back on workspaceActivate partway. focusWindow builds on activate, then judges success by
 * reading the desktop back.
 */
#include "crew-helper/native/Activation.hpp"

#include <unistd.h>

#include <optional>
#include <string>

#include "crew-helper/native/Busy.hpp"
#include "crew-helper/native/Codes.hpp"
#include "crew-helper/native/Fields.hpp"
#include "crew-helper/native/Snapshot.hpp"

namespace qx::native {

using support::Json;
namespace ax = platform::ax;

bool activate(Desktop& desktop, std::string_view bundle) {
  const std::optional<int32_t> pid = running(desktop, bundle);
  if (!pid) return false;
  const std::optional<std::string> front = frontmost(desktop);
  if (front == bundle) return true;
  // While this process holds the activation, hand it over first so that the
  // target may take it.
  if (front && front == desktop.bundleIdentifier(::getpid())) desktop.yieldActivation(*pid);
  desktop.activate(*pid, platform::activation::kIgnoringOtherApps);
  // Each round looks first, then runs the loop for one interval; the check after the loop covers
  // the last interval.
  for (int i = 0; i < kActivationChecks; ++i) {
    if (frontmost(desktop) == bundle) return true;
    if (i == kFallbackCheck) {
      // Reached at most once per call; when quiet() is false the activation fails without the
      // fallback.
      if (!quiet(desktop)) return false;
      workspaceActivate(desktop, *pid);
    }
    desktop.runLoop(kActivationInterval);
  }
  return frontmost(desktop) == bundle;
}

void workspaceActivate(Desktop& desktop, int32_t pid) {
  const std::optional<std::string> location = desktop.bundleLocation(pid);
  if (!location) return;
  platform::OpenOptions options;
  options.activates = true;
  options.createsNewInstance = false;
  options.allowsSubstitution = false;
  options.promptsUser = false;
  options.addsToRecentItems = false;
  desktop.openApplication(*location, options);
}

Json restore(Desktop& desktop, const Element& app) {
  int restored = 0;
  for (const Element& window : windows(desktop, app)) {
    if (!isTrue(attribute(desktop, window, ax::kMinimized))) continue;
    // Only successful writes count: two minimized windows with one failed write give ok 1,
    // restored 1, while none minimized gives ok 0.
    if (set(desktop, window, ax::kMinimized, false) == ax::kSuccess) ++restored;
  }
  return Json{{key::kOk, restored > 0 ? 1 : 0}, {key::kRestored, restored}};
}

Json focusWindow(Desktop& desktop, const Json& request, const Element& app,
                 std::string_view bundle) {
  // Looked up before activating, so a missing window leaves the frontmost application as it was.
  const Element win = findWindow(desktop, app, field::object(request, key::kWindow));
  if (!win) return refusal(error::kWindowGone);
  if (!activate(desktop, bundle)) return refusal(error::kNotFrontmost);
  action(desktop, win, ax::kRaise);
  set(desktop, app, ax::kFocusedWindow, win);
  const bool ok = frontmost(desktop) == bundle &&
                  equal(elementAttribute(desktop, app, ax::kFocusedWindow), win);
  return Json{{key::kOk, ok ? 1 : 0}};
}

}  // namespace qx::native
