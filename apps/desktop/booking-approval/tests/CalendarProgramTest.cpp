// "calendar" through the built program at a pseudo-terminal, answered as
// the owner would, with the event file read back by an independent reader.

#include "booking-approval/tests/InProcess.hpp"
#include "booking-approval/tests/ProgramHarness.hpp"

namespace zel::approval::testing {
namespace {

// The path starts at the source tree, so the script is found whatever directory the test is run
// from.
const std::string kReader =
    std::string(QX_SOURCE_DIR) + "/apps/desktop/booking-approval/tests/read_ics.py";

// Each add() is a run of its own, and the runs of one test share the calendar folder under data_,
// so their events pile up there. The usual path is add(), then eventIdOf() to check the answer,
// then readBack() with that identifier.
class CalendarProgram : public ProgramHarness {
 protected:
  // There is no end here, so the event lasts an hour unless a test sets p::kEnd. The start is
  // 19:00 UTC, as New York is four hours behind on that day.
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
    // These are EXPECTs because an ASSERT cannot be used in a function that returns a value. The
    // screen and the signal are printed too, since the answer alone does not tell why a run
    // failed.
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
    // A folder that does not exist counts as one without events, so a test can ask after a refusal
    // that came before any save.
    return qx::support::pathExists(folder) ? qx::support::testing::namesIn(folder)
                                           : std::vector<std::string>();
  }

  static void expectRefused(const TerminalRun& run) {
    // A process killed by a signal has no answer of its own, so a normal exit is checked apart
    // from the status.
    EXPECT_TRUE(run.result.exited) << "signal " << run.result.signal;
    EXPECT_EQ(run.result.status, 1);
    EXPECT_EQ(run.result.out, kRefusal);
    EXPECT_EQ(run.result.err, "");
  }

  // The event as python3-icalendar reads it.
  Json readBack(const std::string& id) const {
    qx::support::ProcessOptions reader;
    reader.path = "/usr/bin/python3";
    reader.args = {kReader, eventFile(id)};
    reader.timeLimit = std::chrono::seconds(60);
    const auto read = qx::support::runProcess(reader);
    EXPECT_EQ(read.status, 0) << read.err;
    const Json shown = qx::support::parseJson(read.out);
    EXPECT_EQ(shown["events"].size(), 1u);
    return shown["events"][0];
  }

