/*
 * Drives the approve command inside the test process and compares its answer with what the fake
 * owner authentication, alerts and key vault recorded. Actions are built as JSON, wrapped in an
 * envelope with an expiry set from kNoon, and run through InProcess. The fake authentication lists
 * an attempt for each context made, with the reason shown to the owner, so a test can tell a
 * refusal before Touch ID from one after it. Because that list grows with each run, table tests
 * build a new store and app for each case.
 */
#include <chrono>
#include <thread>

#include "booking-approval/tests/InProcess.hpp"
#include "platform/testing/FakeSecretStore.hpp"

namespace zel::approval::testing {
namespace {

using qx::platform::Biometry;

// Enrols the payment key, so that bookings with a payment can be signed.
void enrolPayKey(InProcess& app) {
  // This context stays in the fake's list as its first attempt, so tests that enrol have to count
  // it. ASSERT_TRUE ends only this helper and not the test that called it.
  auto context = app.auth.newContext();
  context->evaluate("enrol", [](bool) {});
  ASSERT_TRUE(app.keys.payKey(payKeyTag(), *context, true));
}

// The action comes in by value, so the caller's base action is left as it was. A nullptr value
// leaves the member present as JSON null, which is a different case from without().
Json with(Json action, const std::string& key, Json value) {
  action[key] = std::move(value);
  return action;
}
Json without(Json action, const std::string& key) {
  action.erase(key);
  return action;
}
// Changes one member inside the nested pay object and keeps the others; with() on "pay" would
// replace the whole object.
Json payWith(const std::string& key, Json value) {
  Json action = payingBookAction();
  action[p::kPay][key] = std::move(value);
  return action;
}

// A desktop action that is accepted as it stands, so each refusal in the table comes from the one
// member its case changes.
Json desktopAction() {
  return Json{
      {p::kAction, p::kDesktopAction},        {p::kOp, "send"},       {p::kApp, "Chat"},
      {p::kSummary, "Send the draft to Ana"}, {p::kFingerprint, "f"}, {p::kTarget, {{"row", 3}}}};
}
// A cap of 0 and an empty merchant list are both valid. Json::array() spells out the empty list,
// because empty braces would not give one.
Json payLimitsAction() {
  return Json{{p::kAction, p::kPayLimits},
              {p::kDailyCapMinor, 0},
              {p::kMerchants, Json::array()},
              {p::kSummary, "No payments today"},
              {p::kFingerprint, "f"}};
}

TEST(Review, EachKindChecksItsMembersAndBuildsTheTouchIdReason) {
  // 130 characters, so the cut at 120 keeps all 100 of the first letter and 20 of the second.
  const std::string longSummary = std::string(100, 's') + std::string(30, 't');
  // Each repeat is 3 bytes and two code points but one visible character. A cut at 60 characters
  // therefore keeps 180 of the 183 bytes; counting code points would stop after 30 characters, and
  // counting bytes after 20.
  const std::string accents = [] {
    std::string text;
    for (int i = 0; i < 61; ++i) text += "e\xCC\x81";  // e + combining acute: one character
    return text;
  }();
  struct Case {
    const char* name;
    Json action;
    std::string reason;  // empty: refused before Touch ID is asked
  };
  // Accepted actions come first, refused ones after the blank line. Amounts are in hundredths, so
  // 12345 shows as $123.45, and a float such as 250.0 passes because it is whole. Filtering an
  // item removes characters but not the spaces around them, hence the double spaces in one
  // expected reason; an item with nothing left, or one that is not text, drops the "for" part. A
  // total of 0 is fine for a plain booking but refused once there is a payment.
  const Case cases[] = {
      {"book", bookAction(), "book Hotel Verde for $123.45 on book.example.com"},
      {"book, zero total", with(bookAction(), "totalMinor", 0),
       "book Hotel Verde for $0.00 on book.example.com"},
      {"book, whole float total", with(bookAction(), "totalMinor", 250.0),
       "book Hotel Verde for $2.50 on book.example.com"},
      {"book, host behind user and port",
       with(bookAction(), "origin", "https://ana:pw@rooms.example.org:8443/a?b#c"),
       "book Hotel Verde for $123.45 on rooms.example.org"},
      {"book, IPv6 host", with(bookAction(), "origin", "https://[2001:db8::7]/"),
       "book Hotel Verde for $123.45 on 2001:db8::7"},
      {"book, merchant cut to 60", with(bookAction(), "merchant", std::string(70, 'M')),
       "book " + std::string(60, 'M') + " for $123.45 on book.example.com"},
      {"book, merchant cut by characters", with(bookAction(), "merchant", accents),
       "book " + accents.substr(0, 60 * 3) + " for $123.45 on book.example.com"},
      {"book, pay not an object", with(bookAction(), "pay", nullptr),
       "book Hotel Verde for $123.45 on book.example.com"},
      {"pay", payingBookAction(), "pay $123.45 to Hotel Verde for Room 7 on pay.example.com"},
      {"pay, item loses what it may not show", payWith("item", "<Room 7>"),
       "pay $123.45 to Hotel Verde for Room 7 on pay.example.com"},
      {"pay, item keeps letters, marks, numbers and , . ' & #",
       payWith("item", "Caf\xC3\xA9 \xE2\x84\x96 5 \xE2\x80\x94 Ana's, No. #2 & \xD9\xA3"),
       "pay $123.45 to Hotel Verde for Caf\xC3\xA9  5  Ana's, No. #2 & \xD9\xA3 on "
       "pay.example.com"},
      {"pay, item filtered to nothing", payWith("item", "<>!!"),
       "pay $123.45 to Hotel Verde on pay.example.com"},
      {"pay, item not a string", payWith("item", 7),
       "pay $123.45 to Hotel Verde on pay.example.com"},
      {"pay, item cut to 40", payWith("item", std::string(50, 'i')),
       "pay $123.45 to Hotel Verde for " + std::string(40, 'i') + " on pay.example.com"},
      {"pay, issuing rail", payWith("rail", "issuing"),
       "pay $123.45 to Hotel Verde for Room 7 on pay.example.com"},
      {"pay, password-manager rail", payWith("rail", "password-manager"),
       "pay $123.45 to Hotel Verde for Room 7 on pay.example.com"},
      {"desktop action", desktopAction(), "Send the draft to Ana"},
      {"desktop action, summary cut to 120", with(desktopAction(), "summary", longSummary),
       longSummary.substr(0, 120)},
      {"desktop action, null target", with(desktopAction(), "target", nullptr),
       "Send the draft to Ana"},
      {"pay limits, zero cap, no merchants", payLimitsAction(), "No payments today"},
      {"pay limits, merchants", with(payLimitsAction(), "merchants", {"a", "b"}),
       "No payments today"},

      {"negative total", with(bookAction(), "totalMinor", -1), ""},
      {"fractional total", with(bookAction(), "totalMinor", 12.5), ""},
      {"total as text", with(bookAction(), "totalMinor", "12345"), ""},
      {"total as boolean", with(bookAction(), "totalMinor", true), ""},
      {"no total", without(bookAction(), "totalMinor"), ""},
      {"negative due now", with(bookAction(), "dueNowMinor", -5), ""},
      {"no due now", without(bookAction(), "dueNowMinor"), ""},
      {"currency other than USD", with(bookAction(), "currency", "usd"), ""},
      {"empty merchant", with(bookAction(), "merchant", ""), ""},
      {"origin without host", with(bookAction(), "origin", "book.example.com"), ""},
      {"origin with an empty host", with(bookAction(), "origin", "https:///path"), ""},
      {"origin that is no URL", with(bookAction(), "origin", "https://exa mple.com/"), ""},
      {"origin with a bad port", with(bookAction(), "origin", "https://example.com:80x/"), ""},
      {"no page fingerprint", without(bookAction(), "pageFingerprint"), ""},
      {"unknown rail", payWith("rail", "card"), ""},
      {"empty site", payWith("site", ""), ""},
      {"no site", with(bookAction(), "pay", {{"rail", "token"}}), ""},
      {"zero total with pay", with(payingBookAction(), "totalMinor", 0), ""},
      {"desktop op type", with(desktopAction(), "op", "type"), ""},
      {"desktop empty app", with(desktopAction(), "app", ""), ""},
      {"desktop empty summary", with(desktopAction(), "summary", ""), ""},
      {"desktop no target", without(desktopAction(), "target"), ""},
      {"desktop no fingerprint", without(desktopAction(), "fingerprint"), ""},
      {"pay limits negative cap", with(payLimitsAction(), "dailyCapMinor", -1), ""},
      {"pay limits merchant not text", with(payLimitsAction(), "merchants", {"a", 1}), ""},
      {"pay limits merchants not a list", with(payLimitsAction(), "merchants", "a"), ""},
  };
  for (const auto& c : cases) {
    // A new store and app for each case keep the number of attempts at exactly two and stop one
    // case's keys from reaching the next.
    qx::platform::FakeSecretStore secrets;
    InProcess app(secrets);
    enrolPayKey(app);
    const Answer answer = app.run(p::kApprove, envelopeFor(c.action, kNoon + 60000));
    const auto attempts = app.auth.attempts();
    // Refused cases also make their context, so the count is the same for both groups. It is an
    // ASSERT because with fewer entries back() would read the enrolment's attempt instead of the
    // run's.
    ASSERT_EQ(attempts.size(), 2u) << c.name;  // the enrolment and one context for the run
    // Serves both groups: an accepted action must show exactly this text, and a refused one must
    // leave its context without a reason, meaning Touch ID was never asked.
    EXPECT_EQ(attempts.back().reason, c.reason) << c.name;
    if (c.reason.empty()) {
      EXPECT_EQ(answer.status, 1) << c.name;
      EXPECT_EQ(answer.text, kRefusal) << c.name;
    } else {
      EXPECT_EQ(answer.status, 0) << c.name << ": " << answer.text;
      EXPECT_EQ(attempts.back().fallbackTitle, "") << c.name;
    }
  }
}

// Covers text that is not JSON, JSON that is not an object, and an action member that is unknown,
// not text or absent.
TEST(Review, CanonicalTextMustBeAnActionOfAKnownKind) {
  for (const char* canonical :
       {"{}", "[]", "\"book\"", "{\"action\":\"book\"", "", "{\"action\":\"refund\"}",
        "{\"action\":1}", "{\"merchant\":\"M\"}"}) {
    qx::platform::FakeSecretStore secrets;
    InProcess app(secrets);
    // Goes in as text and not as Json, because some of these, such as the object without its
    // closing brace, could not be held as a Json value.
    EXPECT_EQ(app.run(p::kApprove, envelopeFor(std::string(canonical), kNoon + 60000)).text,
              kRefusal)
        << canonical;
    // These are refused earlier than an action of a known kind with a bad member: not even a
    // context has been made.
    EXPECT_TRUE(app.auth.attempts().empty()) << canonical;
  }
}

// No payment key is enrolled here, so the first attempt in the list already belongs to the
// approval.
class CredentialFill : public ::testing::Test {
 protected:
  Answer approve() {
    const Json action = {{p::kAction, p::kCredentialFill},
                         {"field", "password"},
                         {"site", "https://a.example/login"}};
    return app_.run(p::kApprove, envelopeFor(action, kNoon + 60000));
  }
  // Has to be declared before app_, which is built from it; members are initialised in the order
  // of their declaration.
  qx::platform::FakeSecretStore secrets_;
  InProcess app_{secrets_};
};

TEST_F(CredentialFill, ShowsTheExactActionBeforeTouchId) {
  // Answers are button positions. The buttons checked below are the approval first and Stop
  // second, so 0 approves.
  app_.surfaces.scriptAnswers({0});
  const Answer answer = approve();
  EXPECT_EQ(answer.status, 0) << answer.text;
  const auto alerts = app_.surfaces.alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].message, p::kCredentialFillTitle);
  EXPECT_EQ(alerts[0].informativeText, p::kReviewInformative);
  // The whole action appears as indented JSON with its members in alphabetical order, so the owner
  // sees each value and not a summary.
  EXPECT_EQ(alerts[0].accessoryText,
            "{\n  \"action\": \"credential-fill\",\n  \"field\": \"password\",\n"
            "  \"site\": \"https://a.example/login\"\n}");
  EXPECT_EQ(alerts[0].buttons, std::vector<std::string>({std::string(p::kCredentialFillApprove),
                                                         std::string(p::kStop)}));
  EXPECT_TRUE(app_.surfaces.accessory());
  EXPECT_EQ(app_.surfaces.activations(), 1);
  ASSERT_EQ(app_.auth.attempts().size(), 1u);
  EXPECT_EQ(app_.auth.attempts()[0].reason, p::kCredentialFillReason);
}

