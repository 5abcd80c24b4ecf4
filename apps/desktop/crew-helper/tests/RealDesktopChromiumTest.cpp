// Desktop control on web-rendered chat apps, as the real ones are: the web
// chat pages in Chromium app windows on a private Xvfb desktop, one browser
// whose window class is "com.anysphere.sand", driven through
// qx_native_muse_request with the Linux backend. One window per composer
// (a <textarea>, an editable div with role="textbox" and aria-multiline, a
// plain editable div) and one with a long conversation.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "RealDesktopFixture.hpp"
#include "crew-helper/native/DesktopControl.hpp"
#include "crew-helper/native/Native.h"
#include "crew-helper/native/Snapshot.hpp"
#include "platform/testing/WebChat.hpp"
#include "support/Crypto.hpp"

namespace qx::native::testing {
namespace {

using platform::Rect;
using platform::testing::WebChat;
namespace pasteboard = platform::pasteboard;

// Ties the test together: ask puts it in each request that names no bundle, WebChat is started
// with it, and the launch test names its desktop entry after it, so these have to stay the same.
constexpr const char* kBundle = "com.anysphere.sand";
// Web pages take longer than a toolkit's window to show on a loaded machine.
constexpr double kPageLimit = 180;

// Composer, messages and name go to the page through query. The placeholder does not: it is only
// what the snapshot test expects to read back.
struct Page {
  const char* composer;
  const char* name;  // the window's title
  Rect frame;
  int messages;
  const char* placeholder;  // nullptr: none
};
// The index into this table is how tests name a window, some of them as a plain 1, 2 or 3, and
// windows_ is filled in the same order, so reordering rows changes what those tests drive. The
// frames do not overlap: the left column ends at x 610 and the right starts at 650, the top row
// ends at y 370 and the bottom starts at 430.
const Page kPages[] = {
    {"textarea", "Ada", {10, 30, 600, 340}, 4, "Message Ada"},
    {"textbox", "Bea", {650, 30, 600, 340}, 4, "Message Bea"},
    {"plain", "Cy", {10, 430, 600, 340}, 4, nullptr},
    {"textarea", "Long chat", {650, 430, 600, 340}, 110, "Message Long chat"},
};
// The leading rows, each with a different composer. The long chat stays out: it is a textarea
// again, and its parameterised test name would repeat the first one's.
constexpr size_t kComposers = 3;
const Page& kLong = kPages[3];

// Builds the page's address parameters; the fourth row gives
// "composer=textarea&messages=110&name=Long%20chat". Only spaces are escaped, so a name may hold
// no other character with a meaning in a query. The loop ends because the replacement contains no
// space.
std::string query(const Page& page) {
  std::string name = page.name;
  for (size_t at = name.find(' '); at != std::string::npos; at = name.find(' ')) {
    name.replace(at, 1, "%20");
  }
  return std::string("composer=") + page.composer + "&messages=" + std::to_string(page.messages) +
         "&name=" + name;
}

Json ask(Json request) {
  return askNative(std::move(request), kBundle);
}

// Starts the session, the backend and the browser once for the program, since pages are slow to
// load. Tests reach them through instance and share the windows, so what one test leaves in a page
// the next one finds.
class ChromiumDesktop : public ::testing::Environment {
 public:
  static ChromiumDesktop* instance;

  void SetUp() override {
    // Set before the first fatal check, so a non-null instance does not mean the start succeeded;
    // available() tells whether the browser object was made.
    instance = this;
    // scripts/setup.sh installs it: without it the web chat is untested, a failure.
    ASSERT_TRUE(WebChat::browser()) << "Chromium is not installed";
    session_ = std::make_unique<platform::testing::DesktopSession>();
    // The session is entered before the backend and the browser are made, so that both belong to
    // the private desktop.
    session_->enter();
    ::setenv("XDG_DATA_HOME", dataHome_.path().c_str(), 1);
    ::setenv("XDG_DATA_DIRS", dataHome_.path().c_str(), 1);
    desktop_ = std::make_unique<platform::LinuxDesktop>();
    chat_ = std::make_unique<WebChat>(*session_, kBundle);
    // Keeps windows_[i] the window of kPages[i], which snapshotOf and window() rely on.
    for (const Page& page : kPages) windows_.push_back(chat_->open(query(page), page.frame));
    // The snapshots polled below go through the C boundary, which needs the desktop installed.
    // Each test installs it again for itself.
    install(*desktop_);
    // Each page's tree on the accessibility bus, its composer in it.
    for (size_t i = 0; i < std::size(kPages); ++i) {
      // A window can exist before its page's tree does, so a good answer alone is not enough: the
      // composer has to be in it. The limit applies to each page separately.
      ASSERT_TRUE(eventually(
          [&] {
            const Json answer = snapshotOf(i);
            return answer["ok"] == true && !findNode(answer["nodes"], "AXTextArea").is_null();
          },
          kPageLimit))
          << kPages[i].name << " never showed its page";
    }
    uninstall();
  }

