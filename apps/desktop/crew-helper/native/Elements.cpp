/*
 * Wraps the platform's accessibility calls so that operations can chain them without testing every
 * step. An empty element or a value of the wrong type turns into an empty result or an error code,
 * which passes harmlessly through the next call. The converters read a Value as text, flag,
 * element or list, and the JSON helpers shape the results for the answer. Nothing is stored here;
 * references are fetched anew for each request.
 */
#include "crew-helper/native/Elements.hpp"

#include "crew-helper/native/Codes.hpp"
#include "crew-helper/native/Fields.hpp"

namespace qx::native {

using support::Json;

Json refusal(std::string_view code) { return Json{{key::kOk, false}, {key::kError, code}}; }

std::optional<int32_t> running(Desktop& desktop, std::string_view bundle) {
  return desktop.runningApplication(bundle);
}

Element appElement(Desktop& desktop, const Json& request) {
  const std::string* bundle = field::string(request, key::kBundle);
  // A request without a bundle is looked up as an empty identifier.
  const std::optional<int32_t> pid = running(desktop, bundle ? *bundle : std::string());
  if (!pid) return {};
  Element app = desktop.applicationElement(*pid);
  if (!app) return {};
  // Set before any other call to the application, so that one which does not respond holds up each
  // call for about a second at most.
  desktop.setMessagingTimeout(app, kMessagingTimeout);
  if (field::isTrue(request, key::kManual)) {
    set(desktop, app, platform::ax::kManualAccessibility, true);
    set(desktop, app, platform::ax::kEnhancedUserInterface, true);
  }
  return app;
}

Value attribute(Desktop& desktop, const Element& element, std::string_view name) {
  if (!element) return {};
  return desktop.attribute(element, name);
}

Element elementAttribute(Desktop& desktop, const Element& element, std::string_view name) {
  // The value is a local copy, so the element can be moved out of it.
  Value value = attribute(desktop, element, name);
  if (auto* found = std::get_if<Element>(&value)) return std::move(*found);
  return {};
}

int set(Desktop& desktop, const Element& element, std::string_view name, const Value& value) {
  // Gives a missing element an error code different from kSuccess, so callers that compare with
  // kSuccess need no separate test.
  if (!element) return platform::ax::kInvalidElement;
  return desktop.setAttribute(element, name, value);
}

int action(Desktop& desktop, const Element& element, std::string_view name) {
  if (!element) return platform::ax::kInvalidElement;
  return desktop.performAction(element, name);
}

// Two empty references are not equal, so two failed lookups cannot pass for the same window.
bool equal(const Element& a, const Element& b) { return a && b && a == b; }

std::optional<std::string> text(const Value& value, size_t limit) {
  const auto* string = std::get_if<std::string>(&value);
  if (!string) return std::nullopt;
  // The limit counts UTF-16 units, not bytes: a character outside the basic plane takes two units
  // but four bytes in UTF-8.
  return support::text::utf16Prefix(*string, limit);
}

std::optional<bool> flag(const Value& value) {
  if (const bool* b = std::get_if<bool>(&value)) return *b;
  // Some attributes arrive as numbers: 1 reads as true and 0 as false.
  if (const double* d = std::get_if<double>(&value)) return *d != 0;
  return std::nullopt;
}

// An unreadable attribute counts as false, so a window without a minimized flag is counted as not
// minimized.
bool isTrue(const Value& value) { return flag(value).value_or(false); }

bool matches(const std::optional<std::string>& string, const support::text::Regex& pattern) {
  return string && pattern.search(*string);
}

// Compiling is the costly part, so build a pattern once and reuse it through matches.
support::text::Regex pattern(std::string_view expression) {
  return support::text::Regex(expression, support::text::Regex::kCaseInsensitive);
}

std::vector<Element> windows(Desktop& desktop, const Element& app) {
  Value value = attribute(desktop, app, platform::ax::kWindows);
  if (auto* list = std::get_if<std::vector<Element>>(&value)) return std::move(*list);
  return {};
}

// Tries the accessibility layer first and falls back to the workspace when any step fails: no
// focused application, no process for it, or a process without a bundle identifier.
std::optional<std::string> frontmost(Desktop& desktop) {
  if (const Element focused = desktop.focusedApplication()) {
    if (const std::optional<int32_t> pid = desktop.processOf(focused)) {
      if (std::optional<std::string> bundle = desktop.bundleIdentifier(*pid)) return bundle;
    }
  }
  return desktop.frontmostApplication();
}

double idle(Desktop& desktop) { return desktop.idleSeconds(); }

platform::Point cursor(Desktop& desktop) { return desktop.cursorLocation(); }

// None means that the element cannot render text this way, which the dispatcher reports as
// "unsupported"; an element that renders empty text still gives a string.
std::optional<std::string> markerText(Desktop& desktop, const Element& element) {
  if (!element) return std::nullopt;
  const std::optional<std::string> rendered = desktop.textMarkerString(element);
  if (!rendered) return std::nullopt;
  return support::text::utf16Prefix(*rendered, kDraftLimit);
}

// Keeps "no value" apart from an empty string in the answer.
Json nullable(const std::optional<std::string>& value) { return value ? Json(*value) : Json(); }

}  // namespace qx::native