TEST_F(CredentialFill, StopOrClosingAsksNoTouchId) {
  // 1 is the Stop button, and the empty optional is an alert that ended without a button.
  for (const std::optional<size_t> answer : {std::optional<size_t>(1), std::optional<size_t>()}) {
    app_.surfaces.scriptAnswers({answer});
    EXPECT_EQ(approve().text, kRefusal);
    // The app is shared by both rounds, so the list grows and back() picks this round's context.
    // That context exists, but its reason was never set.
    EXPECT_EQ(app_.auth.attempts().back().reason, "");
  }
  EXPECT_EQ(app_.vault.ephemeralKeys(), 0);
}

TEST(Review, WithoutTouchIdNothingIsShownOrAsked) {
  for (const Biometry biometry : {Biometry::kNone, Biometry::kOther}) {
    qx::platform::FakeSecretStore secrets;
    InProcess app(secrets);
    app.auth.setBiometry(biometry);
    // An approving answer is ready, so if an alert were shown by mistake the run could go on past
    // it and the checks below would notice.
    app.surfaces.scriptAnswers({0});
    const Json action = {{p::kAction, p::kCredentialFill}};
    EXPECT_EQ(app.run(p::kApprove, envelopeFor(action, kNoon + 60000)).text, kRefusal);
    EXPECT_TRUE(app.surfaces.alerts().empty());
    EXPECT_EQ(app.auth.attempts().back().reason, "");
  }
}

