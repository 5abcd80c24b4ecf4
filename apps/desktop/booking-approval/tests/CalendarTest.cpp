/*
 * Checks how date texts are read and how the calendar command behaves, all inside the test process
 * with fakes in place of the alert and the calendar. A test scripts the owner's button, runs the
 * command, then compares the answer with the alerts and events the fakes recorded. The script has
 * to be set before the run, which takes its answer from there. Events pile up in the fixture's
 * calendar, so the refusal cases each build a fresh InProcess to be able to expect an empty one.
 */
#include "booking-approval/tests/InProcess.hpp"
#include "platform/testing/FakeSecretStore.hpp"

namespace zel::approval::testing {
namespace {

TEST(InternetDateTime, ReadsZuluAndOffsetsOnly) {
  struct Case {
    const char* text;
    std::optional<int64_t> seconds;
  };
  // The first three texts name one instant: 15:00 plus four hours is 19:00Z, and 00:30 on the 15th
  // less 5:30 is 19:00Z on the 14th. One second before 1970 gives -1, a valid result, so a text
  // that cannot be read has to give nullopt and not a special number. 29 February passes in 2024
  // and fails in 2025.
  const Case cases[] = {
      {"2025-03-14T19:00:00Z", 1741978800},
      {"2025-03-14T15:00:00-04:00", 1741978800},
      {"2025-03-15T00:30:00+05:30", 1741978800},
      {"2024-02-29T00:00:00Z", 1709164800},
      {"1969-12-31T23:59:59Z", -1},
      {"2025-03-14T19:00:00-00:00", 1741978800},
      {"2025-03-14T19:00:00", std::nullopt},  // a local time
      {"2025-03-14", std::nullopt},
      {"2025-03-14T19:00Z", std::nullopt},
      {"2025-03-14T19:00:00.5Z", std::nullopt},
      {"2025-03-14 19:00:00Z", std::nullopt},
      {"2025-03-14T19:00:00z", std::nullopt},
      {"2025-03-14T19:00:00+0400", std::nullopt},
      {"2025-03-14T19:00:00+24:00", std::nullopt},
      {"2025-02-29T00:00:00Z", std::nullopt},
      {"2025-13-01T00:00:00Z", std::nullopt},
      {"2025-03-14T24:00:00Z", std::nullopt},
      {"2025-03-14T19:60:00Z", std::nullopt},
      {"2025-03-14T19:00:60Z", std::nullopt},
      {"+025-03-14T19:00:00Z", std::nullopt},
      {"2025-03-14T19:00:00Z ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseInternetDateTime(c.text), c.seconds) << c.text;
}

class Calendar : public ::testing::Test {
 protected:
  Json booking() const {
    return Json{{p::kMerchant, "Hotel Verde"},
                {p::kItem, "Room 7"},
                {p::kStart, "2025-03-14T15:00:00-04:00"},
                {p::kConfirmationNumber, "HV-123"}};
  }
  // The button is an index into the alert's buttons: 0 approves, 1 stops, and nullopt is an alert
  // closed without a choice.
  Answer add(const Json& input, std::optional<size_t> button = 0) {
    app_.surfaces.scriptAnswers({button});
    return app_.run(p::kCalendar, input);
  }

  // Declared before app_, which is built from it: members are constructed in this order and
  // destroyed in reverse.
  qx::platform::FakeSecretStore secrets_;
  InProcess app_{secrets_};
};

TEST_F(Calendar, ShowsTheConfirmationThenSavesAndReadsBackOneEvent) {
  const Answer answer = add(booking());
  EXPECT_EQ(answer.status, 0);
  EXPECT_EQ(answer.text, "{\"eventId\":\"event-1\",\"ok\":true}");

  const auto alerts = app_.surfaces.alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].message, p::kCalendarTitle);
  EXPECT_EQ(alerts[0].informativeText, p::kReviewInformative);
  // The start as typed, whatever its offset, then the zone the event is kept in.
  EXPECT_EQ(
      alerts[0].accessoryText,
      "Hotel Verde\nRoom 7\n2025-03-14T15:00:00-04:00 America/New_York\nConfirmation: HV-123");
  EXPECT_EQ(alerts[0].buttons,
            std::vector<std::string>({std::string(p::kCalendarApprove), std::string(p::kStop)}));

  const auto events = app_.calendar.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].title, "Hotel Verde \xC2\xB7 Room 7");
  // 19:00Z on 14 March 2025 in seconds; the end is 3600 later because the booking gives none.
  EXPECT_EQ(events[0].start, 1741978800);
  EXPECT_EQ(events[0].end, 1741978800 + 3600);
  EXPECT_EQ(events[0].timeZone, "America/New_York");
  EXPECT_EQ(events[0].notes, "Zel provider confirmation: HV-123");
}

