#include "crew-helper/native/Busy.hpp"

#include <optional>

#include "crew-helper/native/Elements.hpp"

namespace qx::native {

namespace {

// As many displays as the platform's own display list is asked for.
constexpr uint32_t kDisplayCapacity = 32;

namespace presentation = platform::presentation;

bool sharing(const platform::WindowInfo& window) {
  for (const SharingWindow& known : kSharingWindows) {
    if (window.ownerName != known.owner) continue;
    if (known.name.empty() || window.name == known.name) return true;
  }
  return false;
}

}  // namespace

bool qxPresentingOrSharing(const std::vector<platform::WindowInfo>& windows, uint64_t options) {
  const bool menuBarHidden =
      (options & (presentation::kAutoHideMenuBar | presentation::kHideMenuBar)) != 0;
  const bool dockHidden = (options & (presentation::kAutoHideDock | presentation::kHideDock)) != 0;
  if (menuBarHidden && dockHidden) return true;
  if (options & (presentation::kDisableProcessSwitching | presentation::kDisableForceQuit)) {
    return true;
  }
  for (const platform::WindowInfo& window : windows) {
    if (sharing(window)) return true;
  }
  return false;
}

bool desktopBusy(platform::Desktop& desktop) {
  const std::optional<platform::SessionFacts> session = desktop.session();
  if (!session) return true;
  if (session->screenLocked == true) return true;
  if (session->onConsole != true) return true;
  if (desktop.secureInputEnabled()) return true;
  const std::optional<std::vector<uint32_t>> displays = desktop.activeDisplays(kDisplayCapacity);
  if (!displays) return true;
  for (const uint32_t display : *displays) {
    if (desktop.displayCaptured(display)) return true;
  }
  // Not being able to see who is watching is no reason to think nobody is.
  const auto windows = desktop.onScreenWindows();
  if (!windows) return true;
  if (qxPresentingOrSharing(*windows, desktop.presentationOptions())) return true;
  // Sharing that shows in no window: a VNC server on the display, a screen cast.
  if (desktop.screenShared()) return true;
  const Element app = desktop.focusedApplication();
  const Element window = elementAttribute(desktop, app, platform::ax::kFocusedWindow);
  return isTrue(attribute(desktop, window, platform::ax::kFullScreen));
}

bool quiet(platform::Desktop& desktop) {
  if (idle(desktop) < kIdleThreshold) return false;
  return !desktopBusy(desktop);
}

}  // namespace qx::native