TEST(Review, FailedTouchIdSignsNothing) {
  qx::platform::FakeSecretStore secrets;
  InProcess app(secrets);
  app.auth.setOwnerPasses(false);
  EXPECT_EQ(app.run(p::kApprove, envelopeFor(bookAction(), kNoon + 60000)).text, kRefusal);
  // The refusal alone would not show that signing was never begun; the count of keys made in the
  // vault does.
  EXPECT_EQ(app.vault.ephemeralKeys(), 0);
}

TEST(Review, ExpiryThatPassesDuringTouchIdSignsNothing) {
  // The clock moves 60 s while the owner answers Touch ID.
  for (const int64_t expiresIn : {int64_t(60000), int64_t(60001)}) {
    qx::platform::FakeSecretStore secrets;
    InProcess app(secrets);
    // Replaces the app's clock with one that follows the fake: it reads kNoon until an attempt has
    // a reason, which means Touch ID has been asked, and 60000 ms later from then on. The test for
    // an empty list comes first because back() on an empty vector is undefined.
    app.services.now = [&app] {
      const auto attempts = app.auth.attempts();
      return attempts.empty() || attempts.back().reason.empty() ? kNoon : kNoon + 60000;
    };
    const Answer answer = app.run(p::kApprove, envelopeFor(bookAction(), kNoon + expiresIn));
    // The expiry moment itself is already too late. At 60000 the moved clock equals the expiry and
    // the run is refused; at 60001 one millisecond is left and it is signed.
    EXPECT_EQ(answer.status, expiresIn > 60000 ? 0 : 1) << expiresIn;
    // Holds for both rounds, which shows that the refused one passed the first expiry check and
    // was stopped only after the owner was asked.
    EXPECT_EQ(app.auth.attempts().back().reason,
              "book Hotel Verde for $123.45 on book.example.com");
  }
}

