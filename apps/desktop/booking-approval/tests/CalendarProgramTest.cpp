// "calendar" through the built program at a pseudo-terminal, answered as
// the owner would, with the event file read back by an independent reader.

#include "booking-approval/tests/InProcess.hpp"
#include "booking-approval/tests/ProgramHarness.hpp"

namespace zel::approval::testing {
namespace {

const std::string kReader =
    std::string(QX_SOURCE_DIR) + "/apps/desktop/booking-approval/tests/read_ics.py";

class CalendarProgram : public ProgramHarness {
 protected:
  static Json booking(const std::string& confirmation = "HV-123") {
    return Json{{p::kMerchant, "Hotel Verde"},
                {p::kItem, "Room 7"},
                {p::kStart, "2025-03-14T15:00:00-04:00"},
                {p::kConfirmationNumber, confirmation}};
  }

  TerminalRun add(const Json& input, const std::string& typed = std::string(p::kCalendarApprove)) {
    return runAtTerminal({"calendar"}, input.dump(), typed);
  }

  // The event identifier of a success answer.
  static std::string eventIdOf(const TerminalRun& run) {
    EXPECT_EQ(run.result.status, 0) << run.result.out << run.screen << " signal "
                                    << run.result.signal << " err " << run.result.err;
    EXPECT_EQ(run.result.err, "");
    const Json answer = qx::support::parseJson(run.result.out);
    EXPECT_EQ(answer.size(), 2u);
    EXPECT_EQ(answer[p::kOk], true);
    return answer[p::kEventId];
  }

  std::string eventFile(const std::string& id) const {
    return data_ + "/calendars/default/" + id + ".ics";
  }

  std::vector<std::string> eventFiles() const {
    const std::string folder = data_ + "/calendars/default";
    return qx::support::pathExists(folder) ? qx::support::testing::namesIn(folder)
                                           : std::vector<std::string>();
  }

  static void expectRefused(const TerminalRun& run) {
    EXPECT_EQ(run.result.status, 1);
    EXPECT_EQ(run.result.out, kRefusal);
    EXPECT_EQ(run.result.err, "");
  }
};

TEST_F(CalendarProgram, AddsAnHourLongEventThatAnotherReaderUnderstands) {
  const TerminalRun run = add(booking());
  // The owner saw the confirmation with the start as it was given.
  EXPECT_NE(run.screen.find(std::string(p::kCalendarTitle)), std::string::npos) << run.screen;
  EXPECT_NE(run.screen.find("Hotel Verde\nRoom 7\n2025-03-14T15:00:00-04:00 America/New_York\n"
                            "Confirmation: HV-123\n"),
            std::string::npos)
      << run.screen;
  const std::string id = eventIdOf(run);
  EXPECT_EQ(eventFiles(), std::vector<std::string>({id + ".ics"}));
  EXPECT_EQ(qx::support::testing::modeOf(eventFile(id)), 0600u);
  EXPECT_EQ(qx::support::testing::modeOf(data_ + "/calendars/default"), 0700u);

  qx::support::ProcessOptions reader;
  reader.path = "/usr/bin/python3";
  reader.args = {kReader, eventFile(id)};
  reader.timeLimit = std::chrono::seconds(60);
  const auto read = qx::support::runProcess(reader);
  ASSERT_EQ(read.status, 0) << read.err;
  const Json shown = qx::support::parseJson(read.out);
  EXPECT_EQ(shown["timezones"], Json::array({"America/New_York"}));
  ASSERT_EQ(shown["events"].size(), 1u);
  const Json& event = shown["events"][0];
  EXPECT_EQ(event["uid"], id);
  EXPECT_EQ(event["summary"], "Hotel Verde \xC2\xB7 Room 7");
  EXPECT_EQ(event["description"], "Zel provider confirmation: HV-123");
  EXPECT_EQ(event["tzid"], "America/New_York");
  EXPECT_EQ(event["start"], "2025-03-14T19:00:00+00:00");
  EXPECT_EQ(event["end"], "2025-03-14T20:00:00+00:00");
  EXPECT_EQ(event["localStart"], "2025-03-14T15:00:00-04:00");
}

TEST_F(CalendarProgram, TwoRunsMakeTwoEvents) {
  const std::string first = eventIdOf(add(booking()));
  const std::string second = eventIdOf(add(booking()));
  EXPECT_NE(first, second);
  EXPECT_EQ(eventFiles().size(), 2u);
}

TEST_F(CalendarProgram, ConfirmationNumbersUpTo99Characters) {
  const TerminalRun tooLong = add(booking(std::string(100, '9')));
  expectRefused(tooLong);
  EXPECT_EQ(tooLong.screen, "");  // refused before anything is shown
  eventIdOf(add(booking(std::string(99, '9'))));
}

TEST_F(CalendarProgram, RefusalsLeaveNoEvent) {
  Json local = booking();
  local[p::kStart] = "2025-03-14T15:00:00";
  expectRefused(add(local));
  expectRefused(add(booking(), std::string(p::kStop)));
  EXPECT_TRUE(eventFiles().empty());
}

}  // namespace
}  // namespace zel::approval::testing
