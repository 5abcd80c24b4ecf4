#pragma once

#include <cstdint>
#include <string_view>

#include "crew-helper/native/Elements.hpp"
#include "support/Json.hpp"

// Bringing the target application to the front, politely and within a
// bounded time, and the window operations that need it.
namespace qx::native {

// Polling of activate: checks, seconds between them (run-loop waits), and
// the check at which the workspace fallback is decided once.
inline constexpr int kActivationChecks = 60;
inline constexpr double kActivationInterval = 0.05;
inline constexpr int kFallbackCheck = 20;

// True when the application with that bundle identifier is frontmost at the
// end. Asks the application to activate; when that has not worked by the
// fallback check, asks the workspace instead if the desktop is quiet, or
// gives up at once if it is not.
bool activate(Desktop& desktop, std::string_view bundle);

// Reopens a running application through the workspace, with activation;
// does not wait.
void workspaceActivate(Desktop& desktop, int32_t pid);

// Brings the application's minimized windows back: {"ok": 1/0, "restored": n}.
support::Json restore(Desktop& desktop, const Element& app);

// Raises the request's `window` and makes it focused: {"ok": 1/0}, or
// "window_gone", "not_frontmost".
support::Json focusWindow(Desktop& desktop, const support::Json& request, const Element& app,
                          std::string_view bundle);

}  // namespace qx::native
