#include "platform/linux/VdirCalendarStore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libical/ical.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "platform/Home.hpp"
#include "qx/BuildConfig.hpp"
#include "support/Crypto.hpp"
#include "support/Files.hpp"
#include "support/Uuid.hpp"

namespace qx::platform {

namespace {

using support::UniqueFd;

constexpr std::string_view kCalendarFolder = "calendars/default";
constexpr std::string_view kEventSuffix = ".ics";
constexpr mode_t kDirectoryMode = 0700;
constexpr mode_t kEventMode = 0600;
constexpr char kVersion[] = "2.0";

struct ComponentFree {
  void operator()(icalcomponent* component) const { icalcomponent_free(component); }
};
using Component = std::unique_ptr<icalcomponent, ComponentFree>;

// Opens the calendar folder without following a link and checks it on the
// descriptor; creates it first when asked.
UniqueFd openFolder(const std::string& path, bool create) {
  try {
    if (create) support::createDirectories(path, kDirectoryMode);
  } catch (const std::system_error&) {
    return {};
  }
  UniqueFd folder = support::openNoFollow(path, O_RDONLY | O_DIRECTORY);
  struct stat info {};
  if (!folder || ::fstat(folder.get(), &info) != 0 || !S_ISDIR(info.st_mode) ||
      info.st_uid != ::geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return {};
  }
  return folder;
}

UniqueFd openAt(int folder, const std::string& name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(folder, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return UniqueFd(fd);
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

// The wall-clock time in `zone` of the instant `seconds`, without a zone of
// its own: the TZID parameter names the zone.
icaltimetype wallTime(int64_t seconds, icaltimezone* zone) {
  icaltimezone* utc = icaltimezone_get_utc_timezone();
  icaltimetype time = icaltime_from_timet_with_zone(static_cast<time_t>(seconds), 0, utc);
  icaltimezone_convert_time(&time, utc, zone);
  time.zone = nullptr;
  return time;
}

icalproperty* zonedTime(icalproperty* property, const std::string& zoneName) {
  icalproperty_add_parameter(property, icalparameter_new_tzid(zoneName.c_str()));
  return property;
}

bool hasNul(const std::string& text) { return text.find('\0') != std::string::npos; }

std::optional<std::string> render(const CalendarEvent& event, const std::string& uid) {
  icaltimezone* zone = zoneNamed(event.timeZone);
  if (zone == nullptr || event.end < event.start || hasNul(event.title) || hasNul(event.notes)) {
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
      vevent, zonedTime(icalproperty_new_dtstart(wallTime(event.start, zone)), event.timeZone));
  icalcomponent_add_property(
      vevent, zonedTime(icalproperty_new_dtend(wallTime(event.end, zone)), event.timeZone));
  icalcomponent_add_property(vevent, icalproperty_new_summary(event.title.c_str()));
  icalcomponent_add_property(vevent, icalproperty_new_description(event.notes.c_str()));
  icalcomponent_add_component(calendar.get(), vevent);

  const char* text = icalcomponent_as_ical_string(calendar.get());
  if (text == nullptr) return std::nullopt;
  return std::string(text);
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
    icalproperty* startProperty = icalcomponent_get_first_property(vevent, ICAL_DTSTART_PROPERTY);
    icalparameter* zone = startProperty == nullptr ? nullptr
                                                   : icalproperty_get_first_parameter(
                                                         startProperty, ICAL_TZID_PARAMETER);
    if (icaltime_is_null_time(start) || icaltime_is_null_time(end) || start.zone == nullptr ||
        end.zone == nullptr || zone == nullptr) {
      return std::nullopt;
    }
    CalendarEvent event;
    event.identifier = found;
    event.start = icaltime_as_timet_with_zone(start, start.zone);
    event.end = icaltime_as_timet_with_zone(end, end.zone);
    event.timeZone = icalparameter_get_tzid(zone);
    const char* summary = icalcomponent_get_summary(vevent);
    const char* description = icalcomponent_get_description(vevent);
    event.title = summary != nullptr ? summary : "";
    event.notes = description != nullptr ? description : "";
    return event;
  }
  return std::nullopt;
}

// Writes `data` to a new hidden file in the folder and links it to `name`,
// which must not exist yet.
bool writeNew(int folder, const std::string& name, const std::string& data) {
  const std::string temporary = "." + support::hexLower(support::randomBytes(8).data(), 8) + ".tmp";
  UniqueFd file = openAt(folder, temporary, O_WRONLY | O_CREAT | O_EXCL, kEventMode);
  if (!file) return false;
  bool linked = false;
  try {
    // The umask may have narrowed the mode; set exactly what is meant.
    if (::fchmod(file.get(), kEventMode) == 0) {
      support::writeAll(file.get(), data);
      linked = ::fsync(file.get()) == 0 &&
               ::linkat(folder, temporary.c_str(), folder, name.c_str(), 0) == 0;
    }
  } catch (const std::system_error&) {
  }
  file.reset();
  ::unlinkat(folder, temporary.c_str(), 0);
  if (!linked) return false;
  if (::fsync(folder) == 0) return true;
  ::unlinkat(folder, name.c_str(), 0);
  return false;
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
  done(static_cast<bool>(openFolder(directory_, true)));
}

std::optional<std::string> VdirCalendarStore::save(const CalendarEvent& event) {
  try {
    UniqueFd folder = openFolder(directory_, false);
    if (!folder) return std::nullopt;
    const std::string uid = support::upperUuid();
    const auto text = render(event, uid);
    if (!text || !writeNew(folder.get(), uid + std::string(kEventSuffix), *text)) {
      return std::nullopt;
    }
    return uid;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<CalendarEvent> VdirCalendarStore::event(const std::string& identifier) {
  // Identifiers are ours; anything else could name a path.
  if (!support::isUpperUuid(identifier)) return std::nullopt;
  try {
    UniqueFd folder = openFolder(directory_, false);
    if (!folder) return std::nullopt;
    // Non-blocking so that a planted FIFO cannot hang the open.
    UniqueFd file =
        openAt(folder.get(), identifier + std::string(kEventSuffix), O_RDONLY | O_NONBLOCK);
    struct stat info {};
    if (!file || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_uid != ::geteuid()) {
      return std::nullopt;
    }
    bool truncated = false;
    const std::string text = support::readAll(file.get(), kMaxEventBytes, truncated);
    if (truncated) return std::nullopt;
    return parse(text, identifier);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace qx::platform
