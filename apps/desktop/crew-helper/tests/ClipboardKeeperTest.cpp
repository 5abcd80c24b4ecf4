// The owner's clipboard outliving the helper. An X selection lives only as
// long as the client that owns it; a clipboard manager keeps it longer when
// its owner hands it over (ICCCM CLIPBOARD_MANAGER, SAVE_TARGETS). The manager
// here is one nobody on the team wrote: xfsettingsd from xfce4-settings,
// which keeps a clipboard only when it is handed over. The owner copies with
// xclip and pastes with xclip; the real helper pastes a draft into the chat
// app in between.
#include <signal.h>

// Before Xlib, whose macros (None, Bool) clash with its names.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <fstream>

#include "ClipboardPeers.hpp"
#include "RealDesktopHelperFixture.hpp"
#include "crew-helper/native/Paste.hpp"
#include "support/Process.hpp"

namespace qx::native::testing {
namespace {

using platform::PasteboardItem;
using Clock = std::chrono::steady_clock;
namespace pasteboard = platform::pasteboard;

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new RealDesktop());

const std::string kString(pasteboard::kString);
const std::string kOwnersText = "the owner's words, copied before the paste";
const std::string kDraft = "a draft from the engine";
// Limits for what should take milliseconds, generous for a loaded machine.
constexpr double kStartLimit = 30;
constexpr auto kStopLimit = std::chrono::seconds(10);

RealDesktop& world() { return *RealDesktop::instance; }

// The client owning an X selection now; None when nobody does.
Window ownerOf(const char* selection) {
  auto x = platform::xlib::Connection::open();
  return x ? XGetSelectionOwner(x->display(), x->atom(selection)) : None;
}

// What the owner gets pasting with xclip; nothing when the clipboard is empty.
std::optional<std::string> pastedWithXclip() {
  support::ProcessOptions options;
  options.path = "/usr/bin/xclip";
  options.args = {"-selection", "clipboard", "-o"};
  options.timeLimit = std::chrono::seconds(10);
  const auto result = support::runProcess(options);
  if (!result.exited || result.status != 0) return std::nullopt;
  return result.out;
}

// The session's clipboard manager: xfsettingsd, running until destroyed.
class Keeper {
 public:
  Keeper() {
    pid_ = world().session().run({"xfsettingsd", "--disable-wm-check"});
    running_ = eventually([] { return ownerOf("CLIPBOARD_MANAGER") != None; }, kStartLimit);
  }
  ~Keeper() {
    world().session().stop(pid_);
    EXPECT_TRUE(eventually([] { return ownerOf("CLIPBOARD_MANAGER") == None; }));
  }
  bool running() const { return running_; }

 private:
  int32_t pid_ = 0;
  bool running_ = false;
};

// A client owning CLIPBOARD_MANAGER that never answers anything.
class SilentKeeper {
 public:
  SilentKeeper() : x_(platform::xlib::Connection::open()) {
    if (!x_) return;
    window_ = XCreateSimpleWindow(x_->display(), x_->root(), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(x_->display(), x_->atom("CLIPBOARD_MANAGER"), window_, CurrentTime);
    XSync(x_->display(), False);
  }
  ~SilentKeeper() {
    if (x_ && window_) {
      XDestroyWindow(x_->display(), window_);
      XSync(x_->display(), False);
    }
  }
  bool owns() const { return x_ && window_ && ownerOf("CLIPBOARD_MANAGER") == window_; }

 private:
  std::unique_ptr<platform::xlib::Connection> x_;
  Window window_ = None;
};

// ---- the backend in this process ----

class ClipboardHandOverTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(RealDesktop::instance, nullptr); }
  void TearDown() override {
    // Nobody holds the clipboard for the next test.
    platform::testing::ClipboardClient other(world().session().display());
    other.own({});
  }
  static platform::LinuxDesktop& desktop() { return world().desktop(); }

  // Takes the clipboard and writes `items`, as a restore does.
  static void hold(const std::vector<PasteboardItem>& items) {
    desktop().clearPasteboard();
    ASSERT_TRUE(desktop().writePasteboard(items));
  }
};

