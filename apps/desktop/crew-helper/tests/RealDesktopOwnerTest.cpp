// The busy guard on a real desktop against software nobody here wrote:
// another program typing and moving the pointer through XTest (xdotool), a
// VNC server attached to the display (x11vnc), and a screen cast into
// PipeWire by GNOME's compositor (mutter, headless). Through
// qx_native_muse_request with the Linux backend, as the helper runs it.
#include <gtest/gtest.h>

#include <filesystem>

#include "RealDesktopFixture.hpp"
#include "crew-helper/native/DesktopControl.hpp"
#include "crew-helper/native/Native.h"
#include "platform/linux/ScreenSharing.hpp"
#include "support/Process.hpp"
#include "support/testing/TempDir.hpp"

namespace qx::native::testing {
namespace {

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new RealDesktop());

const Json kUserActive{{"ok", false}, {"error", "user_active"}};

class RealDesktopOwnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(RealDesktop::instance, nullptr);
    install(desktop());
    // Tests that make the owner active leave 20 s for the next one.
    ASSERT_TRUE(world().waitUntilAway(45)) << "the owner never counted as away";
  }
  void TearDown() override { uninstall(); }

  static RealDesktop& world() { return *RealDesktop::instance; }
  static platform::LinuxDesktop& desktop() { return world().desktop(); }

  static Json ask(Json request) {
    return askNative(std::move(request), kEndo);
  }

  static Json aimed(const std::string& cmd, const std::string& role, const std::string& title,
                    const std::string& description = "") {
    const Json nodes = ask({{"cmd", "snapshot"}})["nodes"];
    const Json node = findNode(nodes, role, title, description);
    EXPECT_FALSE(node.is_null()) << role << " " << title;
    Json request = aimAt(node, nodes[0]["wk"]);
    request["cmd"] = cmd;
    return request;
  }

  static Json pasteOf(const std::string& text) {
    Json paste = aimed("paste", "AXTextArea", "Message");
    paste["text"] = text;
    return paste;
  }

  static double idle() { return ask({{"cmd", "state"}})["idle"].get<double>(); }

  // Empties the editor through the accessibility layer, past every guard.
  static void clearDraft() {
    const auto app = desktop().applicationElement(world().appPid());
    std::vector<platform::Element> pending{app};
    while (!pending.empty()) {
      const platform::Element element = pending.back();
      pending.pop_back();
      if (desktop().attribute(element, ax::kRole) ==
          platform::Value(std::string(ax::kRoleTextArea))) {
        ASSERT_EQ(desktop().setAttribute(element, ax::kValue, std::string()), ax::kSuccess);
        return;
      }
      for (const char* children : {ax::kWindows.data(), ax::kChildren.data()}) {
        auto list = desktop().attribute(element, children);
        if (auto* found = std::get_if<std::vector<platform::Element>>(&list)) {
          pending.insert(pending.end(), found->begin(), found->end());
        }
      }
    }
    FAIL() << "no editor";
  }

  // Another X client on the display: xdotool with these arguments.
  static void xdotool(const std::vector<std::string>& args) {
    support::ProcessOptions options;
    options.path = "/usr/bin/xdotool";
    options.args = args;
    options.timeLimit = std::chrono::seconds(30);
    const auto result = support::runProcess(options);
    ASSERT_TRUE(result.exited && result.status == 0) << result.err;
  }
};

// x11vnc shows the display to whoever connects and takes their input; while
// it is attached nothing acts, and once it has gone everything goes ahead.
TEST_F(RealDesktopOwnerTest, AVncServerOnTheDisplayMakesItBusyUntilItLeaves) {
  clearDraft();
  ASSERT_FALSE(desktop().screenShared());
  support::testing::TempDir dir("vnc");
  const int32_t vnc =
      world().session().run({"x11vnc", "-display", world().session().display(), "-rfbport", "0",
                             "-unixsock", dir.file("vnc.sock"), "-nopw", "-forever", "-shared"});
  ASSERT_TRUE(eventually([] { return desktop().screenShared(); }, 30))
      << "x11vnc never showed among the display's clients";
  EXPECT_EQ(ask({{"cmd", "state"}})["idle"], 0) << "a shared desktop reports no idle time";
  EXPECT_EQ(ask(pasteOf("never while someone watches")), kUserActive);
  Json click = aimed("click_fg", "AXGroup", "", kFlatLabel);
  click["fx"] = 0.3;
  click["fy"] = 0.5;
  EXPECT_EQ(ask(click), kUserActive);

  world().session().stop(vnc);
  ASSERT_TRUE(eventually([] { return !desktop().screenShared(); }, 30));
  EXPECT_GE(idle(), kAway) << "attaching is no input";
  EXPECT_EQ(ask(pasteOf("after the viewer left")), (Json{{"ok", true}, {"draftMatches", true}}));
  clearDraft();
}

