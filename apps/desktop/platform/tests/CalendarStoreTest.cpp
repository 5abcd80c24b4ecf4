#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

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
constexpr int64_t kSummerNoon = 1751385600;  // 2025-07-01T16:00:00Z, 12:00 in New York (EDT)
constexpr int64_t kWinterNoon = 1736960400;  // 2025-01-15T17:00:00Z, 12:00 in New York (EST)

class Vdir : public ::testing::Test {
 protected:
  bool access(VdirCalendarStore& store) {
    bool granted = false;
    store.requestFullAccess([&](bool g) { granted = g; });
    return granted;
  }
  static CalendarEvent sample(int64_t start) {
    return CalendarEvent{"",    "Café Verde · Dinner, for two; \"window\"",  start, start + 3600,
                         kZone, "Zel provider confirmation: AB-12\nline two"};
  }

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
  std::filesystem::create_directories(temp_.file("shared"));
  ::chmod(temp_.file("shared").c_str(), 0777);
  std::filesystem::create_symlink(temp_.file("real"), temp_.file("link"));
  support::testing::writeFile(temp_.file("plain"), "");
  for (const char* name : {"link", "shared", "plain"}) {
    VdirCalendarStore store(temp_.file(name));
    EXPECT_FALSE(access(store)) << name;
    EXPECT_FALSE(store.save(sample(kSummerNoon))) << name;
  }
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

TEST_F(Vdir, RefusesWhatItCannotStore) {
  ASSERT_TRUE(access(store_));
  CalendarEvent inverted = sample(kSummerNoon);
  inverted.end = inverted.start - 1;
  CalendarEvent nul = sample(kSummerNoon);
  nul.title = std::string("Café\0Verde", 10);
  std::vector<CalendarEvent> cases = {inverted, nul};
  for (const char* zone :
       {"Mars/Olympus", "../../../etc/passwd", "/etc/localtime", "", ".hidden"}) {
    CalendarEvent event = sample(kSummerNoon);
    event.timeZone = zone;
    cases.push_back(event);
  }
  for (const auto& event : cases) EXPECT_FALSE(store_.save(event)) << event.timeZone;
  EXPECT_TRUE(namesIn(folder_).empty());
}

TEST_F(Vdir, FindsOnlyItsOwnEventFiles) {
  ASSERT_TRUE(access(store_));
  const auto id = store_.save(sample(kSummerNoon));
  ASSERT_TRUE(id);
  const std::string linked = support::upperUuid();
  std::filesystem::create_symlink(folder_ + "/" + *id + ".ics", folder_ + "/" + linked + ".ics");
  std::string lower = *id;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const std::string& other :
       {support::upperUuid(), linked, lower, "../default/" + *id, std::string()}) {
    EXPECT_FALSE(store_.event(other)) << other;
  }
  EXPECT_TRUE(store_.event(*id));
}

}  // namespace
}  // namespace qx::platform