TEST_F(ClipboardHandOverTest, TheKeeperTakesEveryTypeWithThePrivateMarks) {
  const Keeper keeper;
  ASSERT_TRUE(keeper.running()) << "xfsettingsd did not take CLIPBOARD_MANAGER";
  // Larger than one X request: the keeper copies it in INCR pieces.
  std::string big(1024 * 1024 + 5, 'x');
  for (size_t i = 0; i < big.size(); i += 1000) big[i] = static_cast<char>('a' + (i / 1000) % 26);
  const std::string binary("\x00\x01\xfe\xff", 4);
  hold({{{kString, big},
         {"image/x-test", binary},
         {std::string(pasteboard::kTransient), ""},
         {std::string(pasteboard::kConcealed), ""}}});
  const int64_t held = desktop().pasteboardChangeCount();

  ASSERT_TRUE(desktop().handOverPasteboard(kStartLimit));
  EXPECT_TRUE(eventually([&] { return desktop().pasteboardChangeCount() == held + 1; }))
      << "the keeper is the clipboard's new owner";
  EXPECT_FALSE(desktop().writePasteboard({{{kString, "late"}}})) << "no longer ours";
  EXPECT_FALSE(desktop().handOverPasteboard(kStartLimit)) << "nothing left to hand over";

  platform::testing::ClipboardClient reader(world().session().display());
  const auto kept = reader.read();
  ASSERT_TRUE(kept && kept->size() == 1);
  const PasteboardItem& item = kept->front();
  EXPECT_TRUE(item.count(kString) && item.at(kString) == big);
  EXPECT_EQ(item.count("image/x-test") ? item.at("image/x-test") : "<none>", binary);
  // History tools still see the private marks on the kept copy.
  EXPECT_EQ(item.count(std::string(pasteboard::kTransient)), 1u);
  EXPECT_EQ(item.count(std::string(pasteboard::kConcealed)), 1u);
  EXPECT_EQ(item.count("x-kde-passwordManagerHint") ? item.at("x-kde-passwordManagerHint") : "",
            "secret");
}

TEST_F(ClipboardHandOverTest, NothingIsHandedOverThatIsNotOurs) {
  const Keeper keeper;
  ASSERT_TRUE(keeper.running());
  // Another program took the clipboard after our write.
  hold({{{kString, "ours"}}});
  platform::testing::ClipboardClient other(world().session().display());
  ASSERT_TRUE(other.own({{{kString, "theirs"}}}));
  EXPECT_FALSE(desktop().handOverPasteboard(kStartLimit));
  const auto now = other.read();
  ASSERT_TRUE(now && now->size() == 1);
  EXPECT_EQ(now->front().at(kString), "theirs");

  // An empty clipboard (the owner had copied nothing) is nothing to keep.
  hold({});
  EXPECT_FALSE(desktop().handOverPasteboard(kStartLimit));
}

TEST_F(ClipboardHandOverTest, WithoutAnAnsweringKeeperTheWaitIsBounded) {
  hold({{{kString, "still ours"}}});
  // No keeper at all: nothing to wait for, whatever the bound.
  ASSERT_EQ(ownerOf("CLIPBOARD_MANAGER"), None);
  auto start = Clock::now();
  EXPECT_FALSE(desktop().handOverPasteboard(60));
  EXPECT_LT(Clock::now() - start, kStopLimit);

  // A keeper that never answers: waited for exactly as long as allowed.
  const SilentKeeper silent;
  ASSERT_TRUE(silent.owns());
  constexpr double kBound = 1.0;
  start = Clock::now();
  EXPECT_FALSE(desktop().handOverPasteboard(kBound));
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, std::chrono::duration<double>(kBound));
  EXPECT_LT(waited, std::chrono::duration<double>(kBound) + kStopLimit);

  // The clipboard is still ours and served.
  platform::testing::ClipboardClient reader(world().session().display());
  const auto now = reader.read();
  ASSERT_TRUE(now && now->size() == 1);
  EXPECT_EQ(now->front().at(kString), "still ours");
}

// MULTIPLE, what managers copy a clipboard with: each pair on its own, and a
// target we do not have answered with None in its pair.
TEST_F(ClipboardHandOverTest, MultipleAnswersEachPairOnItsOwn) {
  hold({{{kString, "several at once"}}});
  auto x = platform::xlib::Connection::open();
  ASSERT_TRUE(x);
  ::Display* display = x->display();
  XSetWindowAttributes attributes{};
  attributes.event_mask = PropertyChangeMask;
  const Window window = XCreateWindow(display, x->root(), -10, -10, 1, 1, 0, CopyFromParent,
                                      InputOnly, CopyFromParent, CWEventMask, &attributes);
  const Atom text = x->atom("TEXT_HERE"), missing = x->atom("MISSING_HERE");
  const long pairs[] = {static_cast<long>(x->atom("UTF8_STRING")), static_cast<long>(text),
                        static_cast<long>(x->atom("image/x-none")), static_cast<long>(missing)};
  const Atom multiple = x->atom("MULTIPLE"), list = x->atom("PAIRS_HERE");
  XChangeProperty(display, window, list, x->atom("ATOM_PAIR"), 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(pairs), 4);
  XConvertSelection(display, x->atom("CLIPBOARD"), multiple, list, window, CurrentTime);
  const auto answer = nextEvent(display, [&](const XEvent& e) {
    return e.type == SelectionNotify && e.xselection.requestor == window;
  });
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->xselection.property, list);

  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  ASSERT_EQ(XGetWindowProperty(display, window, list, 0, 16, False, AnyPropertyType, &type, &format,
                               &count, &after, &data),
            Success);
  ASSERT_EQ(count, 4u);
  const auto* answered = reinterpret_cast<const long*>(data);
  EXPECT_EQ(answered[1], static_cast<long>(text));
  EXPECT_EQ(answered[3], static_cast<long>(None));
  XFree(data);
  const auto written = takeProperty(display, window, text);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->first, "UTF8_STRING");
  EXPECT_EQ(written->second, "several at once");
  EXPECT_FALSE(takeProperty(display, window, missing));
  XDestroyWindow(display, window);
}

