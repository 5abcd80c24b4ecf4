/*
 * Checks how a request finds its element, what may be pressed or clicked there, and which
 * application is in front afterwards. A request names a window, a path of child indices and
 * expected attributes, and these must match before a press or a mouse event is made. The fake
 * desktop keeps the event log, the cursor and the frontmost application, and the tests read them
 * after the call. A successful click sends a press and a release, then moves the pointer back and
 * leaves the owner's application in front.
 */
#include "crew-helper/native/Focus.hpp"

#include <functional>

#include "DesktopControlFixture.hpp"

namespace qx::native::testing {
namespace {

using Kind = FakeDesktop::Event::Kind;

class FocusTest : public DesktopControlTest {
 protected:
  // The composite message field: one group labelled with all its parts.
  Element flatField(Rect frame = {200, 300, 400, 40}) {
    // Added as the window's second child, so its path is w0/1. The default frame runs from 200 to
    // 600 across and from 300 to 340 down, which puts its centre at (400, 320).
    return desktop_.addChild(window_, ax::kRoleGroup,
                             {{std::string(ax::kDescription),
                               std::string("Message, Attach file, Dictate a message, Send")},
                              {std::string(ax::kPosition), Point{frame.x, frame.y}},
                              {std::string(ax::kSize), Size{frame.width, frame.height}}});
  }

