/*
 * Checks the JSON answers AccountApps gives to open requests, using a fake workspace. The fixture
 * runs a MainLoop on a second thread that plays the main thread, while the test thread calls
 * open() and waits for its answer. Every request gets a new AccountApps, so what carries over from
 * one request to the next within a test is the state of the fake workspace.
 */
#include "crew-helper/AccountApps.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "platform/testing/FakeWorkspace.hpp"

namespace qx::helper {
namespace {

using platform::OnScreenWindow;
using platform::OpenError;
using platform::OpenOutcome;
using platform::testing::FakeWorkspace;
using support::Json;

constexpr int32_t kPid = 777;

Json account(const char* id) { return Json{{"action", "open_app"}, {"accountId", id}}; }

class AccountAppsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mainThread_ = std::thread([this] { mainQueue_.run(); });
  }
  // The loop has to be stopped before the join, which waits for run() to return.
  void TearDown() override {
    mainQueue_.stop();
    mainThread_.join();
  }

  // A null `workspace` means the fixture's own. Tests pass another one when they need its records
  // of openings and activations to start empty.
  Json open(const Json& request, std::chrono::milliseconds wait = kAccountAppWait,
            FakeWorkspace* workspace = nullptr) {
    AccountApps apps{workspace ? workspace : &workspace_, &mainQueue_, wait,
                     std::chrono::milliseconds(30)};
    return apps.open(request);
  }

  // An application that opens as process kPid. Its window 11 ends in 0, like an ordinary
  // application window; the one that does not count as such in the first test ends in 1.
  FakeWorkspace::Application installed(bool comesForward, bool withWindow) {
    FakeWorkspace::Application app;
    app.location = "/apps/endo.desktop";
    app.outcome.pid = kPid;
    app.comesForward = comesForward;
    if (withWindow) app.windows.push_back(OnScreenWindow{kPid, 11, 0});
    return app;
  }

  FakeWorkspace workspace_;
  support::MainLoop mainQueue_;
  std::thread mainThread_;
};

TEST_F(AccountAppsTest, OutcomesOfAnOpening) {
  struct Case {
    const char* name;
    bool comesForward;
    bool withWindow;
    bool activated;
    bool visible;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"in front with a window", true, true, true, true,
       "Muse is open and brought to the front. Return here when you\u2019re ready."},
      {"in front without a window", true, false, true, false,
       "Muse is in front, but has no visible window. Open its window from the Dock or its Window "
       "menu, then return here."},
      {"stays behind", false, true, false, true,
       "Muse is running, but macOS didn\u2019t bring it to the front. Select it in the Dock, then "
       "return here."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New for each case, because the checks below expect exactly one opening and one activation.
    FakeWorkspace workspace;
    workspace.install("com.meta.endo", installed(c.comesForward, c.withWindow));
    // Both extra windows are present in every case. In "in front without a window" they are the
    // only ones, and `visible` must still be false: 12 has the wrong pid and 13 the wrong layer.
    workspace.addWindow(OnScreenWindow{kPid + 1, 12, 0});  // another app's window
    workspace.addWindow(OnScreenWindow{kPid, 13, 1});      // its own, but not an app window
    // Starts with a different application in front, so that coming forward is a real change.
    workspace.setFrontmost("com.example.other");
    EXPECT_EQ(open(account("muse-winner"), kAccountAppWait, &workspace),
              (Json{{"opened", true},
                    {"bundle", "com.meta.endo"},
                    {"activated", c.activated},
                    {"visible", c.visible},
                    {"message", c.message}}));
    // Opened with activation, then activated by pid; every workspace call
    // ran on the main thread.
    ASSERT_EQ(workspace.opened().size(), 1u);
    EXPECT_TRUE(workspace.opened().front().activates);
    EXPECT_EQ(workspace.activated(), std::vector<int32_t>{kPid});
    for (const auto& thread : workspace.callThreads()) EXPECT_EQ(thread, mainThread_.get_id());
  }
}

