#pragma once

// The accessibility bus's view of the whole desktop, for a session where the
// window system tells nothing about other programs' windows (Wayland): the
// registered applications, their top-level windows (frames) with the states
// the toolkit keeps (active: it has the keyboard focus), and the element at
// a point of a window. Elements are atspi::Accessibility's.
//
// Coordinates: on Wayland a toolkit does not know where its windows are, so
// what it reports as screen coordinates are its window's own (every window
// at 0,0, its elements relative to it, client-side shadows included).
//
// Main thread only, after Accessibility::trusted() answered true.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/Desktop.hpp"

namespace qx::platform::atspi {

struct Application {
  Element element;
  int32_t pid = 0;
  std::string name;  // the toolkit's program name
};

// Every application on the bus, in the registry's order.
std::vector<Application> applications();

struct Frame {
  Element element;
  bool active = false;     // has the keyboard focus
  bool showing = false;    // mapped
  bool iconified = false;  // minimized
  std::optional<Rect> extents;
  std::string title;
};

// An application's top-level windows (children with a window role), in its
// own order.
std::vector<Frame> frames(const Element& application);

// The deepest element of `window` that contains `point` (the window's
// coordinates); empty when none does.
Element elementAt(const Element& window, Point point);

// What a left click does to an element that is not the window system's to
// click: focus a text element, else perform its press action ("click",
// "press", "activate", a check box's "toggle"), else focus it when it takes
// the focus; each tried on
// the element, then on its ancestors up to the window. False when nothing
// took it.
bool clickElement(const Element& element, const Element& window);

}  // namespace qx::platform::atspi