// GNOME's compositor casting its screen into PipeWire: what its remote
// desktop and the portals' screen sharing do.
TEST_F(RealDesktopOwnerTest, AScreenCastIntoPipeWireMakesTheDesktopBusy) {
  support::testing::TempDir pipewire("pipewire");
  const std::map<std::string, std::string> env{{"PIPEWIRE_RUNTIME_DIR", pipewire.path()}};
  ::setenv("PIPEWIRE_RUNTIME_DIR", pipewire.path().c_str(), 1);
  world().session().run({"pipewire"}, env);
  ASSERT_TRUE(eventually(
      [&] { return std::filesystem::exists(pipewire.file("pipewire-0")); }, 30));
  EXPECT_FALSE(desktop().screenShared()) << "PipeWire alone shares nothing";
  const int32_t mutter = world().session().run(
      {"mutter", "--headless", "--wayland", "--no-x11", "--virtual-monitor", "640x480"}, env);
  const int32_t cast = world().session().run({"/usr/bin/python3", QX_SCREEN_CAST_SCRIPT}, env);

  ASSERT_TRUE(eventually([] { return desktop().screenShared(); }, 60))
      << "the screen cast never showed in PipeWire";
  EXPECT_EQ(ask({{"cmd", "state"}})["idle"], 0);
  EXPECT_EQ(ask(pasteOf("never while the screen is cast")), kUserActive);

  world().session().stop(cast);
  EXPECT_TRUE(eventually([] { return !desktop().screenShared(); }, 30))
      << "the cast ended with its session";
  world().session().stop(mutter);
  EXPECT_GE(idle(), kAway);
  ::unsetenv("PIPEWIRE_RUNTIME_DIR");
  EXPECT_FALSE(desktop().screenShared()) << "PipeWire gone: nothing to ask";
}

TEST_F(RealDesktopOwnerTest, TheBackendsOwnPastesClicksAndReturnsNeverMakeTheOwnerActive) {
  clearDraft();
  EXPECT_EQ(ask(pasteOf("own words")), (Json{{"ok", true}, {"draftMatches", true}}));
  Json send = aimed("key_return", "AXTextArea", "Message");
  send["expectedText"] = "own words";
  EXPECT_EQ(ask(send), (Json{{"ok", true}}));
  EXPECT_TRUE(eventually([] { return world().loggedSent("own words"); }));
  Json click = aimed("click_fg", "AXGroup", "", kFlatLabel);
  click["fx"] = 0.3;
  click["fy"] = 0.5;
  EXPECT_EQ(ask(click), (Json{{"ok", true}}));
  EXPECT_GE(desktop().idleSeconds(), kAway);
  EXPECT_GE(idle(), kAway);
  clearDraft();
}

// xdotool types through XTest, as VNC servers, on-screen keyboards and
// scripts do: that is the owner at work.
TEST_F(RealDesktopOwnerTest, AnotherClientTypingThroughXTestIsTheOwner) {
  clearDraft();
  const Json paste = pasteOf("not over the owner's typing");
  const Json press = aimed("press", "AXButton", "Send");
  xdotool({"type", "--delay", "20", "typed"});
  EXPECT_LT(desktop().idleSeconds(), 10.0);
  EXPECT_EQ(ask(paste), kUserActive);
  EXPECT_EQ(ask({{"cmd", "activate"}}), kUserActive);
  EXPECT_EQ(ask(press), kUserActive);
  EXPECT_FALSE(world().loggedSent("typed")) << "nothing was sent";
  clearDraft();
}

// Absolute pointer motion through XTest makes no raw input event; it shows
// in the XTEST pointer's idle counter.
TEST_F(RealDesktopOwnerTest, AnotherClientMovingThePointerThroughXTestIsTheOwner) {
  const platform::Point at = desktop().cursorLocation();
  xdotool({"mousemove", std::to_string(static_cast<int>(at.x) + 40),
           std::to_string(static_cast<int>(at.y) + 30)});
  EXPECT_LT(desktop().idleSeconds(), 10.0);
  EXPECT_EQ(ask(pasteOf("not under the owner's pointer")), kUserActive);
  EXPECT_LT(idle(), 10.0);
}

}  // namespace
}  // namespace qx::native::testing
