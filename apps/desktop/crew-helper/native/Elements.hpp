#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Desktop.hpp"
#include "support/Json.hpp"
#include "support/Text.hpp"

// The element functions every operation of desktop control shares. Each takes
// and returns platform references and never fails on a missing element: an
// empty reference in gives nothing out.
namespace qx::native {

using platform::Desktop;
using platform::Element;
using platform::Value;

// The element an operation acts on, as element resolution found it again,
// with its window, its application and the request's bundle identifier.
// Lives for one request.
struct Target {
  Element el;
  Element win;
  Element app;
  std::string bundle;
};

// Text limits, in UTF-16 code units.
inline constexpr size_t kKeyTextLimit = 200;
inline constexpr size_t kLabelLimit = 400;
inline constexpr size_t kValueLimit = 20000;
inline constexpr size_t kDraftLimit = 40000;

// How long one accessibility call on a target application may take.
inline constexpr double kMessagingTimeout = 1.0;

// {"ok": false, "error": code}
support::Json refusal(std::string_view code);

// The pid of the first running application with that bundle identifier.
std::optional<int32_t> running(Desktop& desktop, std::string_view bundle);

// The application element of the request's `bundle`, with the messaging
// timeout set; with `manual` true, also asks the application to expose its
// tree (results ignored). Empty when the application is not running.
Element appElement(Desktop& desktop, const support::Json& request);

Value attribute(Desktop& desktop, const Element& element, std::string_view name);
// An attribute that holds an element; empty otherwise.
Element elementAttribute(Desktop& desktop, const Element& element, std::string_view name);
int set(Desktop& desktop, const Element& element, std::string_view name, const Value& value);
int action(Desktop& desktop, const Element& element, std::string_view name);

// True only when both are present and name the same element.
bool equal(const Element& a, const Element& b);

// A string value cut to its first `limit` UTF-16 code units; nothing for
// any other value.
std::optional<std::string> text(const Value& value, size_t limit);
// A boolean, or a number read as one (non-zero is true); nothing otherwise.
std::optional<bool> flag(const Value& value);
bool isTrue(const Value& value);

// Whether the string is present and the pattern is found anywhere in it.
bool matches(const std::optional<std::string>& string, const support::text::Regex& pattern);
// A case-insensitive pattern, compiled once by its caller.
support::text::Regex pattern(std::string_view expression);

// The application's AXWindows when it is a list, else none.
std::vector<Element> windows(Desktop& desktop, const Element& app);

// The bundle identifier of the focused application (through the
// accessibility layer, else the workspace); may be none.
std::optional<std::string> frontmost(Desktop& desktop);

double idle(Desktop& desktop);
platform::Point cursor(Desktop& desktop);

// The text the element renders, cut to kDraftLimit; none when unsupported.
std::optional<std::string> markerText(Desktop& desktop, const Element& element);

// JSON null for none.
support::Json nullable(const std::optional<std::string>& value);

// Runs `body` and answers its response, running `after` on every way out: on
// an exception too, which then goes on to the caller.
template <typename Body, typename After>
support::Json thenAlways(Body&& body, After&& after) {
  support::Json answer;
  try {
    answer = body();
  } catch (...) {
    after();
    throw;
  }
  after();
  return answer;
}

}  // namespace qx::native