TEST_F(Calendar, EndIsTakenOnlyWhenItReads) {
  struct Case {
    Json end;
    int64_t seconds;
  };
  // 21:30Z is 9000 seconds after the start. The other ends are ignored, not refused, and give the
  // usual hour; the last holds the right number of seconds but is not text.
  const Case cases[] = {{"2025-03-14T21:30:00Z", 1741987800},
                        {"tomorrow", 1741978800 + 3600},
                        {"2025-03-14T21:30:00", 1741978800 + 3600},
                        {1741987800, 1741978800 + 3600}};
  for (const auto& c : cases) {
    Json input = booking();
    input[p::kEnd] = c.end;
    EXPECT_EQ(add(input).status, 0) << c.end;
    // Earlier cases leave their events in the same calendar, so the newest is the one to look at.
    EXPECT_EQ(app_.calendar.events().back().end, c.seconds) << c.end;
  }
}

TEST_F(Calendar, RefusesAndLeavesNoEvent) {
  auto withMember = [&](std::string_view key, Json value) {
    Json input = booking();
    input[std::string(key)] = std::move(value);
    return input;
  };
  auto withoutMember = [&](std::string_view key) {
    Json input = booking();
    input.erase(std::string(key));
    return input;
  };
  // Each is an e followed by a combining accent, 198 code points and 297 bytes in all. This passes
  // as 99, so the limit counts characters as a reader sees them.
  std::string longest;  // 99 characters of two code points each
  for (int i = 0; i < 99; ++i) longest += "e\xCC\x81";
  // The two counts tell how far a run came: 0 and 0 for a request refused before the alert, 1 and
  // 0 for an owner who did not approve, 1 and 1 for a failure at the calendar after approval.
  struct Case {
    const char* name;
    Json input;
    std::function<void(InProcess&)> arrange;
    int alerts;  // shown before the refusal
    int accessRequests;
  };
  const auto nothing = [](InProcess&) {};
  const Case cases[] = {
      {"no merchant", withoutMember(p::kMerchant), nothing, 0, 0},
      {"item not text", withMember(p::kItem, 7), nothing, 0, 0},
      {"no start", withoutMember(p::kStart), nothing, 0, 0},
      {"local start", withMember(p::kStart, "2025-03-14T15:00:00"), nothing, 0, 0},
      {"no confirmation", withoutMember(p::kConfirmationNumber), nothing, 0, 0},
      {"100-character confirmation", withMember(p::kConfirmationNumber, longest + "x"), nothing, 0,
       0},
      {"owner stops", booking(), [](InProcess& app) { app.surfaces.scriptAnswers({1}); }, 1, 0},
      {"alert closed", booking(),
       [](InProcess& app) { app.surfaces.scriptAnswers({std::nullopt}); }, 1, 0},
      {"access denied", booking(), [](InProcess& app) { app.calendar.setAccessGranted(false); }, 1,
       1},
      {"save fails", booking(), [](InProcess& app) { app.calendar.failSaves(true); }, 1, 1},
  };
  for (const auto& c : cases) {
    InProcess app(secrets_);
    // Approval is the default, so a case that fails later gets past the alert. arrange runs
    // afterwards so that it can script another answer.
    app.surfaces.scriptAnswers({0});
    c.arrange(app);
    const Answer answer = app.run(p::kCalendar, c.input);
    EXPECT_EQ(answer.status, 1) << c.name;
    EXPECT_EQ(answer.text, kRefusal) << c.name;
    EXPECT_EQ(app.surfaces.alerts().size(), size_t(c.alerts)) << c.name;
    EXPECT_EQ(app.calendar.accessRequests(), c.accessRequests) << c.name;
    EXPECT_TRUE(app.calendar.events().empty()) << c.name;
  }
  // The longest number that passes, so the refusal above is due to the one added character.
  EXPECT_EQ(add(withMember(p::kConfirmationNumber, longest)).status, 0);
}

// The owner approved, yet that is not enough for success: the event must also be found again after
// saving.
TEST_F(Calendar, AnEventThatDoesNotReadBackIsARefusal) {
  app_.calendar.loseEvents(true);
  EXPECT_EQ(add(booking()).text, kRefusal);
}

}  // namespace
}  // namespace zel::approval::testing
