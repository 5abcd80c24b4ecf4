/*
 * Checks the activate, restore and focus_window commands, and activate() called directly, on a
 * fake desktop. A test sets how the application reacts to being asked forward, sends a request
 * through call(), then compares the answer with the activations, openings and attribute writes the
 * desktop holds. Polling is measured on the desktop's own clock, which allows exact durations.
 */
#include "crew-helper/native/Activation.hpp"

#include <unistd.h>

#include "DesktopControlFixture.hpp"

namespace qx::native::testing {
namespace {

class ActivationTest : public DesktopControlTest {
 protected:
  double now() { return desktop_.now(); }
};

TEST_F(ActivationTest, ComesForwardWithinThePollingWindow) {
  struct Case {
    const char* name;
    FakeDesktop::Forward forward;
    bool ownerReturns;  // touches the mouse half a second in
    bool answer;
    bool reopened;   // asked the workspace at the decision check
    double seconds;  // fake time the polling took
  };
  // The first delay applies to a direct activation, the second to an opening through the
  // workspace; nullopt means it never comes forward. A delay of 0.49 is noticed at 0.5. The
  // owner's touch comes just after 0.45 but ends the attempt at 1.0, where the workspace would
  // have been asked.
  const Case cases[] = {
      {"at once", {0.0, 0.0}, false, true, false, 0},
      {"after half a second", {0.49, std::nullopt}, false, true, false, 0.5},
      {"only through the workspace", {std::nullopt, 0.0}, false, true, true, 1.05},
      {"never", {std::nullopt, std::nullopt}, false, false, true, 3.0},
      {"owner returns", {std::nullopt, 0.0}, true, false, false, 1.0},
  };
  for (const Case& c : cases) {
    desktop_.setFrontmost(kOwnersApp);
    desktop_.setIdle(1000);
    desktop_.setForward(kChat, c.forward);
    // The desktop is shared by the rows and its list of openings keeps growing, so each row
    // compares the difference.
    const size_t opensBefore = desktop_.opens().size();
    const double start = now();
    bool touched = false;
    desktop_.onWait([&](double) {
      if (c.ownerReturns && !touched && now() - start > 0.45) {
        desktop_.touchInput();
        touched = true;
      }
    });
    EXPECT_EQ(call({{"cmd", "activate"}, {"bundle", kChat}}), (Json{{"ok", c.answer}})) << c.name;
    EXPECT_NEAR(now() - start, c.seconds, 1e-6) << c.name;
    const auto opens = desktop_.opens();
    EXPECT_EQ(opens.size() - opensBefore, c.reopened ? 1u : 0u) << c.name;
    if (c.reopened) {
      const platform::OpenOptions& o = opens.back().options;
      EXPECT_EQ(opens.back().location, "/Applications/com.meta.endo.app");
      EXPECT_TRUE(o.activates);
      EXPECT_FALSE(o.createsNewInstance || o.allowsSubstitution || o.promptsUser ||
                   o.addsToRecentItems);
    }
  }
  // The hook holds references to locals of the loop body, which are gone by now, so it must not
  // stay installed.
  desktop_.onWait(nullptr);
}

TEST_F(ActivationTest, AFrontmostApplicationIsNotAskedAgain) {
  desktop_.setFrontmost(kChat);
  EXPECT_EQ(call({{"cmd", "activate"}, {"bundle", kChat}}), (Json{{"ok", true}}));
  EXPECT_TRUE(desktop_.activations().empty());
  // Not running: nothing to ask either.
  EXPECT_EQ(call({{"cmd", "state"}, {"bundle", kOtherChat}})["running"], 0);
  EXPECT_FALSE(activate(desktop_, kOtherChat));
  EXPECT_TRUE(desktop_.activations().empty());
}

TEST_F(ActivationTest, HandsOverItsOwnActivationFirst) {
  // Registered under this process's own pid, so the desktop sees the caller itself in front and
  // activate() has a turn to yield.
  desktop_.addApplication("com.example.zel.desktop.crew-helper", ::getpid());
  desktop_.setFrontmost("com.example.zel.desktop.crew-helper");
  EXPECT_TRUE(activate(desktop_, kChat));
  EXPECT_EQ(desktop_.yields(), std::vector<int32_t>{kChatPid});
  const auto activations = desktop_.activations();
  ASSERT_EQ(activations.size(), 1u);
  EXPECT_EQ(activations[0].options, platform::activation::kIgnoringOtherApps);
}

TEST_F(ActivationTest, RestoreCountsTheWindowsItBroughtBack) {
  EXPECT_EQ(call({{"cmd", "restore"}, {"bundle", kChat}}), (Json{{"ok", 0}, {"restored", 0}}));
  desktop_.put(window_, ax::kMinimized, true);
  // Both windows are now minimized, one marked with a boolean and one with a number. The write to
  // this one fails, so of the two only the first is counted.
  desktop_.put(settings_, ax::kMinimized, 1.0);
  desktop_.failWrite(settings_, ax::kMinimized, ax::kCannotComplete);
  EXPECT_EQ(call({{"cmd", "restore"}, {"bundle", kChat}}), (Json{{"ok", 1}, {"restored", 1}}));
  EXPECT_EQ(desktop_.get(window_, ax::kMinimized), Value(false));
  // Restoring windows must not bring the application forward.
  EXPECT_TRUE(desktop_.activations().empty());
}

TEST_F(ActivationTest, FocusWindowRaisesAndFocusesTheNamedWindow) {
  Json request = {{"cmd", "focus_window"}, {"bundle", kChat}};
  // The key has no frame; with a window number given, findWindow() does not need one.
  request["window"] = {{"t", "Settings"}, {"pid", kChatPid}, {"wid", kSettingsWindowNumber}};
  EXPECT_EQ(call(request), (Json{{"ok", 1}}));
  EXPECT_EQ(front(), kChat);
  EXPECT_EQ(desktop_.get(app_, ax::kFocusedWindow), Value(settings_));
  EXPECT_EQ(desktop_.screenWindows().front().number, kSettingsWindowNumber);

  // The focus write is refused: raised, but not focused.
  desktop_.failWrite(app_, ax::kFocusedWindow, ax::kCannotComplete);
  request["window"] = chatWindowKey();
  EXPECT_EQ(call(request), (Json{{"ok", 0}}));
}

TEST_F(ActivationTest, FocusWindowRefusesAClosedWindowBeforeActivating) {
  Json request = {{"cmd", "focus_window"}, {"bundle", kChat}, {"window", chatWindowKey()}};
  desktop_.closeWindow(window_);
  EXPECT_EQ(call(request), refused("window_gone"));
  // The window is looked up first, so a stale key does not disturb what the owner has in front.
  EXPECT_TRUE(desktop_.activations().empty());

  request["window"] = {{"t", "Settings"}, {"pid", kChatPid}, {"wid", kSettingsWindowNumber}};
  // Neither route brings the application forward now, so a valid key still ends in a refusal.
  desktop_.setForward(kChat, {std::nullopt, std::nullopt});
  EXPECT_EQ(call(request), refused("not_frontmost"));
  EXPECT_EQ(front(), kOwnersApp);
}

}  // namespace
}  // namespace qx::native::testing