  // The backend goes first, then the browser quits while its display still exists, and the session
  // goes last because chat_ was built on it. Leftovers are copied out before chat_ is destroyed,
  // so they can still be checked at the end. After a start that stopped early chat_ is null and
  // the resets do nothing.
  void TearDown() override {
    desktop_.reset();
    if (chat_) {
      chat_->quit();
      leftovers_ = chat_->leftovers();
    }
    chat_.reset();
    session_.reset();
    EXPECT_TRUE(leftovers_.empty()) << "browser processes outlived the test: " << leftovers_.size();
    instance = nullptr;
  }

  bool available() const { return chat_ != nullptr; }
  platform::testing::DesktopSession& session() { return *session_; }
  platform::LinuxDesktop& desktop() { return *desktop_; }
  WebChat& chat() { return *chat_; }
  uint64_t window(size_t page) const { return windows_.at(page); }
  const std::string& dataHome() const { return dataHome_.path(); }

  // A window's own snapshot, named by its process and X window.
  Json snapshotOf(size_t page) const {
    // All the windows belong to one browser process, so the pid alone would not single one out;
    // the wid does.
    return ask({{"cmd", "snapshot"},
                {"window", {{"pid", chat_->browserPid()}, {"wid", windows_.at(page)}}}});
  }

  // Matches the exact text and the composer kind, not the window, so two textarea pages are not
  // told apart here.
  bool loggedSent(const std::string& text, const std::string& composer) const {
    for (const Json& event : chat_->logged()) {
      if (event["event"] == "sent" && event["text"] == text && event["composer"] == composer) {
        return true;
      }
    }
    return false;
  }

 private:
  // Serves as both XDG_DATA_HOME and XDG_DATA_DIRS, which keeps the machine's own desktop entries
  // out. It holds no entry until the launch test writes one.
  support::testing::TempDir dataHome_{"chromium-data"};
  std::unique_ptr<platform::testing::DesktopSession> session_;
  std::unique_ptr<platform::LinuxDesktop> desktop_;
  std::unique_ptr<WebChat> chat_;
  std::vector<uint64_t> windows_;
  std::vector<int32_t> leftovers_;
};

ChromiumDesktop* ChromiumDesktop::instance = nullptr;
// The variable exists so that the call runs during static initialisation, before the tests start.
// GoogleTest takes ownership of the environment and deletes it.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ChromiumDesktop());

// Tests share the pages, so one that drafts text also sends it, and the one that opens a fifth
// window closes it: others expect empty composers and exactly as many windows as kPages has rows.
class ChromiumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(ChromiumDesktop::instance, nullptr);
    ASSERT_TRUE(world().available()) << "Chromium is not installed";
    install(world().desktop());
    // Guarded actions need the owner to be idle for 20 seconds. The limit of 30 covers a full wait
    // from zero to kAway, 20.5; once that has passed, later tests get through at the first poll.
    ASSERT_TRUE(eventually([] { return world().desktop().idleSeconds() >= kAway; }, 30))
        << "the owner never counted as away";
  }
  void TearDown() override { uninstall(); }

  static ChromiumDesktop& world() { return *ChromiumDesktop::instance; }

  static Json nodesOf(size_t page) {
    const Json answer = world().snapshotOf(page);
    EXPECT_EQ(answer["ok"], true) << kPages[page].name << ": " << answer.dump();
    return answer["nodes"];
  }

