#pragma once

// Stands for the owner's calendar (EventKit): asking for full access to
// events, saving one new event in the default calendar, and reading an event
// back by its identifier.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace qx::platform {

struct CalendarEvent {
  std::string identifier;  // given by the store when the event is saved
  std::string title;
  int64_t start = 0;     // seconds since 1970-01-01 UTC
  int64_t end = 0;       // seconds since 1970-01-01 UTC; not before start
  std::string timeZone;  // IANA name the times are shown in, e.g. "America/New_York"
  std::string notes;
};

class CalendarStore {
 public:
  virtual ~CalendarStore() = default;

  // Asks for full access to events; `done(granted)` may come on any thread.
  virtual void requestFullAccess(std::function<void(bool granted)> done) = 0;

  // Saves `event` (its identifier is ignored) as a new event of the default
  // calendar, for this event only. Returns the new event's identifier;
  // nothing when it was not saved, in which case nothing was stored.
  virtual std::optional<std::string> save(const CalendarEvent& event) = 0;

  // The event stored under `identifier`, read back from the store; nothing
  // when there is none or it cannot be read.
  virtual std::optional<CalendarEvent> event(const std::string& identifier) = 0;
};

}  // namespace qx::platform
