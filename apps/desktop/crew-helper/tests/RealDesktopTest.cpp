// Desktop control on a real desktop, through qx_native_muse_request with the
// Linux backend: a GTK chat app under Xvfb, driven by AT-SPI and XTest, with
// the X clipboard.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "ClipboardPeers.hpp"
#include "RealDesktopFixture.hpp"
#include "crew-helper/native/DesktopControl.hpp"
#include "crew-helper/native/Native.h"
#include "crew-helper/native/Snapshot.hpp"
#include "support/Crypto.hpp"

namespace qx::native::testing {
namespace {

using platform::PasteboardItem;
namespace pasteboard = platform::pasteboard;

// The initializer runs before main, so googletest knows the environment before it starts a test;
// it also takes ownership of the object. One desktop then serves the whole program, so the
// editor's text, the clipboard, the windows and the owner's idle time carry over from one test to
// the next.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new RealDesktop());

// The tests send requests through ask() and check the answers against the desktop's own view: the
// app's log, the X active window, the clipboard as another client reads it. Because they share one
// chat app, a test that needs an empty editor calls clearDraft() first, and a test that changes a
// window puts it back.
class RealDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here skips the test body, so world() is not dereferenced there without a
    // desktop. googletest still runs TearDown afterwards.
    ASSERT_NE(RealDesktop::instance, nullptr);
    install(desktop());
    // Input from an earlier test would otherwise still count, and acting requests would be
    // answered user_active.
    ASSERT_TRUE(world().waitUntilAway()) << "the owner never counted as away";
  }
  void TearDown() override { uninstall(); }

  static RealDesktop& world() { return *RealDesktop::instance; }
  static platform::LinuxDesktop& desktop() { return world().desktop(); }

  // kEndo is the bundle for requests that name none; a request with its own bundle, as in the
  // kSand checks, is answered for that one.
  static Json ask(Json request) {
    return askNative(std::move(request), kEndo);
  }

  static Json snapshot() {
    const Json answer = ask({{"cmd", "snapshot"}});
    // ASSERT_ macros need a void function, so a refused snapshot is recorded here and the caller
    // carries on with what came back.
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    return answer["nodes"];
  }

  // A request aimed at the snapshot node with that role and title.
  static Json aimed(const std::string& cmd, const std::string& role, const std::string& title,
                    const std::string& description = "") {
    // Each call takes a new snapshot, so the node and window key describe the app at this moment.
    // Tests that need a request to meet a later change build it first and send it afterwards.
    const Json nodes = snapshot();
    const Json node = findNode(nodes, role, title, description);
    EXPECT_FALSE(node.is_null()) << role << " " << title;
    // The first node is the window itself, and its "wk" is the key that ties the request to that
    // window.
    Json request = aimAt(node, nodes[0]["wk"]);
    request["cmd"] = cmd;
    return request;
  }

  // Empties the editor through the accessibility layer.
  static void clearDraft() {
    // No expectedText is sent, so this also clears a draft whose content the test doesn't know.
    // The ASSERT below leaves only this helper, not the calling test.
    Json request = aimed("set_value", "AXTextArea", "Message");
    request["text"] = "";
    ASSERT_EQ(ask(request)["ok"], 1);
  }

  static std::string draft() {
    const Json editor = findNode(snapshot(), "AXTextArea", "Message");
    return editor["v"].is_string() ? editor["v"].get<std::string>() : "<none>";
  }

  // Another program holding the clipboard with `text`.
  static std::unique_ptr<platform::testing::ClipboardClient> otherOwner(const std::string& text) {
    // The caller must hold on to the returned client while its text matters: when the client is
    // destroyed, the clipboard loses its owner.
    auto other = std::make_unique<platform::testing::ClipboardClient>(world().session().display());
    EXPECT_TRUE(other->own({{{std::string(pasteboard::kString), text}}}));
    return other;
  }
};