// Owner authentication whose replies come later, on a thread of its own, as
// a real authentication service's do.
class LateOwnerAuth : public qx::platform::OwnerAuth {
 public:
  // Keeps only a reference, so the wrapped authentication has to outlive this object.
  explicit LateOwnerAuth(qx::platform::OwnerAuth& inner) : inner_(inner) {}

  // Takes on the outcome interface as well as the context one, so that code asking this context
  // whether the owner passed gets the wrapped context's result.
  class Context : public qx::platform::AuthContext, public qx::platform::AuthOutcome {
   public:
    explicit Context(std::unique_ptr<qx::platform::AuthContext> inner) : inner_(std::move(inner)) {}
    ~Context() override {
      // Destroying a thread that is still joinable ends the process, and the thread uses inner_.
      // Joining here, before the members are destroyed, prevents both.
      if (replier_.joinable()) replier_.join();
    }
    void setFallbackTitle(const std::string& title) override { inner_->setFallbackTitle(title); }
    void setReuseDuration(double seconds) override { inner_->setReuseDuration(seconds); }
    bool canEvaluateBiometrics(Biometry& biometry) override {
      return inner_->canEvaluateBiometrics(biometry);
    }
    // Returns at once; the wrapped evaluation and its reply run about 30 ms later on the new
    // thread. The reason is copied because the caller's string may be gone by then. Each context
    // can be evaluated once only, since assigning over a thread that is still joinable would end
    // the process.
    void evaluate(const std::string& reason, std::function<void(bool)> reply) override {
      replier_ = std::thread([this, reason, reply = std::move(reply)] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        inner_->evaluate(reason, reply);
      });
    }
    void invalidate() override { inner_->invalidate(); }
    bool passed() const override { return qx::platform::hasPassed(*inner_); }
    std::vector<uint8_t> biometrySet() const override {
      return qx::platform::outcomeOf(*inner_)->biometrySet();
    }

   private:
    std::unique_ptr<qx::platform::AuthContext> inner_;
    std::thread replier_;
  };

  std::unique_ptr<qx::platform::AuthContext> newContext() override {
    return std::make_unique<Context>(inner_.newContext());
  }

 private:
  qx::platform::OwnerAuth& inner_;
};

TEST(Review, WaitsForAReplyFromAnotherThread) {
  qx::platform::FakeSecretStore secrets;
  InProcess app(secrets);
  // Wraps the app's own fake, so the owner still passes as usual and only the timing of the reply
  // changes.
  LateOwnerAuth late(app.auth);
  Services services{late,         app.surfaces,         app.vault,
                    app.calendar, [] { return kNoon; }, app.services.owner};
  // Calls the free run() because app.run() would use the app's own services and not the late ones.
  // The reader hands over the whole envelope and ignores its size argument. Status 0 needs the run
  // to wait for the reply: a result read straight after evaluate() returned would come before the
  // owner had passed.
  const Answer answer = run(
      p::kApprove, [](size_t, bool&) { return envelopeFor(bookAction(), kNoon + 60000).dump(); },
      services);
  EXPECT_EQ(answer.status, 0) << answer.text;
}

}  // namespace
}  // namespace zel::approval::testing
