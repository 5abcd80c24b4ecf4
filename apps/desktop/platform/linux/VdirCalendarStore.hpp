#pragma once

#include <cstddef>
#include <string>

#include "platform/CalendarStore.hpp"

namespace qx::platform {

// The Linux calendar: a vdir folder (the layout khal and vdirsyncer read),
// one iCalendar file per event named after its UID, written and read back
// with libical. A time is written as the wall-clock time of the event's
// zone with TZID exactly the zone's name (and that zone's VTIMEZONE beside
// it) when that wall-clock time names this instant alone, and in UTC when
// it repeats (the hour a change of offset shows twice), where readers would
// disagree; both forms are read back.
//
// Access is granted when the folder can be used: it is created (0700, with
// its missing parents) when absent, and must be a directory, not a link,
// owned by the user and writable by nobody else (support::PrivateFolder).
// Event files are 0600, written whole beside their final name and linked
// into place, so a reader never sees half an event and no event replaces
// another; temporaries that a killed write left are swept. Keeps nothing
// but the folder's path.
class VdirCalendarStore : public CalendarStore {
 public:
  // Event files larger than this are not read back.
  static constexpr size_t kMaxEventBytes = 1 << 20;

  explicit VdirCalendarStore(std::string directory) : directory_(std::move(directory)) {}

  // $XDG_DATA_HOME (when set and absolute) or ~/.local/share, then
  // "calendars/default". Throws std::runtime_error without a home directory.
  static std::string defaultDirectory();

  void requestFullAccess(std::function<void(bool granted)> done) override;
  // Refuses an unknown time zone, an end before the start, and text that
  // iCalendar cannot carry (control characters other than tab and line feed).
  std::optional<std::string> save(const CalendarEvent& event) override;
  std::optional<CalendarEvent> event(const std::string& identifier) override;

  const std::string& directory() const { return directory_; }

 private:
  std::string directory_;
};

}  // namespace qx::platform
