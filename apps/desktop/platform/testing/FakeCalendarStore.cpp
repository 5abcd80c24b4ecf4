/*
 * Keeps saved events in a vector behind one plain mutex, with flags that a test sets beforehand to
 * steer what requestFullAccess, save and event answer.
 */
#include "platform/testing/FakeCalendarStore.hpp"

namespace qx::platform::testing {

void FakeCalendarStore::setAccessGranted(bool granted) {
  std::lock_guard lock(mutex_);
  granted_ = granted;
}

void FakeCalendarStore::failSaves(bool fail) {
  std::lock_guard lock(mutex_);
  failSaves_ = fail;
}

void FakeCalendarStore::loseEvents(bool lose) {
  std::lock_guard lock(mutex_);
  loseEvents_ = lose;
}

std::vector<CalendarEvent> FakeCalendarStore::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

int FakeCalendarStore::accessRequests() const {
  std::lock_guard lock(mutex_);
  return accessRequests_;
}

void FakeCalendarStore::requestFullAccess(std::function<void(bool granted)> done) {
  bool granted;
  {
    std::lock_guard lock(mutex_);
    ++accessRequests_;
    granted = granted_;
  }
  // The lock is released by now, so the callback may call back into the store; mutex_ is not
  // recursive and would deadlock.
  done(granted);
}

std::optional<std::string> FakeCalendarStore::save(const CalendarEvent& event) {
  std::lock_guard lock(mutex_);
  if (failSaves_) return std::nullopt;
  CalendarEvent saved = event;
  // Numbered from one, so the third saved event is "event-3". Events are never removed, which
  // keeps the identifiers unique; a failed save uses up no number.
  saved.identifier = "event-" + std::to_string(events_.size() + 1);
  events_.push_back(saved);
  return saved.identifier;
}

std::optional<CalendarEvent> FakeCalendarStore::event(const std::string& identifier) {
  std::lock_guard lock(mutex_);
  if (loseEvents_) return std::nullopt;
  for (const auto& saved : events_) {
    if (saved.identifier == identifier) return saved;
  }
  return std::nullopt;
}

}  // namespace qx::platform::testing
