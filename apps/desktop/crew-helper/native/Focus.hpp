#pragma once

#include <functional>
#include <optional>
#include <string>

#include "crew-helper/native/Elements.hpp"
#include "support/Json.hpp"

// Finding the element a request names again, the rules of what may be
// pressed or clicked, and the focus protocol every foreground action runs in.
namespace qx::native {

// Element paths: "w<window index>" then "/<child index>" per level.
inline constexpr size_t kMaxPathComponents = 26;

// Click geometry: default fractions, inset from each edge, smallest element.
inline constexpr double kDefaultFx = 0.3;
inline constexpr double kDefaultFy = 0.5;
inline constexpr double kClickInset = 4;
inline constexpr double kMinClickSize = 8;

// Pauses of the focus protocol and of a click, in seconds.
inline constexpr double kRaisePause = 0.15;
inline constexpr double kFocusPause = 0.3;
inline constexpr double kClickPause = 0.05;

// The element at the request's `path` in the window its `window` key names
// (for "marker_text" without a key: the window at the path's index), when
// its values still equal the request's `expect`. None otherwise.
std::optional<Target> resolve(Desktop& desktop, const support::Json& request, const Element& app,
                              const std::string& bundle);

// A label names attaching, dictating, uploading or voice.
bool neverPress(Desktop& desktop, const Element& element);
// A composite message field (editor with attach, dictation and send in one).
bool flatTarget(Desktop& desktop, const Target& target);
// The target application is frontmost with the target window focused.
bool focused(Desktop& desktop, const Target& target);

// A synthetic left click into the element at the request's fractions;
// true when posted. Puts the pointer back where it was.
bool click(Desktop& desktop, const Target& target, const support::Json& request);

// Runs `action` with the target application frontmost, its window raised
// and focused, the element focused (or clicked into), and the desktop quiet
// before and after each pause. Hands the foreground back to the application
// the owner had on every way out, exceptions included.
support::Json withFocus(Desktop& desktop, const support::Json& request, const Target& target,
                        const std::function<support::Json()>& action);

// "press": only send-like buttons: {"ok": 1/0} or "never_press".
support::Json press(Desktop& desktop, const Target& target);
// "click_fg": {"ok": bool} or "never_press" and the refusals of withFocus.
support::Json clickFg(Desktop& desktop, const support::Json& request, const Target& target);

}  // namespace qx::native
