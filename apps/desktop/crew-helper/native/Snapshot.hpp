#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "crew-helper/native/Elements.hpp"
#include "support/Json.hpp"

// Snapshots of an application's element tree, and how a window is named
// across requests (its window key) and found again.
namespace qx::native {

// Bounds of a snapshot: nodes (a snapshot that reaches this many is
// refused), depth below the window, seconds of wall time.
inline constexpr size_t kNodeLimit = 2000;
inline constexpr int kDepthLimit = 25;
inline constexpr double kSnapshotSeconds = 8;
// Window server entries read at most.
inline constexpr size_t kWindowOrderLimit = 400;

// [x, y, width, height]
using Frame = std::array<double, 4>;

// One on-screen window of the ordinary layer, as the window server reports it.
struct OrderEntry {
  int32_t pid;
  int64_t number;
  Frame bounds;
};

// How a window is named across requests: title, rounded frame, owner pid and
// window server number (only when exactly one on-screen window matches).
struct WindowKey {
  std::optional<std::string> title;
  std::optional<Frame> frame;
  int32_t pid = 0;
  std::optional<int64_t> number;

  support::Json toJson() const;
};

// {"ok": true, "nodes": [...]} of every window of `app`, or of the
// request's `window` alone (keeping its index); "window_gone" or
// "tree_truncated" otherwise.
support::Json snapshot(Desktop& desktop, const support::Json& request, const Element& app);

// Appends the element and its descendants, depth first, within the limits.
void walk(Desktop& desktop, const Element& element, const std::string& path, int depth,
          support::Json& nodes, double deadline);

// The node record of one element.
support::Json describe(Desktop& desktop, const Element& element, const std::string& path,
                       int depth);

// The ordinary on-screen windows, front to back, at most kWindowOrderLimit.
std::vector<OrderEntry> windowOrder(Desktop& desktop);

WindowKey windowKey(Desktop& desktop, const Element& window);

// The one window of `app` that the key (a request's `window`) names; empty
// when the key is not an object, names none, or names more than one.
Element findWindow(Desktop& desktop, const Element& app, const support::Json* key);

// The element's position and size, each rounded (halves away from zero).
std::optional<Frame> frame(Desktop& desktop, const Element& element);
// Both present and every pair within 1 point.
bool sameFrame(const std::optional<Frame>& a, const std::optional<Frame>& b);
// A JSON list of exactly four numbers.
std::optional<Frame> frameOf(const support::Json* value);

// AXChildren when it is a non-empty list, else AXChildrenInNavigationOrder.
std::vector<Element> children(Desktop& desktop, const Element& element);

}  // namespace qx::native
