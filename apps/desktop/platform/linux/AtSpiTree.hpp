#pragma once

// Another application's tree read whole in a few bus round trips, instead
// of several calls per object.
//
// First the application's own cache (org.a11y.atspi.Cache.GetItems): every
// object its accessibility bridge has registered, each with its role,
// states, name, description, interfaces, parent and place among the
// parent's children, in one call (GTK and Chromium offer it). Where that
// leaves gaps (objects the bridge never registered, as a web page loaded
// again; an application without a cache), the missing objects and children
// lists are read level by level, every call of a level sent at once and the
// answers collected after (pipelined on the application's connection). Last,
// in one more such round, the texts, values and object attributes the
// attributes asked for need. The values are those Accessibility::attribute
// reads, object by object.
//
// No display is involved. Main thread only, like the library.

#include <atspi/atspi.h>

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/Desktop.hpp"

namespace qx::platform::atspi {

// Desktop::readTree for an object of the library; `now` is the deadline's
// clock. Nothing when one of `names` is not one this read knows (AXRole,
// AXSubrole, AXTitle, AXDescription, AXHelp, AXPlaceholderValue, AXValue,
// AXEnabled, AXFocused, AXMinimized).
std::optional<Tree> readTree(AtspiAccessible* root, const std::vector<std::string_view>& names,
                             size_t maxNodes, int maxDepth, double deadline,
                             const std::function<double()>& now);

}  // namespace qx::platform::atspi
