#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/Desktop.hpp"

// Whether desktop control may act in the foreground now: only while the
// owner has left the input devices alone for a while and nobody is looking
// at, sharing or presenting the screen. Nothing is cached; callers repeat
// the check after every pause.
namespace qx::native {

// Seconds without owner input before the desktop counts as quiet.
inline constexpr double kIdleThreshold = 20;

// Windows whose presence on screen means the screen is being shared.
struct SharingWindow {
  std::string_view owner;
  std::string_view name;  // empty: any window of that owner
};
inline constexpr SharingWindow kSharingWindows[] = {
    {"Control Center", "StatusIndicator"},
    {"screensharingd", ""},
    {"Screen Sharing", ""},
};

// Locked, switched away, secure input, a captured display, a presentation or
// screen sharing (a sharing window, or sharing the desktop sees otherwise),
// or a full-screen window. A fact that cannot be read counts
// as busy (an unreadable full-screen attribute as not full screen).
bool desktopBusy(platform::Desktop& desktop);

// Presentation options hiding both menu bar and dock, or locking the owner
// in (no process switching or force quit), or a screen-sharing window.
bool qxPresentingOrSharing(const std::vector<platform::WindowInfo>& windows, uint64_t options);

// Idle for at least kIdleThreshold seconds and not busy. Short of the
// threshold it answers false without asking anything else.
bool quiet(platform::Desktop& desktop);

}  // namespace qx::native
