/*
 * Finds the element a request describes, decides whether it may be pressed or clicked, and brings
 * its window to the front while an action runs. A target comes from resolve, which walks the path
 * and compares the element with the caller's expectation. An accessibility press then needs only
 * the label rules, whereas clicks run inside withFocus. That function checks again and again that
 * the owner is idle and the target window has the focus, because either can change during a pause,
 * and it returns the foreground at the end.
 */
#include "crew-helper/native/Focus.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "crew-helper/native/Activation.hpp"
#include "crew-helper/native/Busy.hpp"
#include "crew-helper/native/Codes.hpp"
#include "crew-helper/native/Fields.hpp"
#include "crew-helper/native/Snapshot.hpp"

namespace qx::native {

using support::Json;
namespace ax = platform::ax;

namespace {

// Send-like labels, whole: send, submit, new chat..., optionally followed by
// the Return or Enter hint.
const support::text::Regex& sendLabel() {
  // The anchors demand that the entire label fits: "send (enter)" passes, "send later" does not.
  static const support::text::Regex compiled = pattern(
      "^(send(?: message| prompt)?|submit|new side chat|new chat|new conversation|"
      "chats(?: unread chats)? open chat and side chats)"
      "(?:\\s*\\((?:return|enter)\\)|\\s*[\u21B5\u23CE])?$");
  return compiled;
}

// Word stems without anchors, so "dictat" covers both "dictate" and "dictation".
const support::text::Regex& neverPressLabel() {
  static const support::text::Regex compiled = pattern("attach|dictat|upload|microphone|voice");
  return compiled;
}

const support::text::Regex& flatFieldLabel() {
  static const support::text::Regex compiled =
      pattern("^Message\\b.*Attach file.*Dictate a message.*Send$");
  return compiled;
}

constexpr std::string_view kSendLabelAttributes[] = {ax::kTitle, ax::kDescription, ax::kHelp};
// The placeholder is read here but not for send labels: placeholder text can forbid a press, never
// permit one.
constexpr std::string_view kNeverPressAttributes[] = {ax::kTitle, ax::kDescription,
                                                      ax::kPlaceholderValue, ax::kHelp};
constexpr std::string_view kFlatFieldAttributes[] = {ax::kTitle, ax::kDescription};

// The node keys an `expect` object is compared on.
constexpr const char* kExpectKeys[] = {"r", "t", "d", "ph", "h"};
constexpr const char* kRoleKey = "r";

// Each attribute is tested on its own, so a pattern has to match within a single one and cannot
// span title and description.
template <size_t N>
bool anyMatches(Desktop& desktop, const Element& element, const std::string_view (&names)[N],
                size_t limit, const support::text::Regex& regex) {
  return std::any_of(std::begin(names), std::end(names), [&](std::string_view name) {
    return matches(text(attribute(desktop, element, name), limit), regex);
  });
}

std::optional<size_t> index(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  size_t value = 0;
  // Digits too large for size_t give an error and so no index, instead of wrapping round to some
  // other child. The end check refuses trailing characters.
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// "w0/3/1" gives "w0", "3", "1". There is always at least one part, even for an empty path, which
// is why resolve may call front. The views point into the path, so it must outlive them.
std::vector<std::string_view> split(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

// True for an empty string; resolve relies on its size check and on index to refuse empty parts.
bool allDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Each step that fails answers none, so a caller gets either an element that was just compared or
// nothing. The path alone is not enough, since children may have moved since the caller saw them.
std::optional<Target> resolve(Desktop& desktop, const Json& request, const Element& app,
                              const std::string& bundle) {
  const std::string* path = field::string(request, key::kPath);
  if (!path) return std::nullopt;
  const std::vector<std::string_view> parts = split(*path);
  const std::string_view first = parts.front();
  // A bare "w" is refused, and so is a path of more than 26 parts, that is the window and 25 child
  // levels.
  if (first.size() < 2 || first[0] != 'w' || !allDigits(first.substr(1)) ||
      parts.size() > kMaxPathComponents) {
    return std::nullopt;
  }

  const Json* key = field::object(request, key::kWindow);
  Element win = findWindow(desktop, app, key);
  const std::string* cmd = field::string(request, key::kCmd);
  // Only this command without a window key uses the number after "w" to choose a window. Otherwise
  // that number is checked for its form and the window is the one findWindow gives.
  if (!key && cmd && *cmd == command::kMarkerText) {
    const std::vector<Element> wins = windows(desktop, app);
    const std::optional<size_t> i = index(first.substr(1));
    if (i && *i < wins.size()) win = wins[*i];
  }
  if (!win) return std::nullopt;

  Element element = win;
  for (size_t p = 1; p < parts.size(); ++p) {
    if (!allDigits(parts[p])) return std::nullopt;
    const std::optional<size_t> k = index(parts[p]);
    const std::vector<Element> kids = children(desktop, element);
    if (!k || *k >= kids.size()) return std::nullopt;
    element = kids[*k];
  }

  const Json node = describe(desktop, element, *path, 0);
  const Json* expect = field::object(request, key::kExpect);
  // An expectation without a string role is refused, so an element is never accepted on its path
  // alone.
  if (!expect || !field::string(*expect, kRoleKey)) return std::nullopt;
  for (const char* name : kExpectKeys) {
    const Json* wanted = field::member(*expect, name);
    // Keys the caller left out or set to null are not compared: with only "r" and "t" given, the
    // other three may hold anything.
    if (!wanted || wanted->is_null()) continue;
    if (!node[name].is_string() || *wanted != node[name]) return std::nullopt;
  }
  return Target{element, win, app, bundle};
}

bool neverPress(Desktop& desktop, const Element& element) {
  return anyMatches(desktop, element, kNeverPressAttributes, kLabelLimit, neverPressLabel());
}

bool flatTarget(Desktop& desktop, const Target& target) {
  const std::optional<std::string> role =
      text(attribute(desktop, target.el, ax::kRole), kLabelLimit);
  // An unreadable role is an empty optional, which equals neither name, so it answers false as
  // well.
  if (role != ax::kRoleButton && role != ax::kRoleGroup) return false;
  return anyMatches(desktop, target.el, kFlatFieldAttributes, kLabelLimit, flatFieldLabel());
}

bool focused(Desktop& desktop, const Target& target) {
  // Both halves are needed: the application can be in front with another of its windows focused.
  return frontmost(desktop) == target.bundle &&
         equal(elementAttribute(desktop, target.app, ax::kFocusedWindow), target.win);
}

bool click(Desktop& desktop, const Target& target, const Json& request) {
  // The owner's activity, the element's frame and the focus are read again here, right before the
  // pointer is used, because earlier checks may be out of date.
  if (!quiet(desktop)) return false;
  const std::optional<Frame> box = frame(desktop, target.el);
  if (!box || !focused(desktop, target)) return false;
  const auto [x, y, width, height] = *box;
  // The smallest size is twice the inset, so the limits below cannot cross: at width 8 both are 4.
  if (width < kMinClickSize || height < kMinClickSize) return false;

  const double fx = field::toNumber(request, key::kFx).value_or(kDefaultFx);
  const double fy = field::toNumber(request, key::kFy).value_or(kDefaultFy);
  // Fractions given as strings can be infinite ("1e999"), and such a value says nothing about
  // where to click.
  if (!std::isfinite(fx) || !std::isfinite(fy)) return false;
  // Never closer than the inset to an edge, whatever the fractions say.
  const double dx = std::min(std::max(width * fx, kClickInset), width - kClickInset);
  // With height 40, a fraction of 0.5 gives 20, 0 is raised to 4 and 1 is lowered to 36.
  const double dy = std::min(std::max(height * fy, kClickInset), height - kClickInset);
  const platform::Point point{x + dx, y + dy};

  const platform::Point before = cursor(desktop);
  using Type = platform::MouseEvent::Type;
  const bool down = desktop.postMouseEvent({Type::kLeftDown, point, 1});
  desktop.pause(kClickPause);
  // A button left down would hold the owner's mouse: always send the up.
  const bool up = down && desktop.postMouseEvent({Type::kLeftUp, point, 1});
  if (down) desktop.pause(kClickPause);
  // Runs even when the button-down failed, so the pointer goes back on both outcomes.
  desktop.warpPointer(before);
  return down && up;
}

// The order is activate, raise, focus the element, then act, with the checks repeated between
// steps. A check that fails ends the run with its refusal before the action starts.
Json withFocus(Desktop& desktop, const Json& request, const Target& target,
               const std::function<Json()>& action) {
  // Refuses before anything has changed, so there is nothing to give back yet.
  if (!quiet(desktop)) return refusal(error::kUserActive);
  const std::optional<std::string> previous = frontmost(desktop);

  // Whatever happened, the owner's application goes back in front, unless
  // the owner is back (then they decide what is in front).
  const auto giveBack = [&] {
    // If another application than the target is in front by now, someone chose it, and it stays
    // there.
    if (previous && *previous != target.bundle && quiet(desktop) &&
        frontmost(desktop) == target.bundle) {
      activate(desktop, *previous);
    }
  };
  const auto run = [&]() -> Json {
    if (!activate(desktop, target.bundle)) return refusal(error::kNotFrontmost);
    if (!quiet(desktop)) return refusal(error::kUserActive);
    native::action(desktop, target.win, ax::kRaise);
    desktop.pause(kRaisePause);
    // The raise has its result ignored; this check decides whether the window really has the
    // focus.
    if (!focused(desktop, target)) return refusal(error::kWindowNotFocused);
    if (field::isTrue(request, key::kClickFirst)) {
      // Clicking first is limited to the composite field, so this option cannot be used to click
      // some other button.
      if (!flatTarget(desktop, target) || !click(desktop, target, request)) {
        return refusal(error::kElementChanged);
      }
    } else {
      set(desktop, target.el, ax::kFocused, true);
    }
    desktop.pause(kFocusPause);
    // Last look before the action, since the owner may have typed or switched windows during the
    // pause.
    if (!quiet(desktop)) return refusal(error::kUserActive);
    if (!focused(desktop, target)) return refusal(error::kWindowNotFocused);
    return action();
  };

  return thenAlways(run, giveBack);
}

// Works through the accessibility action and so needs neither focus nor pointer. The label must
// look like sending and no attribute may name a forbidden function: "send" with a help text about
// voice is refused.
Json press(Desktop& desktop, const Target& target) {
  const bool labelled =
      anyMatches(desktop, target.el, kSendLabelAttributes, kKeyTextLimit, sendLabel());
  if (!labelled || neverPress(desktop, target.el)) return refusal(error::kNeverPress);
  const int result = action(desktop, target.el, ax::kPress);
  return Json{{key::kOk, result == ax::kSuccess ? 1 : 0}};
}

Json clickFg(Desktop& desktop, const Json& request, const Target& target) {
  if (neverPress(desktop, target.el)) {
    // A composite field carries the forbidden words in its own label. It may still be clicked when
    // the caller names the exact spot, as the default fractions would not show that the spot was
    // chosen.
    const bool bothFractions = field::toNumber(request, key::kFx).has_value() &&
                               field::toNumber(request, key::kFy).has_value();
    if (!flatTarget(desktop, target) || !bothFractions) return refusal(error::kNeverPress);
  }
  return withFocus(desktop, request, target, [&] {
    return Json{{key::kOk, click(desktop, target, request)}};
  });
}

}  // namespace qx::native