  // A request aimed at the page's node with that role (and title).
  static Json aimed(size_t page, const std::string& cmd, const std::string& role,
                    const std::string& title = "") {
    // Takes a fresh snapshot for every request, because the path and the expected title and
    // description describe the tree as it was read. Node 0 is the window and carries the key "wk"
    // that names it. The draft's value is not among the expectations, so aiming does not check the
    // text.
    const Json nodes = nodesOf(page);
    const Json node = findNode(nodes, role, title);
    EXPECT_FALSE(node.is_null()) << kPages[page].name << ": no " << role << " " << title;
    Json request = aimAt(node, nodes[0]["wk"]);
    request["cmd"] = cmd;
    return request;
  }

  // Reads the window again at each call, so polling on it sees the page change.
  static Json composer(size_t page) { return findNode(nodesOf(page), "AXTextArea"); }

  // Puts text on the clipboard as another application would. An X selection is served by the
  // client that owns it, so the caller has to keep the returned object alive until the clipboard
  // has been checked.
  static std::unique_ptr<platform::testing::ClipboardClient> otherOwner(const std::string& text) {
    auto other = std::make_unique<platform::testing::ClipboardClient>(world().session().display());
    EXPECT_TRUE(other->own({{{std::string(pasteboard::kString), text}}}));
    return other;
  }

  // Expects exactly one item with the old text. A failed assertion here ends this helper, not the
  // test that called it.
  static void expectClipboardBack(platform::testing::ClipboardClient& other,
                                  const std::string& text) {
    const auto items = other.read();
    ASSERT_TRUE(items && items->size() == 1);
    EXPECT_EQ(items->front().at(std::string(pasteboard::kString)), text);
  }
};

// The parameter is an index into kPages, so GetParam() also serves as the page number for nodesOf,
// aimed and composer.
class ChromiumComposerTest : public ChromiumTest, public ::testing::WithParamInterface<size_t> {
 protected:
  const Page& page() const { return kPages[GetParam()]; }
};

TEST_P(ChromiumComposerTest, SnapshotShowsTheComposerTheSendButtonAndTheWindowNumber) {
  const Json nodes = nodesOf(GetParam());
  ASSERT_FALSE(nodes.empty());
  const Json& window = nodes[0];
  EXPECT_EQ(window["r"], "AXWindow");
  EXPECT_EQ(window["t"], page().name);
  EXPECT_EQ(window["wk"]["wid"], world().window(GetParam())) << window["wk"].dump();
  EXPECT_EQ(window["wk"]["pid"], world().chat().browserPid());

  const Json editor = findNode(nodes, "AXTextArea");
  ASSERT_FALSE(editor.is_null());
  if (page().placeholder) {
    EXPECT_EQ(editor["ph"], page().placeholder);
  } else {
    EXPECT_EQ(editor["ph"], nullptr);
  }
  EXPECT_EQ(editor["v"], "") << "an empty composer holds nothing, placeholder or not";
  EXPECT_EQ(editor["en"], true);
  const Json send = findNode(nodes, "AXButton", "Send");
  EXPECT_FALSE(send.is_null()) << "the icon-only button is named for assistive tools";
}

TEST_P(ChromiumComposerTest, PasteMatchesTheDraftReturnSendsItExactlyAndTheClipboardComesBack) {
  // The pasted text has one CRLF and the composer is expected to hold a plain newline there, 29
  // characters against 28. Both draftMatches and the later key_return have to treat the two as
  // equal, and the blank line has to survive.
  const std::string text = "line one\r\nline two\n\nline four";
  const std::string stored = "line one\nline two\n\nline four";
  auto other = otherOwner("the owner's own words");
  ASSERT_TRUE(other);

  Json paste = aimed(GetParam(), "paste", "AXTextArea");
  paste["text"] = text;
  EXPECT_EQ(ask(paste), (Json{{"ok", true}, {"draftMatches", true}}));
  expectClipboardBack(*other, "the owner's own words");
  EXPECT_EQ(composer(GetParam())["v"], stored);
  Json marker = aimed(GetParam(), "marker_text", "AXTextArea");
  EXPECT_EQ(ask(marker), (Json{{"ok", true}, {"text", stored}}));

  // The first line alone is only part of the draft, so Return is refused. The draft has to stay as
  // it was, since the next request sends it whole.
  Json wrong = aimed(GetParam(), "key_return", "AXTextArea");
  wrong["expectedText"] = "line one";
  EXPECT_EQ(ask(wrong), (Json{{"ok", false}, {"error", "draft_changed"}}));
  Json send = aimed(GetParam(), "key_return", "AXTextArea");
  send["expectedText"] = text;
  EXPECT_EQ(ask(send), (Json{{"ok", true}}));
  EXPECT_TRUE(eventually([&] { return world().loggedSent(stored, page().composer); }))
      << "the page never sent exactly the pasted text";
  // Polled, because the page empties its composer in its own time after the send.
  EXPECT_TRUE(eventually([&] { return composer(GetParam())["v"] == ""; }))
      << composer(GetParam()).dump();
}