TEST_F(RealDesktopTest, StateSeesTheChatAppWithOneWindow) {
  const Json trusted = ask({{"cmd", "trusted"}});
  EXPECT_EQ(trusted["trusted"], true);
  EXPECT_EQ(trusted["backend"], "signed-app-native");

  const Json state = ask({{"cmd", "state"}});
  EXPECT_EQ(state["ok"], true);
  EXPECT_EQ(state["running"], 1);
  EXPECT_EQ(state["windows"], 1);
  EXPECT_EQ(state["minimized"], 0);
  EXPECT_EQ(state["frontmost"], kEndo);
  EXPECT_GE(state["idle"].get<double>(), 20.0) << "nobody touched the display since it started";

  // For an app that isn't running, state still answers, with zero counts, while snapshot refuses.
  const Json other = ask({{"cmd", "state"}, {"bundle", kSand}});
  EXPECT_EQ(other["running"], 0);
  EXPECT_EQ(other["windows"], 0);
  EXPECT_EQ(ask({{"cmd", "snapshot"}, {"bundle", kSand}}),
            (Json{{"ok", false}, {"error", "not_running"}}));
}

TEST_F(RealDesktopTest, SnapshotNamesTheWindowAndItsControls) {
  const Json nodes = snapshot();
  ASSERT_FALSE(nodes.empty());
  const Json& window = nodes[0];
  EXPECT_EQ(window["p"], "w0");
  EXPECT_EQ(window["depth"], 0);
  EXPECT_EQ(window["r"], "AXWindow");
  EXPECT_EQ(window["t"], kEndoName);
  EXPECT_EQ(window["wf"], true);
  const Json& key = window["wk"];
  EXPECT_EQ(key["t"], kEndoName);
  EXPECT_EQ(key["pid"], world().appPid());
  ASSERT_TRUE(key["f"].is_array() && key["f"].size() == 4) << key.dump();
  const auto active = world().activeWindow();
  ASSERT_TRUE(active);
  EXPECT_EQ(key["wid"], *active) << "the window number is the X window";

  const Json editor = findNode(nodes, "AXTextArea", "Message");
  ASSERT_FALSE(editor.is_null());
  EXPECT_EQ(editor["en"], true);
  EXPECT_EQ(editor["fo"], true);
  EXPECT_FALSE(findNode(nodes, "AXButton", "Send").is_null());
  EXPECT_FALSE(findNode(nodes, "AXButton", "Attach file").is_null());
  EXPECT_FALSE(findNode(nodes, "AXGroup", "", kFlatLabel).is_null());
  for (const Json& node : nodes) {
    // rfind with position 0 can match only at the start, so this is a prefix test: each path
    // descends from the window's own "w0".
    EXPECT_EQ(node["p"].get<std::string>().rfind("w0", 0), 0u);
  }

  // The same window by its key; a key whose number names no window.
  EXPECT_EQ(ask({{"cmd", "snapshot"}, {"window", key}})["nodes"].size(), nodes.size());
  Json gone = key;
  // Only the number is changed; title, process and frame still fit the open window. The refusal
  // shows that those don't make up for a wrong number.
  gone["wid"] = key["wid"].get<int64_t>() + 1000;
  EXPECT_EQ(ask({{"cmd", "snapshot"}, {"window", gone}}),
            (Json{{"ok", false}, {"error", "window_gone"}}));
}

TEST_F(RealDesktopTest, AWholeTreeReadAnswersWhatTheElementWalkReads) {
  Json read = snapshot();
  ASSERT_FALSE(read.empty());
  const auto app = desktop().applicationElement(world().appPid());
  const Json key = read[0]["wk"];
  const platform::Element window = findWindow(desktop(), app, &key);
  ASSERT_TRUE(window);
  Json walked = Json::array();
  // This reads the same window element by element. The two results are compared whole, order
  // included, so nothing may change the app between the snapshot and this walk.
  walk(desktop(), window, "w0", 0, walked, desktop().now() + 60);
  // The snapshot adds the window key and the "wf" flag to its first node; the walk doesn't, so
  // they go before comparing.
  read[0].erase("wk");
  read[0].erase("wf");
  EXPECT_EQ(read, walked);
}

TEST_F(RealDesktopTest, PressSendsTheDraftWhileTheOwnerIsAway) {
  clearDraft();
  Json write = aimed("set_value", "AXTextArea", "Message");
  write["text"] = "pressed hello";
  write["expectedText"] = "";
  ASSERT_EQ(ask(write)["ok"], 1);

  // JSON keeps numbers and booleans apart, so 1 here and true in the paste and key_return answers
  // are different values and can't be swapped.
  EXPECT_EQ(ask(aimed("press", "AXButton", "Send")), (Json{{"ok", 1}}));
  EXPECT_TRUE(eventually([] { return world().loggedSent("pressed hello"); }));
  // The app handles the press in its own time, so both its log and the emptied editor are polled.
  EXPECT_TRUE(eventually([] { return draft().empty(); })) << draft();

  EXPECT_EQ(ask(aimed("press", "AXButton", "Attach file")),
            (Json{{"ok", false}, {"error", "never_press"}}));
}