// ---- the helper ----

class ClipboardKeeperHelperTest : public RealDesktopHelperFixture {
 protected:
  void TearDown() override {
    if (session_) closeHelper();
    reapChildren();
    platform::testing::ClipboardClient other(world().session().display());
    other.own({});
  }

  // The owner copies a text in another program: xclip, which serves it until
  // another program takes the clipboard.
  void copyWithXclip(const std::string& text) {
    const std::string file = files_.file("copied.txt");
    { std::ofstream(file) << text; }
    world().session().run({"xclip", "-selection", "clipboard", "-i", file});
    ASSERT_TRUE(eventually([&] { return pastedWithXclip() == text; }));
  }

  // The engine pastes a draft through the helper, which puts the owner's
  // clipboard back; the draft is then taken out of the editor again.
  void pasteADraft() {
    Json paste = aimed("paste");
    paste["text"] = kDraft;
    ASSERT_EQ(fromEngine(paste), (Json{{"ok", true}, {"draftMatches", true}}));
    Json clear = aimed("set_value");
    clear["text"] = "";
    clear["expectedText"] = kDraft;
    ASSERT_EQ(fromEngine(clear)["ok"], 1);
  }

  // Ends the helper the way the desktop app does, closing its input; how
  // long the helper took to exit.
  Clock::duration endHelper() {
    const auto start = Clock::now();
    EXPECT_EQ(closeHelper(), 0);
    return Clock::now() - start;
  }

  support::testing::TempDir files_{"clipboard-keeper"};
};

TEST_F(ClipboardKeeperHelperTest, TheOwnersTextOutlivesTheHelper) {
  const Keeper keeper;
  ASSERT_TRUE(keeper.running()) << "xfsettingsd did not take CLIPBOARD_MANAGER";
  copyWithXclip(kOwnersText);
  pasteADraft();
  EXPECT_EQ(pastedWithXclip(), kOwnersText);
  endHelper();
  EXPECT_EQ(pastedWithXclip(), kOwnersText);
}

TEST_F(ClipboardKeeperHelperTest, TheOwnersTextOutlivesAHelperThatCrashes) {
  const Keeper keeper;
  ASSERT_TRUE(keeper.running());
  copyWithXclip(kOwnersText);
  pasteADraft();
  const Json trusted = fromEngine({{"cmd", "trusted"}});
  ASSERT_TRUE(trusted["pid"].is_number_integer());
  ASSERT_EQ(::kill(trusted["pid"].get<pid_t>(), SIGKILL), 0);
  EXPECT_EQ(session_->status(), 128 + SIGKILL);
  session_.reset();
  EXPECT_EQ(pastedWithXclip(), kOwnersText) << "kept when it was put back";
}

TEST_F(ClipboardKeeperHelperTest, TheStopHandsOverWhatTheHelperStillHolds) {
  copyWithXclip(kOwnersText);
  pasteADraft();  // no keeper yet: the helper itself serves the owner's text
  EXPECT_EQ(pastedWithXclip(), kOwnersText);
  const Keeper keeper;
  ASSERT_TRUE(keeper.running());
  endHelper();
  EXPECT_EQ(pastedWithXclip(), kOwnersText);
}

TEST_F(ClipboardKeeperHelperTest,
       WithoutAKeeperTheClipboardEndsWithTheHelperAndTheStopIsNotHeldUp) {
  copyWithXclip(kOwnersText);
  pasteADraft();
  EXPECT_EQ(pastedWithXclip(), kOwnersText);
  EXPECT_LT(endHelper(), kStopLimit);
  EXPECT_EQ(pastedWithXclip(), std::nullopt);
}

TEST_F(ClipboardKeeperHelperTest, AKeeperThatNeverAnswersHoldsNothingUp) {
  const SilentKeeper silent;
  ASSERT_TRUE(silent.owns());
  copyWithXclip(kOwnersText);
  pasteADraft();  // its hand-over waits out its bound
  EXPECT_EQ(pastedWithXclip(), kOwnersText);
  EXPECT_LT(endHelper(), std::chrono::duration<double>(kHandOverSeconds) + kStopLimit);
  EXPECT_EQ(pastedWithXclip(), std::nullopt);
}

}  // namespace
}  // namespace qx::native::testing