TEST_P(ChromiumComposerTest, AttachFilesReachesThePagesPasteEvent) {
  support::testing::TempDir root("materials");
  const std::string path = root.file("receipt.txt");
  // Gives the file its content and the request its size and hash, so they agree. The inner block
  // below closes the stream, which puts the bytes on disk before the request names the file.
  const std::string bytes = "a receipt for the record\n";
  { std::ofstream(path) << bytes; }
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  auto other = otherOwner("kept aside");
  ASSERT_TRUE(other);

  Json attach = aimed(GetParam(), "attach_files", "AXTextArea");
  attach["materialRoot"] = root.path();
  attach["files"] = Json::array(
      {{{"path", path}, {"size", bytes.size()}, {"sha256", support::sha256Hex(bytes)}}});
  // Here and for press "ok" is the number 1, where paste and key_return answer true.
  EXPECT_EQ(ask(attach), (Json{{"ok", 1}}));
  EXPECT_TRUE(eventually([&] {
    for (const Json& event : world().chat().logged()) {
      if (event["event"] != "attached" || event["composer"] != page().composer) continue;
      // A page may be handed the file itself, logged by name, or a URI for it; either one counts
      // as arrived.
      if (event["files"] == Json::array({"receipt.txt"}) ||
          event["uris"] == Json::array({"file://" + path})) {
        return true;
      }
    }
    return false;
  })) << "the page never saw the file";
  expectClipboardBack(*other, "kept aside");
  EXPECT_EQ(composer(GetParam())["v"], "") << "files are not text";
}

// The end of the range is exclusive, so this runs pages 0, 1 and 2.
INSTANTIATE_TEST_SUITE_P(EachComposer, ChromiumComposerTest,
                         ::testing::Range<size_t>(0, kComposers),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return std::string(kPages[info.param].composer);
                         });

TEST_F(ChromiumTest, TheIconOnlySendButtonSendsTheDraft) {
  Json paste = aimed(1, "paste", "AXTextArea");
  paste["text"] = "pressed hello";
  ASSERT_EQ(ask(paste), (Json{{"ok", true}, {"draftMatches", true}}));
  // Aimed only after the paste, so the button is looked up in the tree as it stands with a draft
  // in the editor.
  EXPECT_EQ(ask(aimed(1, "press", "AXButton", "Send")), (Json{{"ok", 1}}));
  EXPECT_TRUE(eventually([] { return world().loggedSent("pressed hello", "textbox"); }));
}

TEST_F(ChromiumTest, AWholeTreeReadAnswersWhatTheElementWalkReads) {
  // A draft of several lines makes the editor's value an expansion.
  Json paste = aimed(2, "paste", "AXTextArea");
  paste["text"] = "first\nsecond";
  ASSERT_EQ(ask(paste), (Json{{"ok", true}, {"draftMatches", true}}));
  platform::LinuxDesktop& desktop = world().desktop();
  const auto pid = desktop.runningApplication(kBundle);
  ASSERT_TRUE(pid);
  const platform::Element app = desktop.applicationElement(*pid);
  for (size_t page = 0; page < std::size(kPages); ++page) {
    SCOPED_TRACE(kPages[page].name);
    Json read = nodesOf(page);
    ASSERT_FALSE(read.empty());
    // Copied before "wk" is erased below, since it is needed to find the same window for the walk.
    const Json key = read[0]["wk"];
    const platform::Element window = findWindow(desktop, app, &key);
    ASSERT_TRUE(window);
    Json walked = Json::array();
    // Starts from the snapshot's own root path at depth 0, so the paths of both lists can be
    // compared, with 60 seconds allowed for the slower element by element reading.
    walk(desktop, window, read[0]["p"].get<std::string>(), 0, walked, desktop.now() + 60);
    // The window key and "wf" are taken off the snapshot's root, as the walked nodes are compared
    // without them.
    read[0].erase("wk");
    read[0].erase("wf");
    EXPECT_EQ(read.size(), walked.size());
    for (size_t i = 0; i < std::min(read.size(), walked.size()); ++i) {
      if (read[i] != walked[i]) {
        ADD_FAILURE() << "first difference:\n" << read[i].dump() << "\n" << walked[i].dump();
        // One missing node shifts all that follow, so only the first difference is reported.
        break;
      }
    }
  }
  // Sends the draft so that the shared page is left empty for other tests.
  Json send = aimed(2, "key_return", "AXTextArea");
  send["expectedText"] = "first\nsecond";
  EXPECT_EQ(ask(send), (Json{{"ok", true}}));
}

