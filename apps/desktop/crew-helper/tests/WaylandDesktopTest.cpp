// Desktop control in a GNOME Wayland session, through qx_native_muse_request
// with the session's backend: the stand-in chat app as a Wayland-native
// window, driven through AT-SPI and the compositor's remote-desktop session,
// with the session's clipboard; a second copy under XWayland, driven by the
// X11 side.
#include <gtest/gtest.h>

#include <thread>

#include "WaylandDesktopFixture.hpp"
#include "crew-helper/AccountApps.hpp"
#include "crew-helper/native/DesktopControl.hpp"
#include "crew-helper/native/Native.h"

namespace qx::native::testing {
namespace {

namespace pasteboard = platform::pasteboard;

// Runs at static initialisation, before main(). googletest owns the object from then on, calls its
// SetUp() once before the first test and its TearDown() after the last, so the tests share one
// session, one clipboard and the same running chat apps.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new WaylandDesktop());

class WaylandDesktopTest : public ::testing::Test {
 protected:
  // A failed ASSERT here skips the test body, but TearDown() and its uninstall() still run.
  void SetUp() override {
    ASSERT_NE(WaylandDesktop::instance, nullptr);
    install(desktop());
    // Guarded commands answer user_active while the owner's idle time is short, so each test first
    // waits until it reaches kAway. The wait gives up after 40 seconds.
    ASSERT_TRUE(world().waitUntilAway()) << "the owner never counted as away";
  }
  void TearDown() override { uninstall(); }

  static WaylandDesktop& world() { return *WaylandDesktop::instance; }
  static platform::Desktop& desktop() { return world().desktop(); }

  static Json ask(Json request, const char* bundle = kEndo) {
    return askNative(std::move(request), bundle);
  }

  static Json snapshot(const char* bundle = kEndo) {
    const Json answer = ask({{"cmd", "snapshot"}}, bundle);
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    return answer["nodes"];
  }

  // Takes a fresh snapshot on each call, so the request describes the element as it is now.
  // nodes[0] is the window itself, and its "wk" key ties the request to that window. The bundle is
  // written into the request because callers pass the result to ask() without naming the bundle
  // again.
  static Json aimed(const std::string& cmd, const std::string& role, const std::string& title,
                    const std::string& description = "", const char* bundle = kEndo) {
    const Json nodes = snapshot(bundle);
    const Json node = findNode(nodes, role, title, description);
    EXPECT_FALSE(node.is_null()) << role << " " << title;
    Json request = aimAt(node, nodes[0]["wk"]);
    request["cmd"] = cmd;
    request["bundle"] = bundle;
    return request;
  }

  // Sends no expectedText, so the write does not depend on what an earlier test left in the
  // editor. set_value reports success as the number 1, where paste and key_return report true.
  static void clearDraft(const char* bundle = kEndo) {
    Json request = aimed("set_value", "AXTextArea", "Message", "", bundle);
    request["text"] = "";
    ASSERT_EQ(ask(request)["ok"], 1);
  }

  static std::string draft(const char* bundle = kEndo) {
    const Json editor = findNode(snapshot(bundle), "AXTextArea", "Message");
    return editor["v"].is_string() ? editor["v"].get<std::string>() : "<none>";
  }

