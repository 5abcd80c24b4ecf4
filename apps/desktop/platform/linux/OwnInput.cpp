/*
 * Keeps the noted posts in a queue, oldest first, and looks events up in it by equality, motion by
 * its kind alone.
 */
#include "platform/linux/OwnInput.hpp"

#include <algorithm>

namespace qx::platform {

void OwnInput::expect(Event event) {
  if (event.kind == Kind::kMotion) event.detail = 0;
  if (expected_.size() >= kMaximumNotes) expected_.pop_front();
  expected_.push_back(event);
}

bool OwnInput::claim(Event event) {
  if (event.kind == Kind::kMotion) event.detail = 0;
  const auto found = std::find(expected_.begin(), expected_.end(), event);
  if (found == expected_.end()) return false;
  // Two equal notes answer two events, one each.
  expected_.erase(found);
  return true;
}

}  // namespace qx::platform