TEST_F(ChromiumTest, ALongConversationIsReadWholeAndOneOverTheLimitIsRefused) {
  // At least 1000 nodes from 110 messages is about 9 a message; at that rate the 250 messages
  // below make roughly 2270, over the limit of 2000.
  EXPECT_GE(nodesOf(3).size(), 1000u) << kLong.name;

  // A conversation of more than 2000 elements in a window of its own.
  const Page huge{"textarea", "Huge chat", {330, 230, 600, 340}, 250, nullptr};
  const uint64_t window = world().chat().open(query(huge), huge.frame);
  const Json key{{"pid", world().chat().browserPid()}, {"wid", window}};
  const Json truncated{{"ok", false}, {"error", "tree_truncated"}};
  // While the page is still loading its tree may be small enough to be read whole, so the refusal
  // is waited for.
  EXPECT_TRUE(eventually(
      [&] {
        return ask({{"cmd", "snapshot"}, {"window", key}}) == truncated;
      },
      kPageLimit));
  EXPECT_EQ(ask({{"cmd", "snapshot"}}), truncated) << "the whole app holds it";
  EXPECT_EQ(world().snapshotOf(0)["ok"], true) << "a window of its own is still read";

  ASSERT_TRUE(world().chat().close(window));
  // The same key is asked for again: a closed window has to be reported as gone, not replaced by
  // another window of the browser.
  EXPECT_TRUE(eventually([&] {
    return ask({{"cmd", "snapshot"}, {"window", key}})["error"] == "window_gone";
  }));
}

TEST_F(ChromiumTest, TheBrowserCountsAsRunningAndLaunchNeverStartsAnother) {
  const Json state = ask({{"cmd", "state"}});
  EXPECT_EQ(state["running"], 1);
  EXPECT_EQ(state["windows"], std::size(kPages));

  // Its entry: launching it would start a child of this process.
  std::filesystem::create_directories(world().dataHome() + "/applications");
  support::testing::writeFile(world().dataHome() + "/applications/com.anysphere.sand.desktop",
                              "[Desktop Entry]\nType=Application\nName=Grok Bot\nExec=/bin/true\n");
  // Counts the processes whose parent is this one. An exited child stays in /proc until it is
  // waited for, so even a program as short as /bin/true can be noticed.
  const auto children = [] {
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream in(entry.path() / "stat");
      std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // The command name stands in parentheses and may itself hold spaces or ")", so fields are
      // read from after the last one: "41 (a b) S 7" gives state S and parent 7. A process that
      // ended meanwhile reads as empty text and is skipped.
      const size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream fields(stat.substr(close + 2));
      std::string state;
      pid_t parent = 0;
      fields >> state >> parent;
      if (parent == ::getpid()) ++count;
    }
    return count;
  };
  // Compared as a difference, because this process may already have children of its own.
  const size_t before = children();
  EXPECT_EQ(ask({{"cmd", "launch"}}), (Json{{"ok", true}}));
  EXPECT_EQ(children(), before) << "launch started a second copy";
  EXPECT_EQ(ask({{"cmd", "activate"}}), (Json{{"ok", true}}));
  // Read once without polling, so activate may answer ok only when the browser is already in
  // front.
  EXPECT_EQ(ask({{"cmd", "state"}})["frontmost"], kBundle);
}

}  // namespace
}  // namespace qx::native::testing