TEST_F(RealDesktopTest, PasteMatchesTheDraftRestoresTheClipboardAndReturnSends) {
  clearDraft();
  auto other = otherOwner("the owner's own words");
  ASSERT_TRUE(other);
  // Taken after the other client became owner, so a higher count later comes from the paste.
  const int64_t before = desktop().pasteboardChangeCount();

  Json paste = aimed("paste", "AXTextArea", "Message");
  paste["text"] = "line one\r\nline two";
  // The text goes in with \r\n and the editor holds \n, yet the draft counts as matching: line
  // ends are evened out before comparing. The expectedText of the Return below relies on the same.
  EXPECT_EQ(ask(paste), (Json{{"ok", true}, {"draftMatches", true}}));
  EXPECT_EQ(draft(), "line one\nline two");

  // The owner's text is back, served by the helper now, and marked private.
  EXPECT_GT(desktop().pasteboardChangeCount(), before);
  // The other client reads as a stranger would, from whoever owns the clipboard now, so this is
  // what other programs get.
  const auto items = other->read();
  ASSERT_TRUE(items && items->size() == 1);
  const PasteboardItem& back = items->front();
  EXPECT_EQ(back.at(std::string(pasteboard::kString)), "the owner's own words");
  EXPECT_TRUE(back.count(std::string(pasteboard::kConcealed)));
  EXPECT_TRUE(back.count(std::string(pasteboard::kTransient)));
  // KDE's clipboard manager takes this hint as a sign to leave the content out of its history.
  EXPECT_EQ(back.at("x-kde-passwordManagerHint"), "secret");

  // A draft that is not what the engine expects is never sent.
  Json wrong = aimed("key_return", "AXTextArea", "Message");
  wrong["expectedText"] = "something else";
  EXPECT_EQ(ask(wrong), (Json{{"ok", false}, {"error", "draft_changed"}}));

  Json send = aimed("key_return", "AXTextArea", "Message");
  send["expectedText"] = "line one\r\nline two";
  EXPECT_EQ(ask(send), (Json{{"ok", true}}));
  EXPECT_TRUE(eventually([] { return world().loggedSent("line one\nline two"); }));
  EXPECT_TRUE(eventually([] { return draft().empty(); })) << draft();

  // A full editor refuses a paste and leaves the clipboard alone.
  Json write = aimed("set_value", "AXTextArea", "Message");
  write["text"] = "half typed";
  ASSERT_EQ(ask(write)["ok"], 1);
  const int64_t untouched = desktop().pasteboardChangeCount();
  // The request from the start of the test is sent again; it was aimed at an empty editor. The
  // unchanged count below shows that the refusal comes before the clipboard is touched.
  EXPECT_EQ(ask(paste), (Json{{"ok", false}, {"error", "draft_changed"}}));
  EXPECT_EQ(desktop().pasteboardChangeCount(), untouched);
  clearDraft();
}

TEST_F(RealDesktopTest, AttachFilesPastesTheFileList) {
  clearDraft();
  support::testing::TempDir root("materials");
  const std::string path = root.file("receipt.txt");
  const std::string bytes = "a receipt for the record\n";
  { std::ofstream(path) << bytes; }
  // Sets the mode explicitly, since the one the file was created with depends on the umask. The
  // stream above was a temporary, so the bytes are already written and closed.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  Json attach = aimed("attach_files", "AXTextArea", "Message");
  attach["materialRoot"] = root.path();
  // Size and digest describe the file as the engine knows it: here 25 bytes, the line end
  // included.
  attach["files"] = Json::array(
      {{{"path", path}, {"size", bytes.size()}, {"sha256", support::sha256Hex(bytes)}}});
  auto other = otherOwner("kept aside");
  ASSERT_TRUE(other);

  EXPECT_EQ(ask(attach), (Json{{"ok", 1}}));
  EXPECT_TRUE(eventually([&] {
    for (const Json& line : world().logged()) {
      if (line["event"] == "attached" && line["files"] == Json::array({path})) return true;
    }
    return false;
  })) << "the chat app never saw the file list";
  const auto items = other->read();
  ASSERT_TRUE(items && items->size() == 1);
  EXPECT_EQ(items->front().at(std::string(pasteboard::kString)), "kept aside");

  // A digest of the right length, 64 hex digits, that doesn't fit the file. Nothing else in the
  // request changed, so the digest alone causes the refusal.
  attach["files"][0]["sha256"] = std::string(64, '0');
  EXPECT_EQ(ask(attach), (Json{{"ok", false}, {"error", "attachment_changed"}}));
}