  // Another program of the session owning the clipboard with `text`:
  // wl-copy, as long as it runs.
  struct OtherOwner {
    int32_t pid = 0;
    // Ends wl-copy when the test lets go of the owner, so a test has to keep the returned pointer
    // for as long as it needs the other program. A pid of 0 means nothing was started.
    ~OtherOwner() {
      if (pid) world().session().stop(pid);
    }
  };
  // The change count is read before wl-copy starts and has to rise above that value. Without the
  // wait a test could go on while the previous clipboard content is still in place.
  static std::unique_ptr<OtherOwner> otherOwner(const std::string& text) {
    const int64_t before = desktop().pasteboardChangeCount();
    auto owner = std::make_unique<OtherOwner>();
    // Without --foreground wl-copy forks into the background, and this pid would no longer be the
    // process that holds the clipboard.
    owner->pid = world().session().run({"wl-copy", "--foreground", text});
    EXPECT_TRUE(eventually([&] { return desktop().pasteboardChangeCount() > before; }))
        << "wl-copy never took the clipboard";
    return owner;
  }
  // What another program pastes now.
  static std::string pasted(const std::string& type = "text/plain;charset=utf-8") {
    // The quotes keep the shell from ending the command at the semicolon in the default type.
    // --no-newline lets the tests compare the text exactly.
    return outputOf("wl-paste --no-newline --type '" + type + "' 2>/dev/null");
  }
  static std::string pastedTypes() { return outputOf("wl-paste --list-types 2>/dev/null"); }
};

TEST_F(WaylandDesktopTest, TheSessionBackendIsTrustedAndSeesTheWaylandChatApp) {
  EXPECT_NE(dynamic_cast<platform::SessionDesktop*>(&desktop()), nullptr)
      << "a GNOME Wayland session gets the session backend";
  const Json trusted = ask({{"cmd", "trusted"}});
  EXPECT_EQ(trusted["trusted"], true) << "accessibility on and the input session granted";
  EXPECT_EQ(trusted["backend"], "signed-app-native");

  const Json state = ask({{"cmd", "state"}});
  EXPECT_EQ(state["ok"], true);
  EXPECT_EQ(state["running"], 1);
  EXPECT_EQ(state["windows"], 1);
  EXPECT_EQ(state["minimized"], 0);
  EXPECT_GE(state["idle"].get<double>(), 20.0) << "nobody touched the session since it started";
}

// Two properties of the window key matter here: it leads back to the same window when it is sent
// with a later snapshot, and its number cannot be mistaken for an X window id. X ids have 32 bits,
// so numbers from 4294967296 upwards are free for Wayland windows.
TEST_F(WaylandDesktopTest, SnapshotNamesTheWindowByItsOwnFrameAndANumberOfItsOwn) {
  const Json nodes = snapshot();
  ASSERT_FALSE(nodes.empty());
  const Json& window = nodes[0];
  EXPECT_EQ(window["p"], "w0");
  EXPECT_EQ(window["r"], "AXWindow");
  EXPECT_EQ(window["t"], kEndoName);
  const Json& key = window["wk"];
  EXPECT_EQ(key["pid"], world().endoPid());
  ASSERT_TRUE(key["f"].is_array() && key["f"].size() == 4) << key.dump();
  EXPECT_EQ(key["f"][0], 0) << "a Wayland window knows no place of its own";
  EXPECT_EQ(key["f"][1], 0);
  ASSERT_TRUE(key["wid"].is_number()) << key.dump();
  EXPECT_GE(key["wid"].get<int64_t>(), kFirstWaylandWindow);

  const Json editor = findNode(nodes, "AXTextArea", "Message");
  ASSERT_FALSE(editor.is_null());
  EXPECT_EQ(editor["en"], true);
  EXPECT_FALSE(findNode(nodes, "AXButton", "Send").is_null());
  EXPECT_FALSE(findNode(nodes, "AXGroup", "", kFlatLabel).is_null());

  // With a single window open, a snapshot limited to this key has to find as many nodes as the one
  // without it.
  EXPECT_EQ(ask({{"cmd", "snapshot"}, {"window", key}})["nodes"].size(), nodes.size());
  Json gone = key;
  // Only the number changes; pid and frame still fit the open window. The answer window_gone shows
  // that a near match is not accepted in its place.
  gone["wid"] = key["wid"].get<int64_t>() + 1000;
  EXPECT_EQ(ask({{"cmd", "snapshot"}, {"window", gone}}),
            (Json{{"ok", false}, {"error", "window_gone"}}));
}

TEST_F(WaylandDesktopTest, PressSendsTheDraftWhileTheOwnerIsAway) {
  clearDraft();
  Json write = aimed("set_value", "AXTextArea", "Message");
  write["text"] = "pressed on wayland";
  // Names the draft the caller believes is there, which after clearDraft() is the empty string.
  write["expectedText"] = "";
  ASSERT_EQ(ask(write)["ok"], 1);
  EXPECT_EQ(ask(aimed("press", "AXButton", "Send")), (Json{{"ok", 1}}));
  // The app writes its log in its own process, so the entry may come after the answer to the
  // press.
  EXPECT_TRUE(eventually([] { return world().loggedSent(kEndoName, "pressed on wayland"); }));
  EXPECT_TRUE(eventually([] { return draft().empty(); })) << draft();
  // The button exists and the owner is away, so the refusal comes from what the button is and not
  // from the moment.
  EXPECT_EQ(ask(aimed("press", "AXButton", "Attach file")),
            (Json{{"ok", false}, {"error", "never_press"}}));
}

TEST_F(WaylandDesktopTest, PasteMatchesTheDraftRestoresTheClipboardAndReturnSends) {
  clearDraft();
  const auto other = otherOwner("the owner's own words");
  ASSERT_EQ(pasted(), "the owner's own words");

  Json paste = aimed("paste", "AXTextArea", "Message");
  // The editor gives the text back with "\n" alone, yet draftMatches is true: line ends are evened
  // out before the comparison. The expectedText further down uses "\r\n" for the same reason.
  paste["text"] = "line one\r\nline two";
  EXPECT_EQ(ask(paste), (Json{{"ok", true}, {"draftMatches", true}}));
  EXPECT_EQ(draft(), "line one\nline two");

  // The owner's text is back, served by the helper now and marked private.
  EXPECT_EQ(pasted(), "the owner's own words");
  const std::string types = pastedTypes();
  EXPECT_NE(types.find(pasteboard::kConcealed), std::string::npos) << types;
  EXPECT_NE(types.find(pasteboard::kTransient), std::string::npos) << types;
  EXPECT_EQ(pasted("x-kde-passwordManagerHint"), "secret");

  Json wrong = aimed("key_return", "AXTextArea", "Message");
  // The wrong text is tried first, while the draft is still there. The successful send after it
  // shows that the refusal left the draft as it was.
  wrong["expectedText"] = "something else";
  EXPECT_EQ(ask(wrong), (Json{{"ok", false}, {"error", "draft_changed"}}));

  Json send = aimed("key_return", "AXTextArea", "Message");
  send["expectedText"] = "line one\r\nline two";
  EXPECT_EQ(ask(send), (Json{{"ok", true}}));
  EXPECT_TRUE(eventually([] { return world().loggedSent(kEndoName, "line one\nline two"); }));
  EXPECT_TRUE(eventually([] { return draft().empty(); })) << draft();

  // A full editor refuses a paste and leaves the clipboard alone.
  Json write = aimed("set_value", "AXTextArea", "Message");
  write["text"] = "half typed";
  ASSERT_EQ(ask(write)["ok"], 1);
  // An equal count afterwards rules out a paste that wrote the clipboard and then put the old text
  // back, which comparing the text alone would miss.
  const int64_t untouched = desktop().pasteboardChangeCount();
  EXPECT_EQ(ask(paste), (Json{{"ok", false}, {"error", "draft_changed"}}));
  EXPECT_EQ(desktop().pasteboardChangeCount(), untouched);
  // The next test meets the same running app, so the half typed text must not stay behind.
  clearDraft();
}

TEST_F(WaylandDesktopTest, AClickGoesToTheElementAtItsPointWithoutMovingThePointer) {
  Json click = aimed("click_fg", "AXGroup", "", kFlatLabel);
  // Without a point the click on the flat label is refused. The same request with fx and fy goes
  // through, and the focus landing on the text field shows which element received it.
  EXPECT_EQ(ask(click), (Json{{"ok", false}, {"error", "never_press"}}));
  click["fx"] = 0.3;
  click["fy"] = 0.5;
  EXPECT_EQ(ask(click), (Json{{"ok", true}}));
  EXPECT_TRUE(eventually([] { return findNode(snapshot(), "AXTextField")["fo"] == true; }))
      << "the click focused the field's entry: " << findNode(snapshot(), "AXTextField").dump();
}

TEST_F(WaylandDesktopTest, TheXWaylandAppIsDrivenByTheX11SideAndTheWaylandAppComesBack) {
  const Json state = ask({{"cmd", "state"}}, kSand);
  EXPECT_EQ(state["running"], 1);
  EXPECT_EQ(state["windows"], 1);
  const Json nodes = snapshot(kSand);
  ASSERT_FALSE(nodes.empty());
  const Json& key = nodes[0]["wk"];
  ASSERT_TRUE(key["wid"].is_number()) << key.dump();
  // The number tells the two sides apart: below 2^32 it is an X window, from there on a Wayland
  // one.
  EXPECT_LT(key["wid"].get<int64_t>(), kFirstWaylandWindow) << "an X window id";

  clearDraft(kSand);
  const auto other = otherOwner("kept while pasting into X11");
  Json paste = aimed("paste", "AXTextArea", "Message", "", kSand);
  paste["text"] = "typed through XWayland";
  EXPECT_EQ(ask(paste), (Json{{"ok", true}, {"draftMatches", true}}));
  EXPECT_EQ(pasted(), "kept while pasting into X11");
  Json send = aimed("key_return", "AXTextArea", "Message", "", kSand);
  send["expectedText"] = "typed through XWayland";
  EXPECT_EQ(ask(send), (Json{{"ok", true}}));
  EXPECT_TRUE(eventually([] { return world().loggedSent(kSandName, "typed through XWayland"); }));
  // The foreground goes back to the Wayland app, through its own activation.
  EXPECT_TRUE(eventually([] { return desktop().frontmostApplication() == kEndo; }));

  EXPECT_EQ(ask({{"cmd", "activate"}}, kSand), (Json{{"ok", true}}));
  // Read straight after the answer, without eventually(): activate may report ok only once the app
  // really is in front.
  EXPECT_EQ(desktop().frontmostApplication(), kSand);
  EXPECT_EQ(ask({{"cmd", "activate"}}), (Json{{"ok", true}}));
  EXPECT_EQ(desktop().frontmostApplication(), kEndo);
}

TEST_F(WaylandDesktopTest, AnAccountAppOpensThroughItsEntryAndComesUpInFront) {
  // The X11 copy goes; the entry starts the app again, Wayland-native now.
  world().session().stop(world().sandPid());
  // While the old copy still runs, open_app could find it and bring it forward instead of starting
  // the entry.
  ASSERT_TRUE(eventually([] { return !desktop().runningApplication(kSand).has_value(); }));
  uninstall();
  const auto workspace = platform::sessionWorkspace(desktop());
  support::MainLoop mainQueue;
  // The main queue needs a thread that runs it while this one is inside open().
  std::thread mainThread([&] { mainQueue.run(); });
  const helper::AccountApps apps{workspace.get(), &mainQueue};
  const Json opened = apps.open(Json{{"action", "open_app"}, {"accountId", "grok-bot"}});
  const Json again = apps.open(Json{{"action", "open_app"}, {"accountId", "grok-bot"}});
  const Json back = apps.open(Json{{"action", "open_app"}, {"accountId", "muse-winner"}});
  mainQueue.stop();
  // The loop has to be stopped first, or join() would wait forever. The results are checked only
  // after the join, because an ASSERT that returned earlier would destroy a joinable thread and
  // end the whole program.
  mainThread.join();
  // Gives TearDown() an installed desktop to uninstall again.
  install(desktop());

  EXPECT_EQ(opened, kGrokBotInFront) << opened.dump();
  EXPECT_EQ(again, kGrokBotInFront) << "the running app is brought forward, not started twice";
  EXPECT_EQ(back["activated"], true) << back.dump();
  const auto pid = desktop().runningApplication(kSand);
  ASSERT_TRUE(pid);
  // Three open calls have passed by now, two of them for this app, and it still has one window.
  EXPECT_EQ(world().windowCount(*pid), 1u);
  EXPECT_GE(*pid, 1);
}

// Last: afterwards the owner counts as present for 20 seconds.
TEST_F(WaylandDesktopTest, AKeyFromAnotherClientMakesTheOwnerActiveOurOwnKeysDoNot) {
  clearDraft();
  ASSERT_TRUE(desktop().postKeyEvent({platform::keys::kReturn, true, 0}));
  // Posts the release as well, so that Return does not stay held down in the session.
  ASSERT_TRUE(desktop().postKeyEvent({platform::keys::kReturn, false, 0}));
  EXPECT_GE(desktop().idleSeconds(), kAway) << "the backend's own keys are not the owner's";

  // Built while the owner still counts as away, so the refusal below is the answer to the press
  // itself and not to a snapshot.
  const Json press = aimed("press", "AXButton", "Send");
  // The owner at the keyboard: another client's input session.
  platform::testing::OwnerKeyboard owner;
  ASSERT_TRUE(owner.ready());
  ASSERT_TRUE(owner.tap(0xffe1 /* Shift_L */));
  // The compositor takes a moment with a new session's first key.
  EXPECT_TRUE(eventually([] { return desktop().idleSeconds() < 2.0; }));
  EXPECT_EQ(ask(press), (Json{{"ok", false}, {"error", "user_active"}}));
  // state keeps answering while the owner is active, and reports the short idle time.
  EXPECT_LT(ask({{"cmd", "state"}})["idle"].get<double>(), 2.0);
}

}  // namespace
}  // namespace qx::native::testing
