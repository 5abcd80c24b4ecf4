/*
 * Turns a booking request into a calendar event once the owner has approved it. Names and the
 * confirmation number are first cleaned of hidden control characters, and the cleaned text goes
 * both into the alert and into the event. Times are parsed by hand into seconds since 1970, in one
 * strict form. After the checks come the alert, the request for calendar access, the save and a
 * read back, in that order, and a failed step throws Failure, so the later ones do not run.
 */
#include "booking-approval/Approval.hpp"
#include "booking-approval/Protocol.hpp"
#include "support/Text.hpp"

namespace zel::approval {

namespace p = protocol;

namespace {

// `count` decimal digits at `at`, or -1.
int digitsAt(std::string_view text, size_t at, size_t count) {
  int value = 0;
  for (size_t i = at; i < at + count; ++i) {
    // The end of the text counts as a missing digit, so callers may pass positions beyond it. -1
    // keeps a failure apart from a valid "00".
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

bool isLeapYear(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int daysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must already be within 1 to 12, because it indexes the table.
  return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the date of the proleptic Gregorian calendar.
int64_t daysFromCivil(int64_t year, int64_t month, int64_t day) {
  // Years are counted from March, which puts the leap day at the end: January and February belong
  // to the year before.
  year -= month <= 2;
  // Division truncates towards zero, so negative years are shifted first: January of year 0
  // becomes year -1, which must fall in era -1 and not 0.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yearOfEra = year - era * 400;
  const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // For 1970-01-01 the year becomes 1969, with era 4, year of era 369 and day of year 306. That
  // gives 4 * 146097 + 135080 = 719468, and so day 0.
  return era * 146097 + dayOfEra - 719468;
}

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    // U+FFFD takes this branch and becomes the bytes EF BF BD.
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Characters that act instead of showing: C0 controls but tab and line
// feed, DEL, C1 controls, and the bidirectional embeddings, overrides and
// isolates that reorder what follows them.
bool isHiddenControl(char32_t c) {
  return (c < 0x20 && c != '\t' && c != '\n') || (c >= 0x7F && c <= 0x9F) ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string calendarText(std::string_view text) {
  static constexpr char32_t kReplacement = 0xFFFD;
  std::string out;
  out.reserve(text.size());
  for (size_t offset = 0; offset < text.size();) {
    const size_t start = offset;
    // decodeAt moves `offset` past the character, which is what advances the loop. The bytes from
    // `start` up to there are its source form, copied unchanged when it may stay.
    const char32_t c = qx::support::text::decodeAt(text, offset);
    if (isHiddenControl(c)) {
      appendUtf8(out, kReplacement);
    } else {
      out.append(text.substr(start, offset - start));
    }
  }
  return out;
}

std::optional<int64_t> parseInternetDateTime(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS, then Z or ±HH:MM.
  static constexpr std::string_view kShape = "0000-00-00T00:00:00";
  if (text.size() < kShape.size()) return std::nullopt;
  for (size_t i = 0; i < kShape.size(); ++i) {
    // Only the separators are compared here; a 0 in the shape marks a place that digitsAt checks
    // later.
    if (kShape[i] != '0' && text[i] != kShape[i]) return std::nullopt;
  }
  const int year = digitsAt(text, 0, 4);
  const int month = digitsAt(text, 5, 2);
  const int day = digitsAt(text, 8, 2);
  const int hour = digitsAt(text, 11, 2);
  const int minute = digitsAt(text, 14, 2);
  const int second = digitsAt(text, 17, 2);
  // The order matters: daysInMonth is reached only with a month in range. A leap second, written
  // as 60, is refused.
  if (year < 0 || month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) ||
      hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) {
    return std::nullopt;
  }
  // Everything after the seconds must be the zone, so a fraction such as ".5Z" is refused.
  const std::string_view zone = text.substr(kShape.size());
  int64_t offset = 0;
  if (zone != "Z") {
    const int offsetHours = digitsAt(zone, 1, 2);
    const int offsetMinutes = digitsAt(zone, 4, 2);
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' ||
        offsetHours < 0 || offsetHours > 23 || offsetMinutes < 0 || offsetMinutes > 59) {
      return std::nullopt;
    }
    // The offset is local time minus UTC, hence subtracted below: 19:00:00-04:00 has offset -14400
    // and becomes 23:00:00 UTC.
    offset = (zone[0] == '-' ? -1 : 1) * (offsetHours * 3600 + offsetMinutes * 60);
  }
  return daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
}

Json calendar(const Json& input, Services& services) {
  // The owner sees exactly what the calendar will hold, and every check is
  // made before the owner is asked.
  const std::string merchant = calendarText(stringMember(input, p::kMerchant));
  const std::string item = calendarText(stringMember(input, p::kItem));
  const std::string& startText = stringMember(input, p::kStart);
  const auto start = parseInternetDateTime(startText);
  // The alert shows the start as it was given. Parsing admits nothing but digits and fixed
  // separators, so it needs no cleaning.
  if (!start) throw Failure();
  const std::string confirmation = calendarText(stringMember(input, p::kConfirmationNumber));
  if (characterCount(confirmation) > p::kConfirmationMax) throw Failure();
  // An end that cannot be read leaves the default hour.
  int64_t end = *start + p::kDefaultEventSeconds;
  // A missing end or one that is not a string is treated like an unreadable one.
  if (const auto given = input.find(p::kEnd); given != input.end() && given->is_string()) {
    if (const auto parsed = parseInternetDateTime(given->get_ref<const std::string&>()))
      end = *parsed;
  }
  // An end equal to the start passes; only an earlier one is refused.
  if (end < *start) throw Failure();

  const std::string body = merchant + "\n" + item + "\n" + startText + " " +
                           std::string(p::kTimeZone) + "\n" + std::string(p::kConfirmationLabel) +
                           confirmation;
  if (!alert(services.surfaces, p::kCalendarTitle, body, p::kCalendarApprove)) throw Failure();

  // Access is requested only after the owner's approval. The reply may arrive on another thread,
  // and this one waits for it.
  const bool granted = waitForReply([&](std::function<void(bool)> reply) {
    services.calendar.requestFullAccess(std::move(reply));
  });
  if (!granted) throw Failure();

  qx::platform::CalendarEvent event;
  event.title = merchant + std::string(p::kEventTitleSeparator) + item;
  event.start = *start;
  event.end = end;
  event.timeZone = p::kTimeZone;
  event.notes = std::string(p::kEventNotesPrefix) + confirmation;
  const auto identifier = services.calendar.save(event);
  if (!identifier) throw Failure();
  // Only an event that reads back counts as stored.
  if (!services.calendar.event(*identifier)) throw Failure();
  return Json{{p::kEventId, *identifier}, {p::kOk, true}};
}

}  // namespace zel::approval
