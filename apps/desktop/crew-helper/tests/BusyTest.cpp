#include "crew-helper/native/Busy.hpp"

#include <functional>

#include "DesktopControlFixture.hpp"

namespace qx::native::testing {
namespace {

namespace presentation = platform::presentation;
using platform::SessionFacts;
using platform::WindowInfo;

class BusyTest : public DesktopControlTest {};

TEST(DesktopBusy, EachFactThatMayMeanSomeoneIsWatchingCounts) {
  struct Case {
    const char* name;
    std::function<void(FakeDesktop&)> arrange;
    bool busy;
  };
  const auto options = [](uint64_t bits) {
    return [bits](FakeDesktop& d) { d.setPresentationOptions(bits); };
  };
  const auto onScreen = [](std::string owner, std::optional<std::string> name) {
    return [owner, name](FakeDesktop& d) {
      d.addScreenWindow(WindowInfo{77, 1, {0, 0, 10, 10}, 25, owner, name});
    };
  };
  const Case cases[] = {
      {"nothing", [](FakeDesktop&) {}, false},
      {"no session", [](FakeDesktop& d) { d.setSession(std::nullopt); }, true},
      {"locked",
       [](FakeDesktop& d) {
         d.setSession(SessionFacts{true, true});
       },
       true},
      {"lock state unknown",
       [](FakeDesktop& d) {
         d.setSession(SessionFacts{{}, true});
       },
       false},
      {"switched away",
       [](FakeDesktop& d) {
         d.setSession(SessionFacts{false, false});
       },
       true},
      {"console unknown",
       [](FakeDesktop& d) {
         d.setSession(SessionFacts{false, {}});
       },
       true},
      {"secure input", [](FakeDesktop& d) { d.setSecureInput(true); }, true},
      {"displays unreadable", [](FakeDesktop& d) { d.setDisplays(std::nullopt); }, true},
      {"a display captured",
       [](FakeDesktop& d) {
         d.setDisplays(std::vector<uint32_t>{1, 2});
         d.setCaptured(2, true);
       },
       true},
      {"menu bar hidden", options(presentation::kHideMenuBar), false},
      {"menu bar auto-hidden", options(presentation::kAutoHideMenuBar), false},
      {"dock hidden", options(presentation::kHideDock), false},
      {"menu bar and dock hidden", options(presentation::kHideMenuBar | presentation::kHideDock),
       true},
      {"both auto-hidden", options(presentation::kAutoHideMenuBar | presentation::kAutoHideDock),
       true},
      {"no process switching", options(presentation::kDisableProcessSwitching), true},
      {"no force quit", options(presentation::kDisableForceQuit), true},
      {"sharing indicator", onScreen("Control Center", "StatusIndicator"), true},
      {"other control center window", onScreen("Control Center", "Battery"), false},
      {"screensharingd", onScreen("screensharingd", std::nullopt), true},
      {"Screen Sharing", onScreen("Screen Sharing", "Mac"), true},
      {"names are case-sensitive", onScreen("screen sharing", "Mac"), false},
      {"window list unreadable", [](FakeDesktop& d) { d.setWindowListReadable(false); }, true},
      {"shared without a window", [](FakeDesktop& d) { d.setScreenShared(true); }, true},
      {"full screen",
       [](FakeDesktop& d) {
         const Element app = d.addApplication(kChat, kChatPid);
         d.put(d.addWindow(app, "Film", {0, 0, 10, 10}, 5), ax::kFullScreen, true);
         d.setFrontmost(kChat);
       },
       true},
      {"full screen as a number",
       [](FakeDesktop& d) {
         const Element app = d.addApplication(kChat, kChatPid);
         d.put(d.addWindow(app, "Film", {0, 0, 10, 10}, 5), ax::kFullScreen, 0.0);
         d.setFrontmost(kChat);
       },
       false},
  };
  for (const Case& c : cases) {
    FakeDesktop desktop;
    desktop.setTrusted(true);
    c.arrange(desktop);
    EXPECT_EQ(desktopBusy(desktop), c.busy) << c.name;
  }
}

TEST_F(BusyTest, QuietAsksNothingElseBeforeTwentySeconds) {
  desktop_.setIdle(19.9);
  EXPECT_FALSE(quiet(desktop_));
  EXPECT_EQ(desktop_.calls("idleSeconds"), 1);
  EXPECT_EQ(desktop_.calls("session"), 0);
  EXPECT_EQ(desktop_.calls("onScreenWindows"), 0);
  desktop_.setIdle(20);
  EXPECT_TRUE(quiet(desktop_));
  EXPECT_EQ(desktop_.calls("session"), 1);
}

TEST_F(BusyTest, ALockedScreenReportsNoIdleTime) {
  desktop_.setIdle(5 * 3600);
  EXPECT_EQ(call({{"cmd", "state"}, {"bundle", kChat}})["idle"], 5 * 3600.0);
  desktop_.setSession(SessionFacts{true, true});
  EXPECT_EQ(call({{"cmd", "state"}, {"bundle", kChat}})["idle"], 0);
}

TEST_F(BusyTest, ScreenSharingStopsEveryForegroundAction) {
  desktop_.addScreenWindow({88, 3, {0, 0, 10, 10}, 0, "screensharingd", std::nullopt});
  Json paste = on("paste");
  paste["text"] = "hi";
  Json keyReturn = on("key_return");
  keyReturn["expectedText"] = "hi";
  for (const Json& request : {on("click_fg"), paste, keyReturn}) {
    EXPECT_EQ(call(request), refused("user_active")) << request["cmd"];
  }
  EXPECT_TRUE(desktop_.activations().empty());
  EXPECT_TRUE(desktop_.events().empty());
}

}  // namespace
}  // namespace qx::native::testing
