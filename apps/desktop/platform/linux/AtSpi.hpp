#pragma once

// Other applications' accessibility trees through AT-SPI 2, in the
// vocabulary of Desktop (element references, "AX" attribute names, values).
//
// The library talks to the accessibility bus, a D-Bus bus of its own that the
// session bus names (org.a11y.Bus). It is trusted when that bus is reachable
// and turned on (org.a11y.Status.IsEnabled, the desktop's accessibility
// switch); the library connects on the first such answer and stays connected.
// Events are not listened to: every read is a call to the application.
//
// Attributes, by AT-SPI source (AtSpiText has the mapping):
//   AXRole            the role (push button: AXButton, panel, section and
//                     filler: AXGroup, frame and dialog: AXWindow...); a text
//                     element (a text role, or the root of an editable
//                     region whatever its role) is AXTextArea when
//                     multi-line, else AXTextField; AXSubrole where AT-SPI
//                     says more (password text: AXSecureTextField)
//   AXTitle           the name
//   AXDescription     the description
//   AXPlaceholderValue a text element's placeholder ("placeholder-text",
//                     "placeholder", or the name taken from it)
//   AXValue           the Text interface's whole text, for a text element
//                     with its embedded objects expanded; else the Value
//                     interface's current value
//   AXEnabled         the state "enabled"; AXFocused "focused"; AXMinimized
//                     (windows) "iconified"
//   AXPosition/AXSize the component's extents in screen coordinates
//   AXChildren        the children; AXParent the parent (an application has
//                     none)
//   AXWindows         an application's children with a window role;
//                     AXFocusedWindow the one with the state "active";
//                     AXFocusedUIElement its descendant with the state
//                     "focused" (found by a Collection match)
// Writes: AXFocused true grabs the focus; AXValue sets the editable text (or
// the Value) where the object offers one (web editors offer neither: their
// AXValue writes as unsupported). Actions: AXPress is the action "click", "press" or
// "activate". Everything else reads as nothing and writes or acts as
// unsupported; windows' X-side facts are the caller's.
//
// Main thread only: the library is not thread-safe.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Desktop.hpp"
#include "platform/linux/DBus.hpp"

typedef struct _AtspiAccessible AtspiAccessible;

namespace qx::platform::atspi {

// The library's object behind an element of this backend (no reference
// taken), or nullptr; and an element for an object (its reference taken
// over). For code that asks the library what Accessibility does not.
AtspiAccessible* libraryObject(const Element& element);
Element elementOf(AtspiAccessible* object);

class Accessibility {
 public:
  Accessibility();
  ~Accessibility();
  Accessibility(const Accessibility&) = delete;
  Accessibility& operator=(const Accessibility&) = delete;

  bool trusted();

  // The application element of a process registered on the bus; empty when
  // there is none (or the library is not connected).
  Element application(int32_t pid);
  std::optional<int32_t> processOf(const Element& element);
  // The time every call may wait for an application, for all elements alike
  // (the library has one setting).
  void setTimeout(double seconds);

  Value attribute(const Element& element, std::string_view name);
  int setAttribute(const Element& element, std::string_view name, const Value& value);
  int performAction(const Element& element, std::string_view name);
  // The text the element shows: the Text interface's whole text with its
  // embedded objects expanded (a text element's as its AXValue).
  std::optional<std::string> text(const Element& element);

  // Desktop::readTree (AtSpiTree has how), on `now`'s clock.
  std::optional<Tree> readTree(const Element& root, const std::vector<std::string_view>& names,
                               size_t maxNodes, int maxDepth, double deadline,
                               const std::function<double()>& now);

  // Whether the element is a window of its application (frame, dialog...).
  bool isWindow(const Element& element);
  // The screen extents.
  std::optional<Rect> extents(const Element& element);

 private:
  bool connect();

  dbus::Lazy session_{dbus::Lazy::Kind::kSession};
  bool connected_ = false;
};

}  // namespace qx::platform::atspi