  // "start end title" of each event khal lists in November 2025 and March
  // 2025, its times in UTC.
  std::string khalList() const {
    const std::string config = temp_.file("khal.conf");
    // khal reads the same folder the program writes. Its times are shown in UTC because in New
    // York time both passes through the repeated hour would print as 01:30 and a wrong offset
    // would not show.
    qx::support::testing::writeFile(
        config, "[calendars]\n[[default]]\npath = " + data_ +
                    "/calendars/default\n"
                    "[locale]\nlocal_timezone = UTC\ndefault_timezone = UTC\n"
                    "timeformat = %H:%M\ndateformat = %Y-%m-%d\nlongdateformat = %Y-%m-%d\n"
                    "datetimeformat = %Y-%m-%dT%H:%MZ\nlongdatetimeformat = %Y-%m-%dT%H:%MZ\n");
    std::string listed;
    // The two ranges enclose the changes of offset on 9 March and 2 November. Each is a khal run
    // of its own, and the listings are joined.
    for (const auto& [from, to] : {std::pair{"2025-03-08", "2025-03-11"},
                                   std::pair{"2025-11-01", "2025-11-04"}}) {
      qx::support::ProcessOptions khal;
      khal.path = "/usr/bin/khal";
      khal.args = {"-c", config, "list", "--format", "{start} {end} {title}", "--day-format", "",
                   from, to};
      // Home, data and configuration all lie in the test's temporary folder, so khal neither reads
      // the settings of whoever runs the test nor leaves its cache among their files.
      khal.environment = std::vector<std::string>{
          "HOME=" + temp_.path(), "XDG_DATA_HOME=" + temp_.file("khal-data"),
          "XDG_CONFIG_HOME=" + temp_.file("khal-config"), "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
      khal.timeLimit = std::chrono::seconds(120);
      const auto result = qx::support::runProcess(khal);
      EXPECT_EQ(result.status, 0) << result.err;
      listed += result.out;
    }
    return listed;
  }
};

// Around the changes of offset every reader must find the instants given:
// the program's own read-back, python3-icalendar and khal.
TEST_F(CalendarProgram, TheRepeatedAndTheSkippedHourReadAtTheirInstants) {
  // start and end go into the request as written; utcStart and utcEnd are the same instants in the
  // form read_ics.py prints them.
  struct Case {
    const char* title;
    const char* start;
    const char* end;  // nullptr: none, an hour
    const char* utcStart;
    const char* utcEnd;
  };
  // On 2 November New York's clocks go back at 06:00Z, so 05:30Z and 06:30Z both read 01:30 there.
  // "Ninety minutes" runs from 01:30 to 02:00 on the wall clock, which looks like thirty. On 9
  // March they go forward at 07:00Z: 02:30-05:00 is a time no clock shows, yet it names 07:30Z,
  // which is 03:30 local. "Across the gap" looks like two hours and lasts one.
  const Case cases[] = {
      {"Repeated", "2025-11-02T05:30:00Z", nullptr, "2025-11-02T05:30:00+00:00",
       "2025-11-02T06:30:00+00:00"},
      {"Repeated twice", "2025-11-02T01:30:00-04:00", "2025-11-02T01:30:00-05:00",
       "2025-11-02T05:30:00+00:00", "2025-11-02T06:30:00+00:00"},
      {"Ninety minutes", "2025-11-02T05:30:00Z", "2025-11-02T07:00:00Z",
       "2025-11-02T05:30:00+00:00", "2025-11-02T07:00:00+00:00"},
      {"Skipped", "2025-03-09T02:30:00-05:00", nullptr, "2025-03-09T07:30:00+00:00",
       "2025-03-09T08:30:00+00:00"},
      {"Across the gap", "2025-03-09T01:30:00-05:00", "2025-03-09T03:30:00-04:00",
       "2025-03-09T06:30:00+00:00", "2025-03-09T07:30:00+00:00"},
  };
  std::string expectedKhal;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    Json input = booking();
    input[p::kMerchant] = c.title;
    input[p::kStart] = c.start;
    if (c.end != nullptr) input[p::kEnd] = c.end;
    const std::string id = eventIdOf(add(input));
    const Json event = readBack(id);
    EXPECT_EQ(event["start"], c.utcStart);
    EXPECT_EQ(event["end"], c.utcEnd);
    const std::string start = c.utcStart, end = c.utcEnd;
    // The first 16 characters, such as "2025-11-02T05:30", leave out the seconds and offset; with
    // the Z added they match the datetimeformat given to khal.
    expectedKhal += start.substr(0, 16) + "Z " + end.substr(0, 16) + "Z " + c.title +
                    " \xC2\xB7 Room 7\n";
  }
  // khal lists by start time: March, then November.
  const std::string listed = khalList();
  // The expected lines stand in the order of the cases, November first, so each is searched for on
  // its own. The line end is part of the search, so a title with something after it does not
  // match. Every expected line ends in one, so the find always succeeds and the loop ends.
  for (size_t at = 0; at < expectedKhal.size();) {
    const size_t line = expectedKhal.find('\n', at);
    EXPECT_NE(listed.find(expectedKhal.substr(at, line + 1 - at)), std::string::npos)
        << expectedKhal.substr(at, line - at) << "\nin\n" << listed;
    at = line + 1;
  }
}

TEST_F(CalendarProgram, ControlCharactersShowAndAreStoredReplaced) {
  // The NUL is added as a counted string because inside a literal it would end the text there.
  Json input = booking("HV" + std::string(1, '\0') + "-1");
  input[p::kMerchant] = "Caf\x1b[2J Verde";
  // U+202E makes a terminal draw what follows from right to left, so "7 mooR" could pass for other
  // text. The tab is the one control character here that is kept.
  input[p::kItem] = "Room \u202E7 mooR\tsuite\x7f";
  const TerminalRun run = add(input);
  const std::string id = eventIdOf(run);
  // Only the escape byte is replaced: "[2J" stays as plain text and no longer clears the screen.
  const std::string shown =
      "Caf\uFFFD[2J Verde\nRoom \uFFFD7 mooR\tsuite\uFFFD\n2025-03-14T15:00:00-04:00 "
      "America/New_York\nConfirmation: HV\uFFFD-1\n";
  EXPECT_NE(run.screen.find(shown), std::string::npos) << run.screen;
  const Json event = readBack(id);
  EXPECT_EQ(event["summary"], "Caf\uFFFD[2J Verde \xC2\xB7 Room \uFFFD7 mooR\tsuite\uFFFD");
  EXPECT_EQ(event["description"], "Zel provider confirmation: HV\uFFFD-1");
}

TEST_F(CalendarProgram, EveryCheckComesBeforeTheAlert) {
  Json inverted = booking();
  // One second before the start. An end that reads but comes too early is refused, and the empty
  // screen shows that the owner was never asked.
  inverted[p::kEnd] = "2025-03-14T14:59:59-04:00";
  const TerminalRun run = add(inverted);
  expectRefused(run);
  EXPECT_EQ(run.screen, "");
  EXPECT_TRUE(eventFiles().empty());
  // An end equal to the start is an event of no length.
  Json instant = booking();
  // 19:00Z is the start, 15:00-04:00, written another way, so the two have to be compared as
  // instants and not as text.
  instant[p::kEnd] = "2025-03-14T19:00:00Z";
  const Json event = readBack(eventIdOf(add(instant)));
  EXPECT_EQ(event["start"], event["end"]);
}

TEST_F(CalendarProgram, LeftoversOfAKilledWriteAreSwept) {
  // The first event makes sure the calendar folder is there before the leftover is put into it;
  // the second run is the one that has to remove it.
  eventIdOf(add(booking()));
  const std::string leftover = data_ + "/calendars/default/.0011223344556677.tmp";
  qx::support::testing::writeFile(leftover, "BEGIN:VCALENDAR\r\n");
  eventIdOf(add(booking()));
  EXPECT_FALSE(qx::support::pathExists(leftover));
  EXPECT_EQ(eventFiles().size(), 2u);
}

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
  // Only the owner may read the event or list the folder.
  EXPECT_EQ(qx::support::testing::modeOf(eventFile(id)), 0600u);
  EXPECT_EQ(qx::support::testing::modeOf(data_ + "/calendars/default"), 0700u);

