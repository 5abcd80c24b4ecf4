#include "platform/linux/VdirCalendarStore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libical/ical.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <set>

#include "platform/Home.hpp"
#include "qx/BuildConfig.hpp"
#include "support/Crypto.hpp"
#include "support/Files.hpp"
#include "support/Uuid.hpp"

namespace qx::platform {

namespace {

using support::PrivateFolder;
using support::UniqueFd;

constexpr std::string_view kCalendarFolder = "calendars/default";
constexpr std::string_view kEventSuffix = ".ics";
constexpr mode_t kEventMode = 0600;
constexpr char kVersion[] = "2.0";
constexpr char kUtc[] = "UTC";

struct ComponentFree {
  void operator()(icalcomponent* component) const { icalcomponent_free(component); }
};
using Component = std::unique_ptr<icalcomponent, ComponentFree>;

// The calendar folder, opened and checked; created first when asked.
std::optional<PrivateFolder> openFolder(const std::string& path, bool create) {
  try {
    return PrivateFolder::open(path, PrivateFolder::Others::kReadOnly, create);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

// Zone names reach the zoneinfo folder as a path: only IANA-shaped names,
// "Area/Place" parts of letters, digits, "_", "+" and "-", none empty or a dot name.
bool isZoneName(std::string_view name) {
  if (name.empty()) return false;
  size_t partStart = 0;
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '/') {
      if (i == partStart) return false;
      partStart = i + 1;
      continue;
    }
    const char c = name[i];
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                         (c >= '0' && c <= '9') || c == '_' || c == '+' || c == '-';
    if (!allowed || (i == partStart && !((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')))) {
      return false;
    }
  }
  return true;
}

icaltimezone* zoneNamed(const std::string& name) {
  if (!isZoneName(name)) return nullptr;
  return icaltimezone_get_builtin_timezone(name.c_str());
}

// Seconds east of UTC in `zone` at the instant `seconds`.
int offsetAt(icaltimezone* zone, int64_t seconds) {
  icaltimetype utc =
      icaltime_from_timet_with_zone(static_cast<time_t>(seconds), 0, icaltimezone_get_utc_timezone());
  int daylight = 0;
  return icaltimezone_get_utc_offset_of_utc_time(zone, &utc, &daylight);
}

// Whether the wall-clock time that `zone` shows at the instant `seconds` is
// shown at no other instant. Around a change of offset a wall time repeats
// (readers disagree about which one it means) and the zone's other offsets
// there name the other candidates; changes are far more than a day and a
// half apart, so sampling that far on each side finds them.
bool hasOneInstant(icaltimezone* zone, int64_t seconds) {
  constexpr int64_t kAround = 36 * 3600;
  constexpr int64_t kStep = 3600;
  const int offset = offsetAt(zone, seconds);
  const int64_t wall = seconds + offset;
  std::set<int> offsets;
  for (int64_t delta = -kAround; delta <= kAround; delta += kStep) {
    offsets.insert(offsetAt(zone, seconds + delta));
  }
  for (const int other : offsets) {
    if (other != offset && offsetAt(zone, wall - other) == other) return false;
  }
  return true;
}

// DTSTART or DTEND for the instant `seconds`: the wall-clock time in `zone`
// with TZID when that names this instant alone, else the UTC form, which
// every reader takes for the same instant.
icalproperty* instantProperty(icalproperty* (*make)(icaltimetype), int64_t seconds,
                              icaltimezone* zone, const std::string& zoneName) {
  icaltimezone* utc = icaltimezone_get_utc_timezone();
  if (!hasOneInstant(zone, seconds)) {
    return make(icaltime_from_timet_with_zone(static_cast<time_t>(seconds), 0, utc));
  }
  icaltimetype wall = icaltime_from_timet_with_zone(
      static_cast<time_t>(seconds + offsetAt(zone, seconds)), 0, utc);
  wall.zone = nullptr;
  icalproperty* property = make(wall);
  icalproperty_add_parameter(property, icalparameter_new_tzid(zoneName.c_str()));
  return property;
}

// What iCalendar text cannot carry (RFC 5545 CONTROL); a line feed is
// written escaped.
bool hasControl(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t' && byte != '\n') || byte == 0x7F;
  });
}

std::optional<std::string> render(const CalendarEvent& event, const std::string& uid) {
  icaltimezone* zone = zoneNamed(event.timeZone);
  if (zone == nullptr || event.end < event.start || hasControl(event.title) ||
      hasControl(event.notes)) {
    return std::nullopt;
  }
  const std::string productId =
      "-//" + std::string(build::kVendorIdentifierPrefix) + "//calendar//EN";
  Component calendar(icalcomponent_vanew(ICAL_VCALENDAR_COMPONENT,
                                         icalproperty_new_version(kVersion),
                                         icalproperty_new_prodid(productId.c_str()), nullptr));

  // libical names zones it loads from the system with a prefix of its own;
  // readers look the TZID up by the zone's plain name.
  icalcomponent* timezone = icalcomponent_new_clone(icaltimezone_get_component(zone));
  icalproperty* tzid = icalcomponent_get_first_property(timezone, ICAL_TZID_PROPERTY);
  if (tzid == nullptr) {
    icalcomponent_free(timezone);
    return std::nullopt;
  }
  icalproperty_set_tzid(tzid, event.timeZone.c_str());
  icalcomponent_add_component(calendar.get(), timezone);

  icalcomponent* vevent = icalcomponent_new(ICAL_VEVENT_COMPONENT);
  icalcomponent_add_property(vevent, icalproperty_new_uid(uid.c_str()));
  icalcomponent_add_property(vevent, icalproperty_new_dtstamp(icaltime_from_timet_with_zone(
                                         std::time(nullptr), 0, icaltimezone_get_utc_timezone())));
  icalcomponent_add_property(
      vevent, instantProperty(icalproperty_new_dtstart, event.start, zone, event.timeZone));
  icalcomponent_add_property(
      vevent, instantProperty(icalproperty_new_dtend, event.end, zone, event.timeZone));
  icalcomponent_add_property(vevent, icalproperty_new_summary(event.title.c_str()));
  icalcomponent_add_property(vevent, icalproperty_new_description(event.notes.c_str()));
  icalcomponent_add_component(calendar.get(), vevent);

  const char* text = icalcomponent_as_ical_string(calendar.get());
  if (text == nullptr) return std::nullopt;
  return std::string(text);
}

// The TZID parameter of the event's property `kind`, when it has one.
std::optional<std::string> zoneOf(icalcomponent* vevent, icalproperty_kind kind) {
  icalproperty* property = icalcomponent_get_first_property(vevent, kind);
  icalparameter* zone =
      property == nullptr ? nullptr : icalproperty_get_first_parameter(property, ICAL_TZID_PARAMETER);
  if (zone == nullptr || icalparameter_get_tzid(zone) == nullptr) return std::nullopt;
  return std::string(icalparameter_get_tzid(zone));
}

std::optional<CalendarEvent> parse(const std::string& text, const std::string& uid) {
  Component calendar(icalparser_parse_string(text.c_str()));
  if (!calendar || icalcomponent_isa(calendar.get()) != ICAL_VCALENDAR_COMPONENT) {
    return std::nullopt;
  }
  for (icalcomponent* vevent =
           icalcomponent_get_first_component(calendar.get(), ICAL_VEVENT_COMPONENT);
       vevent != nullptr;
       vevent = icalcomponent_get_next_component(calendar.get(), ICAL_VEVENT_COMPONENT)) {
    const char* found = icalcomponent_get_uid(vevent);
    if (found == nullptr || uid != found) continue;
    const icaltimetype start = icalcomponent_get_dtstart(vevent);
    const icaltimetype end = icalcomponent_get_dtend(vevent);
    if (icaltime_is_null_time(start) || icaltime_is_null_time(end) || start.zone == nullptr ||
        end.zone == nullptr) {
      return std::nullopt;
    }
    CalendarEvent event;
    event.identifier = found;
    event.start = icaltime_as_timet_with_zone(start, start.zone);
    event.end = icaltime_as_timet_with_zone(end, end.zone);
    // The zone the event is shown in: its times' TZID, else (both written
    // in UTC) the zone the calendar carries for it.
    event.timeZone = zoneOf(vevent, ICAL_DTSTART_PROPERTY)
                         .value_or(zoneOf(vevent, ICAL_DTEND_PROPERTY).value_or(""));
    if (event.timeZone.empty()) {
      icalcomponent* timezone =
          icalcomponent_get_first_component(calendar.get(), ICAL_VTIMEZONE_COMPONENT);
      icalproperty* tzid = timezone == nullptr
                               ? nullptr
                               : icalcomponent_get_first_property(timezone, ICAL_TZID_PROPERTY);
      event.timeZone = tzid != nullptr ? icalproperty_get_tzid(tzid) : kUtc;
    }
    const char* summary = icalcomponent_get_summary(vevent);
    const char* description = icalcomponent_get_description(vevent);
    event.title = summary != nullptr ? summary : "";
    event.notes = description != nullptr ? description : "";
    return event;
  }
  return std::nullopt;
}

}  // namespace

std::string VdirCalendarStore::defaultDirectory() {
  std::string base;
  if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && data[0] == '/') {
    base = data;
  } else {
    base = support::joinPath(homeDirectory(), ".local/share");
  }
  return support::joinPath(base, kCalendarFolder);
}

void VdirCalendarStore::requestFullAccess(std::function<void(bool granted)> done) {
  done(openFolder(directory_, true).has_value());
}

std::optional<std::string> VdirCalendarStore::save(const CalendarEvent& event) {
  try {
    std::optional<PrivateFolder> folder = openFolder(directory_, false);
    if (!folder) return std::nullopt;
    const std::string uid = support::upperUuid();
    const auto text = render(event, uid);
    if (!text) return std::nullopt;
    const std::string name = uid + std::string(kEventSuffix);
    // A new event never replaces another.
    switch (folder->write(name, *text, kEventMode, PrivateFolder::Placement::kCreate)) {
      case PrivateFolder::Written::kWritten:
        return uid;
      case PrivateFolder::Written::kNotSynced:
        // Not saved for certain: nothing stays.
        ::unlinkat(folder->fd(), name.c_str(), 0);
        return std::nullopt;
      case PrivateFolder::Written::kExists:
        return std::nullopt;
    }
    return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<CalendarEvent> VdirCalendarStore::event(const std::string& identifier) {
  // Identifiers are ours; anything else could name a path.
  if (!support::isUpperUuid(identifier)) return std::nullopt;
  try {
    std::optional<PrivateFolder> folder = openFolder(directory_, false);
    if (!folder) return std::nullopt;
    UniqueFd file = folder->openFile(identifier + std::string(kEventSuffix));
    if (!file) return std::nullopt;
    bool truncated = false;
    const std::string text = support::readAll(file.get(), kMaxEventBytes, truncated);
    if (truncated) return std::nullopt;
    return parse(text, identifier);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace qx::platform