TEST_F(RealDesktopTest, ClickInTheCompositeFieldLandsAndThePointerComesBack) {
  const platform::Point before = desktop().cursorLocation();
  Json click = aimed("click_fg", "AXGroup", "", kFlatLabel);
  EXPECT_EQ(ask(click), (Json{{"ok", false}, {"error", "never_press"}}))
      << "its label names attach and dictation: only an aimed click goes";
  // The same request goes through once it carries a point, and the entry's focus below shows where
  // it landed.
  click["fx"] = 0.3;
  click["fy"] = 0.5;
  EXPECT_EQ(ask(click), (Json{{"ok", true}}));
  const Json entry = findNode(snapshot(), "AXTextField");
  ASSERT_FALSE(entry.is_null());
  EXPECT_EQ(entry["fo"], true) << "the click focused the field's entry";
  // The click borrows the one pointer the owner also uses, so it must end exactly where it was.
  EXPECT_EQ(desktop().cursorLocation(), before);
}

TEST_F(RealDesktopTest, FocusWindowWithAClosedWindowsKeyIsWindowGone) {
  const Json first = snapshot()[0]["wk"];
  ASSERT_TRUE(world().openAnotherWindow());
  EXPECT_EQ(ask({{"cmd", "state"}})["windows"], 2);

  Json second;
  for (const Json& node : snapshot()) {
    // The title suffix tells the new window from the first, and depth 0 picks windows rather than
    // their controls. Without a match, second stays null and the assertion below stops the test.
    if (node["depth"] == 0 && node["t"] == std::string(kEndoName) + " (2)") second = node["wk"];
  }
  ASSERT_TRUE(second.is_object() && second["wid"].is_number()) << second.dump();
  EXPECT_EQ(ask({{"cmd", "focus_window"}, {"window", second}}), (Json{{"ok", 1}}));
  // activeWindow() may be empty, and an empty optional equals no number, so this also fails when
  // no window is active.
  EXPECT_EQ(world().activeWindow(), second["wid"].get<uint64_t>());

  ASSERT_TRUE(world().closeWindow(second["wid"].get<uint64_t>()));
  EXPECT_EQ(ask({{"cmd", "state"}})["windows"], 1);

  // The first window is still open, but a key for a closed window must not fall back to it.
  EXPECT_EQ(ask({{"cmd", "focus_window"}, {"window", second}}),
            (Json{{"ok", false}, {"error", "window_gone"}}));
  EXPECT_EQ(ask({{"cmd", "focus_window"}, {"window", first}}), (Json{{"ok", 1}}));
  EXPECT_EQ(world().activeWindow(), first["wid"].get<uint64_t>());
}

TEST_F(RealDesktopTest, TheDesktopIsBusyWhileAnotherClientGrabsTheKeyboardOrTheScreenSaverIsOn) {
  const std::string& display = world().session().display();
  // Aimed before the grab, so the refusal below is the paste's own. The test doesn't clear the
  // editor, so it must start out empty for the last check.
  Json paste = aimed("paste", "AXTextArea", "Message");
  paste["text"] = "never typed into a password prompt";
  {
    // The grab lasts as long as this block; its end lets the keyboard go, which the next check
    // relies on.
    const platform::testing::KeyboardGrab grab(display);
    ASSERT_TRUE(grab.held());
    EXPECT_TRUE(desktop().secureInputEnabled());
    EXPECT_EQ(ask({{"cmd", "state"}})["idle"], 0) << "a busy desktop reports no idle time";
    EXPECT_EQ(ask(paste), (Json{{"ok", false}, {"error", "user_active"}}));
  }
  EXPECT_FALSE(desktop().secureInputEnabled());

  ASSERT_TRUE(platform::testing::setScreenSaver(display, true));
  const auto locked = desktop().session();
  ASSERT_TRUE(locked);
  EXPECT_EQ(locked->screenLocked, true);
  EXPECT_EQ(ask({{"cmd", "state"}})["idle"], 0);
  ASSERT_TRUE(platform::testing::setScreenSaver(display, false));
  EXPECT_EQ(desktop().session()->screenLocked, false);

  // The zeros above were reported because the desktop was busy; the idle time underneath kept
  // running.
  EXPECT_GE(ask({{"cmd", "state"}})["idle"].get<double>(), 20.0) << "neither counts as input";
  EXPECT_EQ(draft(), "");
}