  // The reader is run here directly because readBack() returns the event alone, and this test also
  // needs the list of time zones.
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
  // The identifier in the answer, the file name and the event's UID are one and the same.
  EXPECT_EQ(event["uid"], id);
  EXPECT_EQ(event["summary"], "Hotel Verde \xC2\xB7 Room 7");
  EXPECT_EQ(event["description"], "Zel provider confirmation: HV-123");
  EXPECT_EQ(event["tzid"], "America/New_York");
  // 15:00 at -04:00 is 19:00 UTC, and with no end given the event closes an hour later. localStart
  // shows that the New York time is kept, not just the instant.
  EXPECT_EQ(event["start"], "2025-03-14T19:00:00+00:00");
  EXPECT_EQ(event["end"], "2025-03-14T20:00:00+00:00");
  EXPECT_EQ(event["localStart"], "2025-03-14T15:00:00-04:00");
}

// The same booking approved twice is not merged: each approval gets an identifier and a file of
// its own.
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
  // Without an offset the time names no instant, so it is refused and not taken as New York time.
  // The second request is valid, and only the owner's answer stops it.
  local[p::kStart] = "2025-03-14T15:00:00";
  expectRefused(add(local));
  expectRefused(add(booking(), std::string(p::kStop)));
  EXPECT_TRUE(eventFiles().empty());
}

}  // namespace
}  // namespace zel::approval::testing
