/*
 * Routes one parsed request through a ladder of gates to the operation it names. The position of
 * each command in the ladder decides what it requires: the earliest need nothing, the next a
 * supported bundle, then come the permission and a running application, and last a resolved
 * element and an idle owner. The small operations live here, while snapshots, activation, clicking
 * and pasting are handed to their own functions. No state is kept between requests, so every gate
 * is evaluated afresh. Moving a command up or down changes its preconditions.
 */
#include "crew-helper/native/Dispatcher.hpp"

#include <unistd.h>

#include <optional>
#include <string>

#include "crew-helper/native/Activation.hpp"
#include "crew-helper/native/Busy.hpp"
#include "crew-helper/native/Codes.hpp"
#include "crew-helper/native/Elements.hpp"
#include "crew-helper/native/Fields.hpp"
#include "crew-helper/native/Focus.hpp"
#include "crew-helper/native/Paste.hpp"
#include "crew-helper/native/Snapshot.hpp"

namespace qx::native {

using support::Json;
namespace ax = platform::ax;

namespace {

Json trusted(Desktop& desktop, const Json& req) {
  const bool prompt = field::isTrue(req, key::kPrompt);
  return Json{{key::kOk, true},
              {key::kTrusted, desktop.isTrusted(prompt)},
              {key::kPid, static_cast<int32_t>(::getpid())},
              {key::kBackend, kBackendName}};
}

// Touches no target application, so a caller can compare two answers to see whether focus, cursor,
// window order or clipboard moved in between.
Json sideState(Desktop& desktop) {
  Json order = Json::array();
  for (const OrderEntry& entry : windowOrder(desktop)) {
    order.push_back(Json::array({entry.pid, entry.number}));
  }
  const platform::Point at = cursor(desktop);
  return Json{{key::kOk, true},
              {key::kFrontmost, nullable(frontmost(desktop))},
              {key::kCursor, Json::array({at.x, at.y})},
              {key::kOrder, std::move(order)},
              {key::kClipboard, {{key::kChangeCount, desktop.pasteboardChangeCount()}}}};
}

Json launch(Desktop& desktop, const std::string& bundle) {
  const std::optional<std::string> location = desktop.applicationLocation(bundle);
  if (!location) return refusal(error::kNotInstalled);
  platform::OpenOptions options;
  // Keeps the launched application from taking the foreground, which is why launch can do without
  // the idle gate.
  options.activates = false;
  // The outcome of opening is not part of the answer: "ok" says that the request was made, and a
  // later "state" shows whether the application runs.
  desktop.openApplication(*location, options);
  return Json{{key::kOk, true}};
}

// Answers for an application that is not running as well: the empty element then yields no
// windows, and "running" is 0 instead of a refusal.
Json state(Desktop& desktop, const Json& req, const std::string& bundle) {
  const Element app = appElement(desktop, req);
  const std::vector<Element> wins = windows(desktop, app);
  int minimized = 0;
  for (const Element& window : wins) {
    if (isTrue(attribute(desktop, window, ax::kMinimized))) ++minimized;
  }
  const bool isRunning = running(desktop, bundle).has_value();
  const std::optional<std::string> front = frontmost(desktop);
  // A busy desktop reports 0, which is below kIdleThreshold, so a caller that looks only at idle
  // time also holds back then.
  const double idleSeconds = desktopBusy(desktop) ? 0 : idle(desktop);
  return Json{{key::kOk, true},
              {key::kRunning, isRunning ? 1 : 0},
              {key::kFrontmost, nullable(front)},
              {key::kIdle, idleSeconds},
              {key::kWindows, wins.size()},
              {key::kMinimized, minimized}};
}

Json markerTextAnswer(Desktop& desktop, const Target& target) {
  const std::optional<std::string> rendered = markerText(desktop, target.el);
  if (!rendered) return refusal(error::kUnsupported);
  return Json{{key::kOk, true}, {key::kText, *rendered}};
}

Json focusElement(Desktop& desktop, const Target& target) {
  // Setting the focus inside a window that is not the application's focused one is refused. An
  // unreadable focused window is refused too, because equal is false for an empty reference.
  if (!equal(elementAttribute(desktop, target.app, ax::kFocusedWindow), target.win)) {
    return refusal(error::kWindowNotFocused);
  }
  const int result = set(desktop, target.el, ax::kFocused, true);
  return Json{{key::kOk, result == ax::kSuccess ? 1 : 0}};
}

// Writes the field's value directly, without focus or activation.
Json setValue(Desktop& desktop, const Json& req, const Target& target) {
  const std::string* text = field::string(req, key::kText);
  // The accessibility layer takes a C string: a NUL would cut the value short.
  if (!text || text->find('\0') != std::string::npos) return refusal(error::kBadRequest);
  // With expectedText, the write depends on the field still holding the text the caller last saw,
  // so a draft edited since then is not overwritten. Without it, no comparison is made.
  if (const std::string* expected = field::string(req, key::kExpectedText)) {
    const std::string current =
        native::text(attribute(desktop, target.el, ax::kValue), kDraftLimit).value_or("");
    if (current != *expected) return refusal(error::kDraftChanged);
  }
  const int result = set(desktop, target.el, ax::kValue, *text);
  // Read back after the write, whether or not it succeeded, so the caller sees what the field
  // really holds. It is null when the value is not text.
  const std::optional<std::string> value =
      native::text(attribute(desktop, target.el, ax::kValue), kDraftLimit);
  return Json{{key::kOk, result == ax::kSuccess ? 1 : 0}, {key::kValue, nullable(value)}};
}

}  // namespace

Json request(Desktop& desktop, const Json& req) {
  // A missing or non-string command becomes an empty one, which matches no branch and ends in a
  // refusal.
  const std::string* given = field::string(req, key::kCmd);
  const std::string cmd = given ? *given : std::string();

  if (cmd == command::kTrusted) return trusted(desktop, req);
  if (cmd == command::kSideState) return sideState(desktop);

  const std::string* givenBundle = field::string(req, key::kBundle);
  const std::string bundle = givenBundle ? *givenBundle : std::string();
  // Everything below acts on an application, so this gate stands before the first lookup by
  // bundle.
  if (!isSupportedBundle(bundle)) return refusal(error::kUnsupportedBundle);
  if (cmd == command::kLaunch) return launch(desktop, bundle);
  if (cmd == command::kState) return state(desktop, req, bundle);

  // Passes false where the "trusted" command passes the request's prompt flag, so an ordinary
  // command never asks for the prompt.
  if (!desktop.isTrusted(false)) return refusal(error::kNeedsPermission);
  // Comes after the permission gate because it already sends accessibility calls to the
  // application.
  const Element app = appElement(desktop, req);
  if (!app) return refusal(error::kNotRunning);

  if (cmd == command::kSnapshot) return snapshot(desktop, req, app);
  // These three act on the application or a window, not on an element, so they are handled before
  // resolve, which would refuse a request that names no element. They bring things to the front,
  // hence their own idle gate.
  if (cmd == command::kActivate || cmd == command::kRestore || cmd == command::kFocusWindow) {
    if (idle(desktop) < kIdleThreshold) return refusal(error::kUserActive);
    // Here "ok" is a JSON boolean, while restore and focusWindow answer 1 or 0.
    if (cmd == command::kActivate) return Json{{key::kOk, activate(desktop, bundle)}};
    if (cmd == command::kRestore) return restore(desktop, app);
    return focusWindow(desktop, req, app, bundle);
  }

  // Finds the element again for this request; the Target is not kept, as the application's tree
  // may change between requests.
  const std::optional<Target> target = resolve(desktop, req, app, bundle);
  if (!target) return refusal(error::kElementChanged);
  if (cmd == command::kMarkerText) return markerTextAnswer(desktop, *target);

  // Asked after resolve, so the time spent searching the tree counts: input by the owner during
  // the search still stops the operation.
  if (idle(desktop) < kIdleThreshold) return refusal(error::kUserActive);
  if (cmd == command::kPress) return press(desktop, *target);
  if (cmd == command::kFocusElement) return focusElement(desktop, *target);
  if (cmd == command::kSetValue) return setValue(desktop, req, *target);
  if (cmd == command::kClickFg) return clickFg(desktop, req, *target);
  if (cmd == command::kAttachFiles) return attachFiles(desktop, req, *target);
  if (cmd == command::kPaste) return paste(desktop, req, *target);
  if (cmd == command::kKeyReturn) return keyReturn(desktop, req, *target);
  return refusal(error::kUnsupportedNativeCommand);
}

}  // namespace qx::native