TEST_F(RealDesktopTest, AFullScreenWindowMakesTheDesktopBusy) {
  const auto app = desktop().applicationElement(world().appPid());
  // std::get throws if the attribute holds no element, which fails the test at this point.
  const auto window = std::get<platform::Element>(desktop().attribute(app, ax::kFocusedWindow));
  ASSERT_EQ(desktop().setAttribute(window, ax::kFullScreen, true), ax::kSuccess);
  // The window manager carries out the change after the call returns, so the state is polled.
  EXPECT_TRUE(eventually(
      [&] { return desktop().attribute(window, ax::kFullScreen) == platform::Value(true); }));
  EXPECT_EQ(ask({{"cmd", "state"}})["idle"], 0);
  ASSERT_EQ(desktop().setAttribute(window, ax::kFullScreen, false), ax::kSuccess);
  // The window is shared with later tests, so it has to leave full screen before this one ends.
  EXPECT_TRUE(eventually([] { return ask({{"cmd", "state"}})["idle"] != 0; }));
}

TEST_F(RealDesktopTest, TheClipboardCarriesLargeItemsBothWaysAndCountsEveryOwner) {
  // Larger than one X request: both sides go through INCR.
  std::string big(3 * 1024 * 1024 + 17, 'x');
  // Marks the start of each 4096-byte block with a letter: offset 0 gets a, 4096 gets b, and after
  // 26 blocks a comes round again. A lost or swapped block then shows, which plain x's would hide.
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  const int64_t start = desktop().pasteboardChangeCount();
  auto other = otherOwner(big);
  ASSERT_TRUE(other);
  // The length is given because the data begins with a zero byte, where a C string would end. The
  // new format joins the item already offered, so the count stays at one change and one item is
  // saved.
  other->add({{{"image/x-test", std::string("\x00\x01\x02", 3)}}});
  EXPECT_EQ(desktop().pasteboardChangeCount(), start + 1);
  EXPECT_EQ(desktop().pasteboardString(), big);
  const auto saved = desktop().pasteboardItems();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].at(std::string(pasteboard::kString)), big);
  EXPECT_EQ(saved[0].at("image/x-test"), std::string("\x00\x01\x02", 3));

  // Clearing makes the backend itself the owner, which is the second change. Writing afterwards
  // only fills what it already owns, so the count stays at this value.
  const int64_t taken = desktop().clearPasteboard();
  EXPECT_EQ(taken, start + 2);
  EXPECT_TRUE(desktop().pasteboardItems().empty());
  ASSERT_TRUE(desktop().writePasteboard(saved));
  EXPECT_EQ(desktop().pasteboardChangeCount(), taken) << "writing is no new owner";
  const auto back = other->read();
  ASSERT_TRUE(back && back->size() == 1);
  EXPECT_EQ(back->front().at(std::string(pasteboard::kString)), big);
  EXPECT_EQ(back->front().at("image/x-test"), std::string("\x00\x01\x02", 3));

  // Another owner, then that owner going away: two more changes.
  ASSERT_TRUE(other->own({}));
  EXPECT_EQ(desktop().pasteboardChangeCount(), taken + 1);
  EXPECT_FALSE(desktop().writePasteboard(saved)) << "no longer ours";
  other.reset();
  // The owner's departure reaches the backend as an event some time later, hence the polling; the
  // total is then four changes since the start.
  EXPECT_TRUE(eventually([&] { return desktop().pasteboardChangeCount() == taken + 2; }));
  EXPECT_TRUE(desktop().pasteboardItems().empty());
}

