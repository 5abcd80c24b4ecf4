// The program's command line, its answers and exit statuses on this
// machine, which has no Touch ID and, in these runs, no terminal.

#include <plist/plist.h>

#include "booking-approval/tests/InProcess.hpp"
#include "booking-approval/tests/ProgramHarness.hpp"
#include "qx/BuildConfig.hpp"

namespace zel::approval::testing {
namespace {

using Program = ProgramHarness;

// Compared byte for byte with standard output, so member order, the lack of spaces and the lack of
// a final line end all count.
const std::string kCheckAnswer =
    "{\"ok\":true,\"platform\":\"macOS\",\"touchIdAvailable\":false,\"version\":1}";

// No command at all means check, and words after it are ignored. The first two runs leave standard
// input at /dev/null; the third supplies text that would fail to parse, and still gets status 0.
TEST_F(Program, CheckAnswersWithoutReadingInput) {
  expectAnswer(run({}, std::nullopt), 0, kCheckAnswer);
  expectAnswer(run({"check", "ignored", "--too"}, std::nullopt), 0, kCheckAnswer);
  expectAnswer(run({}, "not even JSON"), 0, kCheckAnswer);
}

// Each case must give status 1, the same text on standard output and nothing on standard error, so
// a caller cannot tell the reasons apart.
TEST_F(Program, EveryRefusalIsTheSameAnswer) {
  const std::string envelope =
      envelopeFor(bookAction(), testing::kNoon).dump();  // expiry long past
  const std::string booking =
      "{\"merchant\":\"M\",\"item\":\"I\",\"start\":\"2030-01-01T10:00:00Z\","
      "\"confirmationNumber\":\"C\"}";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
  };
  // The last input is 2 bytes of object plus 65535 spaces, 65537 in all, one more than 65536. The
  // padding is plain JSON whitespace, so the text would still parse.
  const Case cases[] = {
      {"unknown command", {"refund"}, "{}"},
      {"commands are case-sensitive", {"CHECK"}, "{}"},
      {"payKey without input", {"payKey"}, ""},
      {"payKey without Touch ID", {"payKey"}, "{}"},
      {"takeover without a terminal", {"takeover"}, "{}"},
      {"calendar without a terminal", {"calendar"}, booking},
      {"approve of an expired action", {"approve"}, envelope},
      {"input not an object", {"verify"}, "[1]"},
      {"input not JSON", {"approve"}, "{\"canonical\":"},
      {"65537 bytes, even of a valid object", {"takeover"}, "{}" + std::string(65535, ' ')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectAnswer(run(c.args, c.input), 1, kRefusal);
  }
}

TEST_F(Program, ApproveRefusesWithoutTouchId) {
  // Valid in every other way: expires in a minute.
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // The program runs on the real clock here, because run() gets no frozenAt. The expiry is
  // therefore counted from the system time and not from kNoon.
  const Json envelope = envelopeFor(bookAction(), now + 60000);
  expectAnswer(run({"approve"}, envelope.dump()), 1, kRefusal);
}

// Stop, Ctrl-C, a hang-up, a termination request or a closed terminal at
// an alert: the one refusal, by answer and status, never a killed process.
TEST_F(Program, AnAlertEndedAnyWayButItsButtonIsTheRefusal) {
  const std::string booking =
      "{\"merchant\":\"M\",\"item\":\"I\",\"start\":\"2030-01-01T10:00:00Z\","
      "\"confirmationNumber\":\"C\"}";
  // Each step waits for the prompt, so the alert is up before it is ended. Ctrl-C goes in as a
  // byte typed at the terminal, while the SIGINT case sends the signal straight to the process.
  const struct {
    const char* name;
    TerminalStep step;
  } endings[] = {
      {"Stop", typeAfter(kPrompt, "Stop\n")},
      {"Ctrl-C", typeAfter(kPrompt, "\x03")},
      {"SIGINT", signalAfter(kPrompt, SIGINT)},
      {"SIGTERM", signalAfter(kPrompt, SIGTERM)},
      {"SIGHUP", signalAfter(kPrompt, SIGHUP)},
      {"the terminal closed", closeAfter(kPrompt)},
  };
  // Both pairs hold a std::string as their second member, because a braced list in a range-for
  // needs elements of one type. Two commands with six endings make twelve runs.
  for (const auto& [command, input] : {std::pair{"takeover", std::string("{}")},
                                       std::pair{"calendar", booking}}) {
    for (const auto& ending : endings) {
      SCOPED_TRACE(std::string(command) + ", " + ending.name);
      const TerminalRun run = runAtTerminal({command}, input, {ending.step});
      // Checked here as well as in expectAnswer so that a failure names the signal that killed the
      // program.
      EXPECT_TRUE(run.result.exited) << "signal " << run.result.signal;
      expectAnswer(run.result, 1, kRefusal);
    }
  }
  // The twelve runs share one data folder, so a single look at the end covers them. The calendar
  // folder may be absent or empty, and it is listed only if it exists.
  EXPECT_FALSE(qx::support::pathExists(data_ + "/calendars/default") &&
               !qx::support::testing::namesIn(data_ + "/calendars/default").empty());
}

// A key that is absent or not a string gives "<missing>", so the comparison fails with a readable
// value. The node still belongs to the dictionary, but the string from libplist is a copy that has
// to be freed here.
std::string plistString(plist_t dictionary, const char* key) {
  plist_t node = plist_dict_get_item(dictionary, key);
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return "<missing>";
  char* value = nullptr;
  plist_get_string_val(node, &value);
  std::string text = value;
  free(value);
  return text;
}

TEST(ProgramBundle, InfoPlistNamesTheProgramAndAsksForTheCalendar) {
  const std::string xml = qx::support::testing::readFile(QX_APPROVAL_INFO_PLIST);
  plist_t root = nullptr;
  plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &root);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(plistString(root, "CFBundleName"), "Zel Booking Approval");
  EXPECT_EQ(plistString(root, "CFBundleIdentifier"),
            std::string(qx::build::kVendorIdentifierPrefix) + ".zel.booking.local");
  // Takes what follows the last slash of the program's path. Without a slash, npos + 1 wraps to 0
  // and the whole path is the name.
  EXPECT_EQ(plistString(root, "CFBundleExecutable"),
            kApprovalProgram.substr(kApprovalProgram.rfind('/') + 1));
  EXPECT_EQ(plistString(root, "NSCalendarsUsageDescription"),
            "Add a confirmed Zel booking only after you choose Add to Calendar.");
  EXPECT_EQ(plistString(root, "NSCalendarsFullAccessUsageDescription"),
            "Save and read back the calendar event for your confirmed Zel booking, after your "
            "approval.");
  plist_free(root);
}

}  // namespace
}  // namespace zel::approval::testing