TEST_F(AccountAppsTest, RefusalsNeverFailTheChannel) {
  // The answer for a request that names no known account. It carries no "bundle", since no
  // application was chosen.
  const Json choose{{"opened", false}, {"message", "Choose Muse or Grok Bot to open its app."}};
  EXPECT_EQ(open(account("someone-else")), choose);
  EXPECT_EQ(open(Json{{"action", "open_app"}}), choose);
  EXPECT_EQ(open(Json{{"action", "open_app"}, {"accountId", 7}}), choose);
  // The account is a known one here, so the extra key alone causes the refusal.
  Json extra = account("grok-bot");
  extra["third"] = true;
  EXPECT_EQ(open(extra), choose);
  // Checked after all four malformed requests: none of them may get as far as opening something.
  EXPECT_TRUE(workspace_.opened().empty());

  // Nothing has been installed in the fixture's workspace yet. The account is known, so this
  // answer does name the bundle.
  EXPECT_EQ(open(account("grok-bot")),
            (Json{{"opened", false},
                  {"bundle", "com.anysphere.sand"},
                  {"message",
                   "macOS cannot find Grok Bot (com.anysphere.sand). Install it in "
                   "Applications, then try again."}}));

  FakeWorkspace::Application refusing;
  refusing.location = "/apps/sand.desktop";
  // The error's domain and code both reach the message, as "(POSIX 13)".
  refusing.outcome.error = OpenError{"POSIX", 13};
  workspace_.install("com.anysphere.sand", refusing);
  EXPECT_EQ(open(account("grok-bot")),
            (Json{{"opened", false},
                  {"bundle", "com.anysphere.sand"},
                  {"message",
                   "macOS refused to open Grok Bot (POSIX 13). Open it from "
                   "Applications, then confirm you\u2019re signed in."}}));
}

TEST_F(AccountAppsTest, NoConfirmationInTimeGivesTheWaitingMessage) {
  // The text names 8 seconds whatever wait was passed; the calls in this test wait 100 ms.
  const Json unconfirmed{
      {"opened", false},
      {"message",
       "macOS hasn\u2019t confirmed the app opened after 8 seconds. Select it in the "
       "Dock or open it from Applications, then confirm you\u2019re signed in."}};
  FakeWorkspace::Application slow = installed(true, true);
  slow.never = true;
  workspace_.install("com.meta.endo", slow);
  EXPECT_EQ(open(account("muse-winner"), std::chrono::milliseconds(100)), unconfirmed);

  // Confirmed after the wait: the late answer is dropped.
  slow.never = false;
  // The answer is due at 300 ms, but open() gives up at 100 ms and its AccountApps is destroyed on
  // return. A late answer must therefore not depend on that object.
  slow.delay = std::chrono::milliseconds(300);
  workspace_.install("com.meta.endo", slow);
  EXPECT_EQ(open(account("muse-winner"), std::chrono::milliseconds(100)), unconfirmed);
}

TEST_F(AccountAppsTest, AnAppJustOpenedIsBroughtForwardOnceItRuns) {
  const Json inFront{
      {"opened", true},
      {"bundle", "com.meta.endo"},
      {"activated", true},
      {"visible", true},
      {"message", "Muse is open and brought to the front. Return here when you\u2019re ready."}};
  // Its window shows a moment after the process started.
  FakeWorkspace::Application slow = installed(true, true);
  // The elapsed time checked below must reach these 600 ms, which shows that open() waited for the
  // process to run and did not answer at launch. The single activation shows that it was not asked
  // repeatedly meanwhile.
  slow.runsAfter = std::chrono::milliseconds(600);
  workspace_.install("com.meta.endo", slow);
  workspace_.setFrontmost("com.example.other");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(open(account("muse-winner")), inFront);
  EXPECT_GE(std::chrono::steady_clock::now() - start, slow.runsAfter);
  EXPECT_EQ(workspace_.activated(), std::vector<int32_t>{kPid});

  // One that never runs within the wait is not confirmed, and never
  // activated.
  FakeWorkspace other;
  FakeWorkspace::Application never = installed(true, true);
  never.neverRuns = true;
  other.install("com.meta.endo", never);
  EXPECT_EQ(open(account("muse-winner"), std::chrono::milliseconds(300), &other)["message"],
            "macOS hasn\u2019t confirmed the app opened after 8 seconds. Select it in the Dock or "
            "open it from Applications, then confirm you\u2019re signed in.");
  EXPECT_TRUE(other.activated().empty());
}

}  // namespace
}  // namespace qx::helper
