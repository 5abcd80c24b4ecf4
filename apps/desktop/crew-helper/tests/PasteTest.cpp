/*
 * Tests pasting text, sending Return and attaching files against a fake desktop that records key
 * events, pastes, activations and clipboard changes. A paste borrows the clipboard: a private item
 * goes in, Command-V is posted, and after a pause the draft is polled until it matches or a limit
 * passes. Then the owner's items go back, unless someone else has written meanwhile, and the
 * owner's app is in front again. Wait hooks on the fake play the editor or another program at the
 * pause or at a poll. A hook stays installed until it is replaced, so tests with several phases
 * reset it.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "DesktopControlFixture.hpp"
#include "crew-helper/native/Paste.hpp"
#include "support/Crypto.hpp"
#include "support/testing/TempDir.hpp"

namespace qx::native::testing {
namespace {

using platform::PasteboardItem;
using Kind = FakeDesktop::Event::Kind;
namespace pasteboard = platform::pasteboard;

const std::string kString(pasteboard::kString);
const std::string kFileUrl(pasteboard::kFileUrl);
const std::string kTransient(pasteboard::kTransient);
const std::string kConcealed(pasteboard::kConcealed);

// Adds the two marks, whose presence counts and whose values are empty. An item put back after a
// borrow carries them and an untouched one does not, so comparing with or without marked() tells
// the two apart.
PasteboardItem marked(PasteboardItem item) {
  item[kTransient] = "";
  item[kConcealed] = "";
  return item;
}

// Two types in one item, so a restore that kept only the plain text would be noticed.
const PasteboardItem kOwnersItem = {{kString, "owner's words"}, {"public.html", "<b>owner's</b>"}};

class PasteTest : public DesktopControlTest {
 protected:
  // The owner's item is placed after the base set-up, so every test starts with something that has
  // to be put back.
  void SetUp() override {
    DesktopControlTest::SetUp();
    desktop_.setPasteboard({kOwnersItem});
  }

  static Json pasteOf(const std::string& text) {
    Json request = on("paste");
    request["text"] = text;
    return request;
  }

  // Leaves out mouse events. One Command-V counts as two events, the down and the up of V, because
  // Command travels as a flag on them.
  std::vector<FakeDesktop::Event> keys() const { return eventsOf({Kind::kKeyDown, Kind::kKeyUp}); }
};

TEST_F(PasteTest, PastesAPrivateItemAndPutsTheOwnersClipboardBack) {
  EXPECT_EQ(call(pasteOf("Hello")), (Json{{"ok", true}, {"draftMatches", true}}));
  EXPECT_EQ(desktop_.get(editor_, ax::kValue), Value(std::string("Hello")));

  const auto pastes = desktop_.pastes();
  ASSERT_EQ(pastes.size(), 1u);
  EXPECT_EQ(pastes[0].element, editor_);
  // What the clipboard held when the editor read it: the text and the marks, with nothing of the
  // owner's left in the item.
  EXPECT_EQ(pastes[0].items, std::vector<PasteboardItem>{marked({{kString, "Hello"}})});
  const auto k = keys();
  ASSERT_EQ(k.size(), 2u);
  EXPECT_EQ(k[0].kind, Kind::kKeyDown);
  EXPECT_EQ(k[0].keyCode, platform::keys::kV);
  EXPECT_EQ(k[0].flags, platform::keys::kCommandFlag);
  EXPECT_EQ(k[1].kind, Kind::kKeyUp);

  // Both of the owner's types are back, now with the marks added.
  EXPECT_EQ(desktop_.pasteboard(), std::vector<PasteboardItem>{marked(kOwnersItem)});
  EXPECT_EQ(front(), kOwnersApp);
}

// One paste on a fresh desktop per case.
struct ClipboardCase {
  const char* id;
  // Runs after SetUp and before the request, so it can replace the owner's clipboard, change the
  // editor or install a wait hook.
  std::function<void(FakeDesktop&, const Element& editor)> arrange;
  std::string text;
  Json answer;
  std::vector<PasteboardItem> clipboardAfter;
  // Whether Command-V is expected at all; false for requests refused before the keystroke.
  bool keystroke;
};

class PasteClipboardTest : public PasteTest, public ::testing::WithParamInterface<ClipboardCase> {};

const PasteboardItem kTheirItem = {{kString, "someone else's"}};

// Lets another program write to the clipboard after the keystroke and before the restore. The item
// is captured by value because the hook runs after this function has returned; the desktop is held
// by reference and must outlive the hook.
void anotherWriter(FakeDesktop& desktop, PasteboardItem item) {
  desktop.onWait([&desktop, item](double seconds) {
    if (seconds == kPastePause) desktop.setPasteboard({item});
  });
}

// The clipboard column tells how far each paste got. A marked owner's item was borrowed and put
// back, an unmarked one was never touched, and their item means another writer won and must not be
// overwritten. When the clipboard refuses writes it ends up empty. A draft that differs after the
// keystroke is no error: ok stays true and draftMatches turns false.
const ClipboardCase kClipboardCases[] = {
    {"CrlfDraft",
     [](FakeDesktop&, const Element&) {},
     "Line one\r\nLine two\r\n",
     Json{{"ok", true}, {"draftMatches", true}},
     {marked(kOwnersItem)},
     true},
    {"EmptyText",
     [](FakeDesktop&, const Element&) {},
     "",
     Json{{"ok", true}, {"draftMatches", true}},
     {marked(kOwnersItem)},
     true},
    {"EmptyClipboardBefore",
     [](FakeDesktop& d, const Element&) { d.setPasteboard({}); },
     "Hi",
     Json{{"ok", true}, {"draftMatches", true}},
     {},
     true},
    {"EditorRewritesTheDraft",
     [](FakeDesktop& d, const Element& editor) {
       // Turns the draft into something other than the pasted text before it is compared: "Hi!!"
       // against "Hi".
       d.onWait([&d, editor](double seconds) {
         if (seconds == kPastePause) d.put(editor, ax::kValue, std::string("Hi!!"));
       });
     },
     "Hi",
     Json{{"ok", true}, {"draftMatches", false}},
     {marked(kOwnersItem)},
     true},
    {"ChangedDuringThePause",
     [](FakeDesktop& d, const Element&) { anotherWriter(d, kTheirItem); },
     "Hi",
     Json{{"ok", false}, {"error", "clipboard_changed"}},
     {kTheirItem},
     true},
    {"ChangedWhileWaitingForTheEditor",
     [](FakeDesktop& d, const Element& editor) {
       // Emptying the draft during the pause forces the polling, since a matching draft would end
       // the wait at once. The foreign write then lands between two looks at the draft.
       d.onWait([&d, editor](double seconds) {
         if (seconds == kPastePause) d.put(editor, ax::kValue, std::string());
         if (seconds == kPastePoll) d.setPasteboard({kTheirItem});
       });
     },
     "Hi",
     Json{{"ok", false}, {"error", "clipboard_changed"}},
     {kTheirItem},
     true},
    {"EditorAlreadyHoldsText",
     [](FakeDesktop& d, const Element& editor) {
       // Text that is already there must not be mixed with a paste, so the request is refused
       // before the clipboard is borrowed.
       d.put(editor, ax::kValue, std::string("half a thought"));
     },
     "Hi",
     Json{{"ok", false}, {"error", "draft_changed"}},
     {kOwnersItem},
     false},
    {"EditorNotFocused",
     [](FakeDesktop& d, const Element& editor) { d.failWrite(editor, ax::kFocused, ax::kFailure); },
     "Hi",
     Json{{"ok", false}, {"error", "element_not_focused"}},
     {kOwnersItem},
     false},
    {"ClipboardRefusesTheWrite",
     [](FakeDesktop& d, const Element&) { d.setPasteboardWritable(false); },
     "Hi",
     Json{{"ok", false}, {"error", "clipboard_unavailable"}},
     {},
     false},
};

TEST_P(PasteClipboardTest, TheOwnersClipboardIsGuarded) {
  const ClipboardCase& c = GetParam();
  c.arrange(desktop_, editor_);
  // The count also reveals a clear followed by a rewrite of equal content, which comparing the
  // items would miss.
  const int64_t before = desktop_.pasteboardChangeCount();
  EXPECT_EQ(call(pasteOf(c.text)), c.answer);
  EXPECT_EQ(desktop_.pasteboard(), c.clipboardAfter);
  EXPECT_EQ(keys().size(), c.keystroke ? 2u : 0u);
  // Refused before the borrow: the clipboard was not even cleared.
  if (!c.keystroke && c.clipboardAfter == std::vector<PasteboardItem>{kOwnersItem}) {
    EXPECT_EQ(desktop_.pasteboardChangeCount(), before);
  }
  // Holds for refusals too: the owner's app is in front at the end of every case.
  EXPECT_EQ(front(), kOwnersApp);
}

INSTANTIATE_TEST_SUITE_P(Cases, PasteClipboardTest, ::testing::ValuesIn(kClipboardCases),
                         [](const auto& info) { return std::string(info.param.id); });

TEST_F(PasteTest, OnlyTheRestoredClipboardIsHandedToTheKeeper) {
  using HandOver = FakeDesktop::HandOver;
  // One hand-over holds the items and how long they are to be kept. The same expected list serves
  // all three phases, because the later two must add nothing.
  const std::vector<HandOver> once{{{marked(kOwnersItem)}, kHandOverSeconds}};
  ASSERT_EQ(call(pasteOf("Hello")), (Json{{"ok", true}, {"draftMatches", true}}));
  EXPECT_EQ(desktop_.handOvers(), once) << "after the restore, never the draft";

  // Another writer during the pause keeps the clipboard: nothing is handed on.
  desktop_.put(editor_, ax::kValue, std::string());
  anotherWriter(desktop_, kTheirItem);
  // The editor had to be emptied first: the "Hello" left from the first paste would give
  // draft_changed instead.
  EXPECT_EQ(call(pasteOf("Hi")), (Json{{"ok", false}, {"error", "clipboard_changed"}}));
  EXPECT_EQ(desktop_.handOvers(), once);

  // Refused before the clipboard is borrowed.
  desktop_.onWait(nullptr);
  // The hook is removed beforehand, so the typed text is the only possible reason for the refusal.
  desktop_.put(editor_, ax::kValue, std::string("typed"));
  EXPECT_EQ(call(pasteOf("Hi")), (Json{{"ok", false}, {"error", "draft_changed"}}));
  EXPECT_EQ(desktop_.handOvers(), once);
}

// The keyboard twin of the mouse-up rule: whatever went down comes up.
TEST_F(PasteTest, AFailedKeyDownIsStillFollowedByItsKeyUp) {
  // Makes only the down of V fail; its up still goes through and is recorded.
  desktop_.failKeyEvent(platform::keys::kV, true);
  EXPECT_EQ(call(pasteOf("Hello")), refused("window_not_focused"));
  const auto k = keys();
  ASSERT_EQ(k.size(), 1u) << "the up of the chord, after the down that failed";
  EXPECT_EQ(k[0].kind, Kind::kKeyUp);
  EXPECT_EQ(k[0].keyCode, platform::keys::kV);
  EXPECT_EQ(k[0].flags, platform::keys::kCommandFlag) << "so the backend lets Command go";
  // The failure comes after the borrow, so the owner's items still have to be put back.
  EXPECT_EQ(desktop_.pasteboard(), std::vector<PasteboardItem>{marked(kOwnersItem)});
  EXPECT_EQ(front(), kOwnersApp);
}

// An editor that reads the clipboard only after the pause (a web page on a
// loaded machine): it reads the pasted text, not the owner's clipboard put
// back too early, and the answer waits for it.
TEST_F(PasteTest, ASlowEditorStillReadsThePastedText) {
  int polls = 0;
  desktop_.onWait([&](double seconds) {
    // Takes back the text the fake editor received with the keystroke, so that it looks as if
    // nothing has been read yet.
    if (seconds == kPastePause) desktop_.put(editor_, ax::kValue, std::string());
    // Polls are counted only when the wait is a poll. The first two find an empty draft, and the
    // text appears during the third.
    if (seconds == kPastePoll && ++polls == 3) {
      // What a late read finds on the clipboard.
      std::string found;
      for (const PasteboardItem& item : desktop_.pasteboard()) {
        if (const auto text = item.find(kString); text != item.end()) found = text->second;
      }
      // If the owner's items were restored too early, this would put "owner's words" into the
      // editor and the draft would not match.
      desktop_.put(editor_, ax::kValue, found);
    }
  });
  EXPECT_EQ(call(pasteOf("Hello")), (Json{{"ok", true}, {"draftMatches", true}}));
  EXPECT_EQ(desktop_.get(editor_, ax::kValue), Value(std::string("Hello")));
  EXPECT_EQ(polls, 3) << "no longer than the draft took";
  EXPECT_EQ(desktop_.pasteboard(), std::vector<PasteboardItem>{marked(kOwnersItem)});

  // One that never shows it is given up on: the answer says so.
  polls = 0;
  desktop_.put(editor_, ax::kValue, std::string());
  desktop_.onWait([&](double seconds) {
    if (seconds == kPastePause) desktop_.put(editor_, ax::kValue, std::string());
    if (seconds == kPastePoll) ++polls;
  });
  // Taken from the fake desktop's own clock, the one its waits are measured by.
  const double before = desktop_.now();
  EXPECT_EQ(call(pasteOf("Hello")), (Json{{"ok", true}, {"draftMatches", false}}));
  EXPECT_GE(desktop_.now() - before, kPastePause + kPasteSettleLimit);
  // The division is cut to a whole number, so one extra poll is allowed. With a limit of 1 and a
  // poll of 0.25, that would be at most 5.
  EXPECT_LE(polls, static_cast<int>(kPasteSettleLimit / kPastePoll) + 1);
  EXPECT_EQ(desktop_.pasteboard(), std::vector<PasteboardItem>{marked(kOwnersItem)});
}

TEST_F(PasteTest, ClickFirstPasteComparesTheRenderedDraft) {
  // A group without a value: its draft can only be read as the rendered marker text.
  const Element field =
      desktop_.addChild(window_, ax::kRoleGroup,
                        {{std::string(ax::kDescription),
                          std::string("Message, Attach file, Dictate a message, Send")},
                         {std::string(ax::kPosition), Point{200, 300}},
                         {std::string(ax::kSize), Size{400, 40}}});
  desktop_.setMarkerText(field, "Message Endo");  // the placeholder
  desktop_.onWait([&](double seconds) {
    // The rendered text ends in a line feed that was not pasted; "Hello\n" must still count as
    // "Hello".
    if (seconds == kPastePause) desktop_.setMarkerText(field, "Hello\n");
  });
  Json request = on("paste", "w0/1", "AXGroup");
  request["text"] = "Hello";
  request["clickFirst"] = true;
  request["fx"] = 0.5;
  request["fy"] = 0.5;
  EXPECT_EQ(call(request), (Json{{"ok", true}, {"draftMatches", true}}));
  EXPECT_EQ(desktop_.pasteboard(), std::vector<PasteboardItem>{marked(kOwnersItem)});
  ASSERT_FALSE(desktop_.events().empty());
  // The click comes before everything else, so the field has the focus when the keystroke arrives.
  EXPECT_EQ(desktop_.events().front().kind, Kind::kMouseDown);

  // With something typed already, nothing is pasted.
  desktop_.onWait(nullptr);
  desktop_.setMarkerText(field, "Half a thought");
  EXPECT_EQ(call(request), refused("draft_changed"));
}

TEST_F(PasteTest, ReturnOnlySendsTheExpectedDraft) {
  struct Case {
    const char* name;
    std::string draft;
    Json expected;  // null: absent
    bool postingFails;
    Json answer;
  };
  // Return needs a non-empty expected text of type string that equals the draft. An empty one is
  // refused even though the draft is empty too, and the number 1 does not match the text "1". Line
  // ends and trailing blanks are evened out first: "Hello\r\nthere \n" becomes "Hello\nthere" and
  // is sent.
  const Case cases[] = {
      {"no expected text", "Hello", nullptr, false, refused("draft_changed")},
      {"empty expected text", "", "", false, refused("draft_changed")},
      {"expected text not a string", "1", 1, false, refused("draft_changed")},
      {"other draft", "Hello", "Bye", false, refused("draft_changed")},
      {"same draft, other line ends", "Hello\r\nthere \n", "Hello\nthere", false,
       Json{{"ok", true}}},
      {"keystroke refused", "Hello", "Hello", true, refused("window_not_focused")},
  };
  for (const Case& c : cases) {
    desktop_.put(editor_, ax::kValue, c.draft);
    desktop_.setPostingFails(c.postingFails);
    // Events pile up over the cases, so each one is judged by what it adds.
    const size_t before = keys().size();
    Json request = on("key_return");
    // Null leaves the field out altogether, which is not the same as sending an empty text.
    if (!c.expected.is_null()) request["expectedText"] = c.expected;
    EXPECT_EQ(call(request), c.answer) << c.name;
    const auto k = keys();
    if (c.answer["ok"] == true) {
      ASSERT_EQ(k.size(), before + 2) << c.name;
      EXPECT_EQ(k[before].keyCode, platform::keys::kReturn);
      // A plain Return, with no modifier held.
      EXPECT_EQ(k[before].flags, 0u);
    } else {
      EXPECT_EQ(k.size(), before) << c.name;
    }
  }
}

class AttachTest : public PasteTest {
 protected:
  // A private file of `size` bytes in the material root.
  std::string file(const std::string& name, size_t size, mode_t mode = 0600) {
    const std::string path = root_.file(name);
    support::testing::writeFile(path, std::string(size, 'a'));
    ::chmod(path.c_str(), mode);
    return path;
  }

  // Takes the size as raw Json, so that a case can send null, text or a list in its place.
  static Json entry(const std::string& path, Json size, std::string sha256) {
    return Json{{"path", path}, {"size", std::move(size)}, {"sha256", std::move(sha256)}};
  }

  // Describes a file made by file() truthfully: the hash is that of `size` letters a.
  static Json entry(const std::string& path, size_t size) {
    return entry(path, size, support::sha256Hex(std::string(size, 'a')));
  }

  // Accepts any Json, so a case can also send something that is not a list.
  Json attach(Json files) const {
    Json request = on("attach_files");
    request["files"] = std::move(files);
    request["materialRoot"] = root_.path();
    return request;
  }

  support::testing::TempDir root_{"qx-attach"};
};

TEST_F(AttachTest, FilesAreCheckedBeforeAnythingMoves) {
  const std::string good = file("good.txt", 5);
  const Json goodEntry = entry(good, 5);
  ::mkdir(root_.file("sub").c_str(), 0700);
  // Valid in content and mode; only its place below the root is wrong.
  const std::string nested = root_.file("sub/inner.txt");
  support::testing::writeFile(nested, "aaaaa");
  ::chmod(nested.c_str(), 0600);
  ::symlink(good.c_str(), root_.file("link.txt").c_str());
  const std::string shared = file("shared.txt", 5, 0644);
  const std::string empty = file("empty.txt", 0);
  // 8388608 is 8 * 1024 * 1024, the largest size accepted; the next file is one byte longer.
  const std::string limit = file("limit.bin", 8388608);
  const std::string over = file("over.bin", 8388609);
  std::string upper = support::sha256Hex("aaaaa");
  // The cast keeps toupper within the values it is defined for. The result is the same hash in
  // capitals, which must be refused.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Case {
    const char* name;
    Json request;
    std::string answer;  // a refusal code, or "ok"
  };
  Json noRoot = attach({goodEntry});
  noRoot.erase("materialRoot");
  // The codes follow the stage that fails: the shape of the request, the path, opening the file,
  // and then its mode, type, size or hash. Entries of a wrong Json type that no check catches end
  // as native_exception. A size given as the text "5" is taken as 5.
  const Case cases[] = {
      {"nine entries", attach(Json(std::vector<Json>(9, goodEntry))), "bad_attachments"},
      {"no entries", attach(Json::array()), "bad_attachments"},
      {"files not a list", attach(goodEntry), "bad_attachments"},
      {"no material root", noRoot, "bad_attachments"},
      {"in a subdirectory", attach({entry(nested, 5)}), "bad_attachment_path"},
      {"path not a string", attach({Json{{"path", 5}, {"size", 5}}}), "bad_attachment_path"},
      {"relative path", attach({entry("good.txt", 5)}), "bad_attachment_path"},
      // Would check and hash good.txt, then paste a URL naming another file.
      {"a NUL inside the path", attach({entry(good + std::string("\0evil", 5), 5)}),
       "bad_attachment_path"},
      {"symbolic link", attach({entry(root_.file("link.txt"), 5)}), "attachment_unavailable"},
      {"missing", attach({entry(root_.file("gone.txt"), 5)}), "attachment_unavailable"},
      {"readable by others", attach({entry(shared, 5)}), "attachment_changed"},
      {"a directory", attach({entry(root_.file("sub"), 5)}), "attachment_changed"},
      {"empty file", attach({entry(empty, 0)}), "attachment_changed"},
      {"other size", attach({entry(good, 4)}), "attachment_changed"},
      {"no size", attach({entry(good, nullptr, support::sha256Hex("aaaaa"))}),
       "attachment_changed"},
      {"upper-case hash", attach({entry(good, 5, upper)}), "attachment_changed"},
      {"one byte over 8 MiB", attach({entry(over, 8388609)}), "attachment_changed"},
      {"second entry bad", attach({goodEntry, entry(shared, 5)}), "attachment_changed"},
      {"entry not an object", attach({goodEntry, "x"}), "native_exception"},
      {"size a list", attach({entry(good, Json::array({5}), upper)}), "native_exception"},
      {"exactly 8 MiB", attach({entry(limit, 8388608)}), "ok"},
      {"size as text", attach({entry(good, "5", support::sha256Hex("aaaaa"))}), "ok"},
  };
  for (const Case& c : cases) {
    // Activations add up over the cases. An unchanged count shows that a refused request brought
    // no window forward.
    const size_t activations = desktop_.activations().size();
    const Json answer = call(c.request);
    if (c.answer == "ok") {
      EXPECT_EQ(answer, (Json{{"ok", 1}})) << c.name;
    } else {
      EXPECT_EQ(answer, refused(c.answer)) << c.name;
      EXPECT_EQ(desktop_.activations().size(), activations) << c.name;
    }
  }
}

TEST_F(AttachTest, PastesPrivateFileUrlsAndPutsTheClipboardBack) {
  const std::string a = file("a b.txt", 3);
  const std::string b = file("b#1.txt", 4);
  // The answer is 1 for two files as well, so it reports success and is no count.
  EXPECT_EQ(call(attach({entry(a, 3), entry(b, 4)})), (Json{{"ok", 1}}));
  const auto pastes = desktop_.pastes();
  ASSERT_EQ(pastes.size(), 1u);
  // One paste holds one item per file, in request order. The space becomes %20 and the # becomes
  // %23, since a bare # would start a fragment and cut the file name short.
  EXPECT_EQ(pastes[0].items, (std::vector<PasteboardItem>{
                                 marked({{kFileUrl, "file://" + root_.path() + "/a%20b.txt"}}),
                                 marked({{kFileUrl, "file://" + root_.path() + "/b%231.txt"}})}));
  EXPECT_EQ(desktop_.pasteboard(), std::vector<PasteboardItem>{marked(kOwnersItem)});
  EXPECT_EQ(desktop_.handOvers(),
            (std::vector<FakeDesktop::HandOver>{{{marked(kOwnersItem)}, kHandOverSeconds}}));
  EXPECT_EQ(front(), kOwnersApp);
}

TEST_F(AttachTest, AnotherWriterDuringThePasteGivesZeroAndKeepsTheirClipboard) {
  anotherWriter(desktop_, kTheirItem);
  // The keystroke has already gone out here, so the answer is 0 without an error code, unlike the
  // refusal further down.
  EXPECT_EQ(call(attach({entry(file("a.txt", 3), 3)})), (Json{{"ok", 0}}));
  EXPECT_EQ(desktop_.pasteboard(), std::vector<PasteboardItem>{kTheirItem});
  EXPECT_TRUE(desktop_.handOvers().empty());

  // A draft already there: nothing is pasted, the clipboard is not touched.
  desktop_.onWait(nullptr);
  desktop_.put(editor_, ax::kValue, std::string("typed"));
  const int64_t count = desktop_.pasteboardChangeCount();
  EXPECT_EQ(call(attach({entry(file("b.txt", 3), 3)})), refused("draft_changed"));
  // An equal count proves that the clipboard was not even cleared and refilled.
  EXPECT_EQ(desktop_.pasteboardChangeCount(), count);
}

}  // namespace
}  // namespace qx::native::testing
