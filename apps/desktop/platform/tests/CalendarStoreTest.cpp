/*
 * Exercises a calendar store that keeps each event as one .ics file in a folder. Access has to be
 * requested before saving; save then returns an identifier that is both the file's name and the
 * key for event(). The tests look at the files directly as well as reading events back, so they
 * fix the format other calendar programs see, the file modes and what the folder holds after a
 * save or a refusal.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "platform/linux/VdirCalendarStore.hpp"
#include "support/Uuid.hpp"
#include "support/testing/TempDir.hpp"

namespace qx::platform {
namespace {

using support::testing::modeOf;
using support::testing::namesIn;
using support::testing::readFile;

constexpr char kZone[] = "America/New_York";
// The pair lies on both sides of daylight time: 16:00 less 4 hours and 17:00 less 5 both read
// 12:00, so a store using one fixed offset would fail one of them.
constexpr int64_t kSummerNoon = 1751385600;  // 2025-07-01T16:00:00Z, 12:00 in New York (EDT)
constexpr int64_t kWinterNoon = 1736960400;  // 2025-01-15T17:00:00Z, 12:00 in New York (EST)

class Vdir : public ::testing::Test {
 protected:
  // The callback has to run before requestFullAccess returns, since it writes to a local by
  // reference. If it never runs, the answer is false.
  bool access(VdirCalendarStore& store) {
    bool granted = false;
    store.requestFullAccess([&](bool g) { granted = g; });
    return granted;
  }
  // An hour-long event whose text has a comma, a semicolon, quotes, a line break and non-ASCII
  // letters. iCalendar gives several of these a meaning of their own, so they survive a round trip
  // only if escaped and unescaped alike.
  static CalendarEvent sample(int64_t start) {
    return CalendarEvent{"",    "Café Verde · Dinner, for two; \"window\"",  start, start + 3600,
                         kZone, "Zel provider confirmation: AB-12\nline two"};
  }

  // Members are initialised in this order and each needs the one before it. The folder does not
  // exist yet when the store is built; requesting access creates it.
  support::testing::TempDir temp_{"qx-vdir"};
  const std::string folder_ = temp_.file("data/calendars/default");
  VdirCalendarStore store_{folder_};
};

TEST_F(Vdir, AccessMakesAPrivateFolder) {
  EXPECT_TRUE(access(store_));
  EXPECT_EQ(modeOf(folder_), 0700u);
  EXPECT_EQ(modeOf(temp_.file("data/calendars")), 0700u);
  EXPECT_TRUE(access(store_));  // and uses it again
}

TEST_F(Vdir, AccessIsRefusedForAFolderOthersCouldChange) {
  std::filesystem::create_directories(temp_.file("real"));
  // The mode is set with chmod afterwards because directories are created with a mode cut down by
  // the umask, which would normally remove the write bits this case needs.
  std::filesystem::create_directories(temp_.file("shared"));
  ::chmod(temp_.file("shared").c_str(), 0777);
  std::filesystem::create_symlink(temp_.file("real"), temp_.file("link"));
  support::testing::writeFile(temp_.file("plain"), "");
  for (const char* name : {"link", "shared", "plain"}) {
    VdirCalendarStore store(temp_.file(name));
    EXPECT_FALSE(access(store)) << name;
    // A refusal has to hold for saving too, even when the caller ignores the answer.
    EXPECT_FALSE(store.save(sample(kSummerNoon))) << name;
  }
  // Nothing was written through the link into the directory it points to.
  EXPECT_TRUE(namesIn(temp_.file("real")).empty());
}

TEST_F(Vdir, SavedEventsReadBackInTheirZone) {
  ASSERT_TRUE(access(store_));
  struct Case {
    int64_t start;
    const char* localStart;
    const char* localEnd;
  };
  const Case cases[] = {{kSummerNoon, "20250701T120000", "20250701T130000"},
                        {kWinterNoon, "20250115T120000", "20250115T130000"}};
  for (const auto& c : cases) {
    const CalendarEvent event = sample(c.start);
    const auto id = store_.save(event);
    ASSERT_TRUE(id);
    EXPECT_TRUE(support::isUpperUuid(*id));
    const std::string file = folder_ + "/" + *id + ".ics";
    EXPECT_EQ(modeOf(file), 0600u);

    const std::string text = readFile(file);
    // Matching up to the \r\n pins the whole value and the line ending that iCalendar requires.
    EXPECT_NE(text.find(std::string("DTSTART;TZID=") + kZone + ":" + c.localStart + "\r\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(std::string("DTEND;TZID=") + kZone + ":" + c.localEnd + "\r\n"),
              std::string::npos);
    EXPECT_NE(text.find(std::string("BEGIN:VTIMEZONE\r\nTZID:") + kZone + "\r\n"),
              std::string::npos);
    EXPECT_NE(text.find("UID:" + *id + "\r\n"), std::string::npos);

    const auto back = store_.event(*id);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->identifier, *id);
    EXPECT_EQ(back->title, event.title);
    EXPECT_EQ(back->notes, event.notes);
    EXPECT_EQ(back->start, event.start);
    EXPECT_EQ(back->end, event.end);
    EXPECT_EQ(back->timeZone, kZone);
  }
  EXPECT_EQ(namesIn(folder_).size(), 2u);  // one file per event, nothing left beside them
}

// Around a change of offset a wall-clock time can name two instants; every
// reader must get the instant that was saved.
TEST_F(Vdir, TimesThatAWallClockShowsTwiceAreWrittenInUtc) {
  ASSERT_TRUE(access(store_));
  constexpr int64_t kFallBack = 1762063200;    // 2025-11-02T06:00:00Z: 02:00 EDT becomes 01:00 EST
  constexpr int64_t kSpringAhead = 1741503600;  // 2025-03-09T07:00:00Z: 02:00 EST becomes 03:00 EDT
  struct Case {
    const char* what;
    int64_t start;
    int64_t end;
    const char* dtstart;
    const char* dtend;
  };
  // Each end is judged on its own. In the first case 05:30Z and 06:30Z both read 01:30 in New
  // York, so local times would make the event zero seconds long. The third case touches the limits
  // of the repeated hour: 00:59:59 and 02:00 each occur once and stay local. In the last, 01:30 to
  // 03:30 is one real hour, because 02:00 to 03:00 was skipped.
  const Case cases[] = {
      {"first 01:30 of the repeated hour, an hour long", kFallBack - 1800, kFallBack + 1800,
       "DTSTART:20251102T053000Z", "DTEND:20251102T063000Z"},
      {"ending in the repeated hour", kFallBack - 3 * 3600, kFallBack + 1800,
       "DTSTART;TZID=America/New_York:20251101T230000", "DTEND:20251102T063000Z"},
      {"just before and after it", kFallBack - 3600 - 1, kFallBack + 3600,
       "DTSTART;TZID=America/New_York:20251102T005959",
       "DTEND;TZID=America/New_York:20251102T020000"},
      {"around the skipped hour", kSpringAhead - 1800, kSpringAhead + 1800,
       "DTSTART;TZID=America/New_York:20250309T013000",
       "DTEND;TZID=America/New_York:20250309T033000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CalendarEvent event = sample(c.start);
    event.end = c.end;
    const auto id = store_.save(event);
    ASSERT_TRUE(id);
    const std::string text = readFile(folder_ + "/" + *id + ".ics");
    EXPECT_NE(text.find(std::string(c.dtstart) + "\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find(std::string(c.dtend) + "\r\n"), std::string::npos) << text;
    const auto back = store_.event(*id);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->start, c.start);
    EXPECT_EQ(back->end, c.end);
    // The first case writes both times in UTC, without a TZID, yet the zone must still come back,
    // so it cannot be taken from those two lines alone.
    EXPECT_EQ(back->timeZone, kZone);
  }
}

TEST_F(Vdir, SaveSweepsWhatAKilledSaveLeftBehind) {
  ASSERT_TRUE(access(store_));
  const std::string older = ".0011223344556677.tmp";  // the form earlier versions wrote
  const std::string newer = "." + support::upperUuid() + ".ics.8899aabbccddeeff.tmp";
  support::testing::writeFile(folder_ + "/" + older, "BEGIN:VCALENDAR");
  support::testing::writeFile(folder_ + "/" + newer, "BEGIN:VCALENDAR");
  // Another program's event has the same cut-off content as the leftovers but must stay, so the
  // sweep has to go by name.
  support::testing::writeFile(folder_ + "/khal-event.ics", "BEGIN:VCALENDAR");
  const auto id = store_.save(sample(kSummerNoon));
  ASSERT_TRUE(id);
  std::vector<std::string> expected = {*id + ".ics", "khal-event.ics"};
  // The comparison depends on order, so the expected names are sorted.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(namesIn(folder_), expected);
}

TEST_F(Vdir, RefusesWhatItCannotStore) {
  ASSERT_TRUE(access(store_));
  CalendarEvent inverted = sample(kSummerNoon);
  inverted.end = inverted.start - 1;
  CalendarEvent nul = sample(kSummerNoon);
  // The explicit length carries the string past the NUL, where a plain C string would end.
  nul.title = std::string("Café\0Verde", 10);
  CalendarEvent escape = sample(kSummerNoon);
  escape.title = "Caf\x1b[2J\x1b[H";
  CalendarEvent del = sample(kSummerNoon);
  // DEL lies above the printable characters, so a check for bytes below 0x20 alone would let it
  // through.
  del.notes = "AB-12\x7f";
  std::vector<CalendarEvent> cases = {inverted, nul, escape, del};
  // An unknown zone, then names that would act as paths, an empty name and a hidden one.
  // /etc/localtime is normally a real zone file, so being readable is not enough to be accepted.
  for (const char* zone :
       {"Mars/Olympus", "../../../etc/passwd", "/etc/localtime", "", ".hidden"}) {
    CalendarEvent event = sample(kSummerNoon);
    event.timeZone = zone;
    cases.push_back(event);
  }
  for (const auto& event : cases) EXPECT_FALSE(store_.save(event)) << event.timeZone;
  // A refused save leaves no event and no temporary file.
  EXPECT_TRUE(namesIn(folder_).empty());
}

TEST_F(Vdir, FindsOnlyItsOwnEventFiles) {
  ASSERT_TRUE(access(store_));
  const auto id = store_.save(sample(kSummerNoon));
  ASSERT_TRUE(id);
  const std::string linked = support::upperUuid();
  // The link has a well-formed name and leads to a valid event, so only its being a link can rule
  // it out.
  std::filesystem::create_symlink(folder_ + "/" + *id + ".ics", folder_ + "/" + linked + ".ics");
  std::string lower = *id;
  // The cast matters because tolower is undefined for negative char values.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // "../default/" plus the identifier would lead back to the real file, since the folder is itself
  // called default; the identifier must be refused by its form, before it is used as a path.
  for (const std::string& other :
       {support::upperUuid(), linked, lower, "../default/" + *id, std::string()}) {
    EXPECT_FALSE(store_.event(other)) << other;
  }
  EXPECT_TRUE(store_.event(*id));
}

}  // namespace
}  // namespace qx::platform