  // Leaves out pointer warps, so presses and releases can be counted in pairs.
  std::vector<FakeDesktop::Event> mouse() const {
    return eventsOf({Kind::kMouseDown, Kind::kMouseUp});
  }
};

TEST_F(FocusTest, PathsResolveOnlyInTheirExactForm) {
  // Twenty-five groups are nested under the window. The first is w0/1 and the other 24 add /0, the
  // same count as in the loop that builds the path text.
  Element level = window_;
  for (int i = 0; i < 25; ++i) level = desktop_.addChild(level, ax::kRoleGroup);  // w0/1/0/.../0
  std::string deep = "w0/1";
  for (int i = 0; i < 24; ++i) deep += "/0";
  desktop_.setMarkerText(level, "deep");
  desktop_.setMarkerText(send_, "send");

  struct Case {
    std::string path;
    bool resolves;
  };
  // A path is w and a window index, then child indices split by single slashes. A sign is refused
  // even in +1, which a lenient number parser would take as 1. The paths w0/0/9 and w0/0/1/0 are
  // well formed but lead to no child.
  const Case cases[] = {
      {"w0/0/1", true},    {deep + "/0", false}, {"w", false},       {"w12a", false},
      {"x0/0/1", false},   {"w0/0/", false},     {"w0//1", false},   {"w0/0/9", false},
      {"w0/0/a", false},   {"w0/0/-1", false},   {"w0/0/+1", false}, {"w-1/0/1", false},
      {"w0/0/1/0", false},
  };
  for (const Case& c : cases) {
    // marker_text is not held back by owner activity, so the answer depends on the element lookup.
    const Json answer = call(on("marker_text", c.path, "AXButton"));
    if (c.resolves) {
      EXPECT_EQ(answer["ok"], true) << c.path;
    } else {
      EXPECT_EQ(answer, refused("element_changed")) << c.path;
    }
  }
  // The deep path has 26 components; its 25-deep element is a group.
  EXPECT_EQ(call(on("marker_text", deep, "AXGroup"))["text"], "deep");
}

TEST_F(FocusTest, MarkerTextAloneFallsBackToTheWindowIndex) {
  desktop_.setMarkerText(send_, "send");
  Json request = on("marker_text", "w0/0/1", "AXButton");
  // With the window object gone, w0 in the path selects the window by its position.
  request.erase("window");
  EXPECT_EQ(call(request), (Json{{"ok", true}, {"text", "send"}}));
  // The fixture has two windows, with indices 0 and 1, so w2 points past the end.
  request["path"] = "w2/0/1";
  EXPECT_EQ(call(request), refused("element_changed"));

  Json press = on("press", "w0/0/1", "AXButton");
  // Press has no such fallback: it is refused although the same path has just resolved for
  // marker_text.
  press.erase("window");
  EXPECT_EQ(call(press), refused("element_changed"));
}

TEST_F(FocusTest, ExpectedValuesMustStillHold) {
  // Gives the button a help text, so that the rows with h have something to match or miss.
  desktop_.put(send_, ax::kHelp, std::string("Sends the message"));
  struct Case {
    const char* name;
    Json expect;  // null: no expect at all
    bool resolves;
  };
  // The r key is required and must be a string. A null t skips its comparison, but the empty d is
  // compared and fails against an attribute the button lacks. This differs from expectedText in
  // set_value, where a missing value counts as empty. In the last row v, en and p do not affect
  // the result.
  const Case cases[] = {
      {"role only", {{"r", "AXButton"}}, true},
      {"all compared keys", {{"r", "AXButton"}, {"t", "Send"}, {"h", "Sends the message"}}, true},
      {"no expect", nullptr, false},
      {"expect not an object", Json::array({"AXButton"}), false},
      {"no role", {{"t", "Send"}}, false},
      {"role a number", {{"r", 7}}, false},
      {"other role", {{"r", "AXGroup"}}, false},
      {"null title not compared", {{"r", "AXButton"}, {"t", nullptr}}, true},
      {"empty title against none", {{"r", "AXButton"}, {"d", ""}}, false},
      {"title differs", {{"r", "AXButton"}, {"t", "send"}}, false},
      {"title a number", {{"r", "AXButton"}, {"t", 1}}, false},
      {"placeholder against none", {{"r", "AXButton"}, {"ph", "Type"}}, false},
      {"help differs", {{"r", "AXButton"}, {"h", "Sends"}}, false},
      {"other keys ignored", {{"r", "AXButton"}, {"v", "x"}, {"en", false}, {"p", "w9"}}, true},
  };
  for (const Case& c : cases) {
    Json request = on("press", "w0/0/1", "AXButton");
    if (c.expect.is_null()) {
      request.erase("expect");
    } else {
      request["expect"] = c.expect;
    }
    const Json answer = call(request);
    if (c.resolves) {
      EXPECT_EQ(answer, (Json{{"ok", 1}})) << c.name;
    } else {
      EXPECT_EQ(answer, refused("element_changed")) << c.name;
    }
  }
}

TEST_F(FocusTest, OnlySendLikeButtonsArePressed) {
  struct Case {
    std::string title;
    std::string description;
    std::string help;
    std::string placeholder;
    bool pressed;
  };
  // Matching ignores case and a trailing hint such as (Return) or a return symbol, but takes the
  // text as a whole, so Resend and Send later fail. The label may come from the title, the
  // description or the help text. One unsuitable field outweighs a good one: the description Send
  // with the help Record a voice note is refused. Four blank fields are refused as well.
  const Case cases[] = {
      {"Send", "", "", "", true},
      {"Send (Return)", "", "", "", true},
      {"send \u23CE", "", "", "", true},
      {"Send\u21B5", "", "", "", true},
      {"SEND MESSAGE (enter)", "", "", "", true},
      {"Submit", "", "", "", true},
      {"New chat", "", "", "", true},
      {"Chats unread chats open chat and side chats", "", "", "", true},
      {"", "Send prompt", "", "", true},
      {"", "", "send", "", true},
      {"Send later", "", "", "", false},
      {"Resend", "", "", "", false},
      {"Attach file", "", "", "", false},
      {"", "Send", "Record a voice note", "", false},
      {"Send", "", "", "Upload or type", false},
      {"Submit", "", "", "Dictation", false},
      {"", "", "", "", false},
  };
  for (const Case& c : cases) {
    // The button is shared by the rows, so its four texts are written even when empty; a leftover
    // label could decide the next row.
    desktop_.put(send_, ax::kTitle, c.title);
    desktop_.put(send_, ax::kDescription, c.description);
    desktop_.put(send_, ax::kHelp, c.help);
    desktop_.put(send_, ax::kPlaceholderValue, c.placeholder);
    Json request = on("press", "w0/0/1", "AXButton");
    const Json answer = call(request);
    EXPECT_EQ(answer, (c.pressed ? Json{{"ok", 1}} : refused("never_press")))
        << c.title << "|" << c.description << "|" << c.help << "|" << c.placeholder;
  }
  // Pressed where it is: nothing was activated.
  EXPECT_TRUE(desktop_.activations().empty());

  // The last row left the title blank. Without a send label the request would stop at never_press
  // and not reach the failing action.
  desktop_.put(send_, ax::kTitle, std::string("Send"));
  desktop_.put(send_, ax::kHelp, std::string());
  desktop_.put(send_, ax::kPlaceholderValue, std::string());
  desktop_.failAction(send_, ax::kPress, ax::kCannotComplete);
  // A press that the platform rejects is reported as ok 0, not as a refusal.
  EXPECT_EQ(call(on("press", "w0/0/1", "AXButton")), (Json{{"ok", 0}}));
}

TEST_F(FocusTest, ClicksStayInsideTheElement) {
  struct Case {
    double width;
    Json fx;  // null: absent
    bool clicked;
    double x;  // where the click lands
  };
  // The button starts at x 100, and the click lands at 100 plus width times fx, kept at least 4
  // away from either edge. Without fx the share is 0.3, giving 130. For width 100 and fx 5, the
  // offset 500 is cut to 96 and lands at 196. Text is read as far as it is a number: 0.6x gives
  // 160, while abc counts as 0 and lands at 104. A width of 7 has no room for both margins; 8
  // leaves exactly one spot.
  const Case cases[] = {
      {7, 0.5, false, 0},       {8, 0.5, true, 104},     {100, 0, true, 104},
      {100, 1, true, 196},      {100, 5, true, 196},     {100, nullptr, true, 130},
      {100, "0.6x", true, 160}, {100, "abc", true, 104}, {100, -3, true, 104},
      {100, 1e300, true, 196},
  };
  for (const Case& c : cases) {
    // Starts again with a single instance, so that w0/0 is this row's button and not one with an
    // earlier width.
    desktop_.quit(kOtherChat);
    const Element other = desktop_.addApplication(kOtherChat, 4300);
    const Element window = desktop_.addWindow(other, "W", {0, 0, 1000, 800}, 95);
    desktop_.addChild(window, ax::kRoleButton,
                      {{std::string(ax::kTitle), std::string("Send")},
                       {std::string(ax::kPosition), Point{100, 200}},
                       {std::string(ax::kSize), Size{c.width, 20}}});
    desktop_.setFrontmost(kOwnersApp);
    // The event log grows over the rows, so new events are found by their position after this
    // count.
    const size_t before = mouse().size();
    // The pid 4300 and window 95 must repeat the values used to build the application above. The
    // button sits directly under the window, hence the short path w0/0.
    Json request = {{"cmd", "click_fg"},
                    {"bundle", kOtherChat},
                    {"path", "w0/0"},
                    {"window", {{"pid", 4300}, {"wid", 95}}},
                    {"expect", {{"r", "AXButton"}}}};
    if (!c.fx.is_null()) request["fx"] = c.fx;
    // A click that does not fit answers ok false with no error, unlike the refusals in the other
    // tests.
    EXPECT_EQ(call(request), (Json{{"ok", c.clicked}})) << c.width << " " << c.fx;
    const auto events = mouse();
    if (!c.clicked) {
      EXPECT_EQ(events.size(), before);
      continue;
    }
    // Asserted, not merely expected, because the lines below index the two new events.
    ASSERT_EQ(events.size(), before + 2);
    EXPECT_EQ(events[before].kind, Kind::kMouseDown);
    EXPECT_EQ(events[before + 1].kind, Kind::kMouseUp);
    for (size_t i = before; i < events.size(); ++i) {
      EXPECT_DOUBLE_EQ(events[i].location.x, c.x) << c.fx;
      // The button is 20 high and starts at 200; without fy the click goes to the middle.
      EXPECT_DOUBLE_EQ(events[i].location.y, 210);
      EXPECT_EQ(events[i].clickState, 1);
    }
    // The pointer goes back where the owner left it, and so does the focus.
    EXPECT_EQ(desktop_.events().back().kind, Kind::kWarp);
    EXPECT_EQ(desktop_.cursorLocation(), (Point{5, 5}));
    EXPECT_EQ(front(), kOwnersApp);
  }
}

TEST_F(FocusTest, TheFlatMessageFieldIsClickedOnlyAtGivenFractions) {
  flatField();  // w0/1
  Json request = on("click_fg", "w0/1", "AXGroup");
  // The group's label also names attaching and dictating, so it is refused without fractions and
  // with fx alone, and accepted once fy is added.
  EXPECT_EQ(call(request), refused("never_press"));
  request["fx"] = 0.5;
  EXPECT_EQ(call(request), refused("never_press"));
  request["fy"] = 0.5;
  EXPECT_EQ(call(request), (Json{{"ok", true}}));
  // This is the first mouse event of the test, so it also shows that the two refused requests sent
  // none.
  EXPECT_EQ(mouse().front().location, (Point{400, 320}));

  // An attach button is never clicked, fractions or not.
  Json attach = on("click_fg", "w0/0/2", "AXButton");
  attach["fx"] = 0.5;
  attach["fy"] = 0.5;
  EXPECT_EQ(call(attach), refused("never_press"));
}

TEST_F(FocusTest, TheOwnersApplicationComesBackAfterEveryOutcome) {
  Json clickFirst = on("click_fg");
  clickFirst["clickFirst"] = true;
  Json keyReturn = on("key_return");
  keyReturn["expectedText"] = "hi";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    Json request;
    Json answer;
    // The owner's application, except in the last row: there the owner touches the input in
    // mid-action, so the chat stays in front and the focus is not moved again while the owner is
    // active.
    std::string frontAfter;
  };
  // The rows depend on their order. The second moves the focused window to settings_, the third
  // moves it back, the fourth makes a read throw, and the fifth ends that before it starts.
  const Case cases[] = {
      {"success", [] {}, on("click_fg"), Json{{"ok", true}}, kOwnersApp},
      {"window not focused", [&] { desktop_.put(app_, ax::kFocusedWindow, settings_); },
       on("click_fg"), refused("window_not_focused"), kOwnersApp},
      {"click-first without a flat target",
       [&] { desktop_.put(app_, ax::kFocusedWindow, window_); }, clickFirst,
       refused("element_changed"), kOwnersApp},
      {"platform failure in the action", [&] { desktop_.throwOnRead("AXFocusedUIElement"); },
       keyReturn, refused("native_exception"), kOwnersApp},
      {"owner returns during the focus pause",
       [&] {
         desktop_.throwOnRead("");
         // The callback receives the length of a wait. Comparing it with kFocusPause picks out the
         // pause for the focus change, so the input arrives after the request has passed its first
         // idle check.
         desktop_.onWait([&](double seconds) {
           if (seconds == kFocusPause) desktop_.touchInput();
         });
       },
       on("click_fg"), refused("user_active"), kChat},
  };
  for (const Case& c : cases) {
    // Puts the starting point back, so that frontAfter is the outcome of this row's call alone.
    desktop_.setFrontmost(kOwnersApp);
    desktop_.setIdle(1000);
    c.arrange();
    EXPECT_EQ(call(c.request), c.answer) << c.name;
    EXPECT_EQ(front(), c.frontAfter) << c.name;
  }
  // Removes the callback, which would otherwise stay attached to the desktop after the table has
  // been run.
  desktop_.onWait(nullptr);
}

TEST_F(FocusTest, NothingMovesWhileTheDesktopIsBusy) {
  // The idle time keeps its high default, so the user_active answer comes from the session facts
  // and not from recent input.
  desktop_.setSession(platform::SessionFacts{true, true});
  EXPECT_EQ(call(on("click_fg", "w0/0/0")), refused("user_active"));
  // With no activation and no input event recorded, the refusal must come before the first visible
  // step.
  EXPECT_TRUE(desktop_.activations().empty());
  EXPECT_TRUE(desktop_.events().empty());
  EXPECT_EQ(front(), kOwnersApp);
}

}  // namespace
}  // namespace qx::native::testing