TEST_F(RealDesktopTest, ARequestIntoTheSamePropertyAbandonsTheTransferGoingOnThere) {
  std::string text(300 * 1024, '\0');
  // The pattern repeats every 23 bytes, which divides no power of two. A piece starting at offset
  // 65536 begins with j, not a, so text from the wrong place shows up.
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 23);
  auto other = otherOwner(text);
  ASSERT_TRUE(other);
  RawReader reader;
  ASSERT_TRUE(reader.ready());

  // One piece, then the reader gives up and asks again into the same property.
  const auto announced = reader.request("UTF8_STRING");
  ASSERT_TRUE(announced);
  EXPECT_EQ(announced->first, "INCR");
  const auto first = reader.nextPiece();
  ASSERT_TRUE(first && !first->empty());
  EXPECT_EQ(*first, text.substr(0, first->size()));

  // The first transfer is still unfinished here. If the owner went on with it, the pieces
  // collected below would not start at the beginning of the text.
  ASSERT_TRUE(reader.request("UTF8_STRING"));
  std::string whole;
  for (;;) {
    const auto piece = reader.nextPiece();
    ASSERT_TRUE(piece) << "the owner stopped after " << whole.size() << " bytes";
    // In an INCR transfer an empty piece marks the end.
    if (piece->empty()) break;
    whole += *piece;
  }
  EXPECT_EQ(whole.size(), text.size());
  // Comparing inside EXPECT_TRUE keeps 300 KB of text out of a failure message.
  EXPECT_TRUE(whole == text) << "the second answer is the text from its start";
}

TEST_F(RealDesktopTest, AStalledTransferNeverAnswersTheNextConversion) {
  // Its UTF8_STRING answer stalls after a piece; the plain-text one is whole.
  const StallingOwner owner({"stale start", "stale end"}, {"fresh ", "text"});
  ASSERT_TRUE(owner.owned());
  // The answer is the two plain-text pieces joined, with nothing of the stalled answer in front or
  // behind.
  EXPECT_EQ(desktop().pasteboardString(), std::string("fresh text"));
}

TEST_F(RealDesktopTest, RestoreShowsAMinimizedWindowWithoutActivatingIt) {
  const Json key = snapshot()[0]["wk"];
  ASSERT_TRUE(key["wid"].is_number());
  const auto window = key["wid"].get<uint64_t>();
  const auto minimized = [] { return ask({{"cmd", "state"}})["minimized"]; };
  // The owner minimizes it; whatever the window manager focuses then stays.
  const auto app = desktop().applicationElement(world().appPid());
  const auto element = std::get<platform::Element>(desktop().attribute(app, ax::kFocusedWindow));
  ASSERT_EQ(desktop().setAttribute(element, ax::kMinimized, true), ax::kSuccess);
  ASSERT_TRUE(eventually([&] { return minimized() == 1; }));
  // Read only after the window counts as minimized, so it names what holds the focus from then on.
  // If that were still the window itself, the focus check after the restore would prove nothing.
  const auto before = world().activeWindow();
  ASSERT_NE(before, window);

  EXPECT_EQ(ask({{"cmd", "restore"}}), (Json{{"ok", 1}, {"restored", 1}}));
  EXPECT_TRUE(eventually([&] { return minimized() == 0; }));
  EXPECT_EQ(world().activeWindow(), before) << "restoring handed it the focus";
  // With nothing left minimized, the same request reports ok 0 rather than an error.
  EXPECT_EQ(ask({{"cmd", "restore"}}), (Json{{"ok", 0}, {"restored", 0}}));

  // Back in its frame once the window manager placed it again.
  EXPECT_TRUE(eventually([&] { return snapshot()[0]["wk"] == key; })) << snapshot()[0].dump();
  // Gives the chat window the focus again for the tests that follow.
  EXPECT_EQ(ask({{"cmd", "focus_window"}, {"window", key}}), (Json{{"ok", 1}}));
}

// Last: afterwards the owner counts as present for 20 seconds.
TEST_F(RealDesktopTest, RealInputMakesTheOwnerActiveSyntheticInputDoesNot) {
  // The editor is emptied first so that the Return posted below finds no leftover text to send.
  clearDraft();
  ASSERT_TRUE(desktop().postKeyEvent({platform::keys::kReturn, true, 0}));
  ASSERT_TRUE(desktop().postKeyEvent({platform::keys::kReturn, false, 0}));
  // The backend's own key events went through the display but must not count as the owner's.
  EXPECT_GE(desktop().idleSeconds(), kAway);
  // Aimed while the owner is still away, so only the press itself meets the real key.
  const Json press = aimed("press", "AXButton", "Send");
  ASSERT_TRUE(platform::testing::pressRealKey(world().session().display()));
  EXPECT_LT(desktop().idleSeconds(), 2.0);
  EXPECT_EQ(ask(press), (Json{{"ok", false}, {"error", "user_active"}}));
  EXPECT_LT(ask({{"cmd", "state"}})["idle"].get<double>(), 2.0);
}

}  // namespace
}  // namespace qx::native::testing
