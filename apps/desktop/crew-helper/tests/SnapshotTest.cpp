#include "crew-helper/native/Snapshot.hpp"

#include "DesktopControlFixture.hpp"

namespace qx::native::testing {
namespace {

constexpr int32_t kOtherPid = 4300;

// Every case twice: element by element, and on a desktop that reads each
// window's tree whole, which must answer the same.
class SnapshotTest : public DesktopControlTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    DesktopControlTest::SetUp();
    desktop_.setTreeReads(GetParam());
  }

  static Json snap(const char* bundle = kChat) {
    return call({{"cmd", "snapshot"}, {"bundle", bundle}});
  }

  static std::vector<std::string> paths(const Json& answer) {
    std::vector<std::string> out;
    for (const Json& node : answer.at("nodes")) out.push_back(node.at("p"));
    return out;
  }

  // A second application with one window of `children` buttons.
  Element wideWindow(int children) {
    const Element other = desktop_.addApplication(kOtherChat, kOtherPid, "Sand");
    const Element window = desktop_.addWindow(other, "Wide", {0, 0, 100, 100}, 90);
    for (int i = 0; i < children; ++i) desktop_.addChild(window, ax::kRoleButton);
    return window;
  }
};

TEST_P(SnapshotTest, WalksEveryWindowDepthFirstWithKeys) {
  const Json answer = snap();
  ASSERT_EQ(answer["ok"], true);
  EXPECT_EQ(paths(answer),
            (std::vector<std::string>{"w0", "w0/0", "w0/0/0", "w0/0/1", "w0/0/2", "w1"}));
  EXPECT_EQ(answer["nodes"][0], (Json{{"p", "w0"},
                                      {"depth", 0},
                                      {"r", "AXWindow"},
                                      {"sr", nullptr},
                                      {"t", "Chat"},
                                      {"d", nullptr},
                                      {"h", nullptr},
                                      {"ph", nullptr},
                                      {"v", nullptr},
                                      {"en", nullptr},
                                      {"fo", nullptr},
                                      {"wk", chatWindowKey()},
                                      {"wf", true}}));
  EXPECT_EQ(answer["nodes"][2]["depth"], 2);
  EXPECT_EQ(answer["nodes"][2]["v"], "");
  EXPECT_FALSE(answer["nodes"][2].contains("wk"));
  EXPECT_EQ(answer["nodes"][5]["wf"], false);
  EXPECT_EQ(answer["nodes"][5]["wk"]["wid"], kSettingsWindowNumber);
}

TEST_P(SnapshotTest, AnApplicationWithoutWindowsHasNoNodes) {
  desktop_.addApplication(kOtherChat, kOtherPid);
  EXPECT_EQ(snap(kOtherChat), (Json{{"ok", true}, {"nodes", Json::array()}}));
}

TEST_P(SnapshotTest, TwoThousandNodesAreRefusedNineteenNinetyNineAreNot) {
  struct Case {
    int children;  // plus the window itself
    bool complete;
  };
  for (const Case c : {Case{1998, true}, Case{1999, false}}) {
    desktop_.quit(kOtherChat);
    wideWindow(c.children);
    const Json answer = snap(kOtherChat);
    if (c.complete) {
      ASSERT_EQ(answer["ok"], true);
      EXPECT_EQ(answer["nodes"].size(), 1999u);
      EXPECT_EQ(answer["nodes"][1998]["p"], "w0/1997");
    } else {
      EXPECT_EQ(answer, refused("tree_truncated"));
    }
  }
}

TEST_P(SnapshotTest, DeepElementsAreLeftOutAndSiblingsKeepTheirIndex) {
  const Element other = desktop_.addApplication(kOtherChat, kOtherPid);
  const Element window = desktop_.addWindow(other, "Deep", {0, 0, 100, 100}, 91);
  Element level = window;
  for (int depth = 1; depth <= 30; ++depth) level = desktop_.addChild(level, ax::kRoleGroup);
  desktop_.addChild(window, ax::kRoleButton, {{std::string(ax::kTitle), std::string("Send")}});

  const Json answer = snap(kOtherChat);
  ASSERT_EQ(answer["ok"], true);
  int deepest = 0;
  std::string deepestPath;
  for (const Json& node : answer["nodes"]) {
    if (node["depth"].get<int>() > deepest) {
      deepest = node["depth"];
      deepestPath = node["p"];
    }
  }
  EXPECT_EQ(deepest, 25);
  EXPECT_EQ(std::count(deepestPath.begin(), deepestPath.end(), '/'), 25);  // 26 components
  EXPECT_EQ(answer["nodes"].size(), 27u);  // window, 25 groups, the button
  EXPECT_EQ(answer["nodes"].back()["p"], "w0/1");
  EXPECT_EQ(answer["nodes"].back()["t"], "Send");
}

TEST_P(SnapshotTest, NodeValuesAreCutAndTyped) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 code units
  desktop_.put(send_, ax::kTitle, std::string(399, 'a') + emoji);
  desktop_.put(send_, ax::kHelp, std::string(400, 'h'));
  desktop_.put(send_, ax::kValue, std::string(20001, 'v'));
  desktop_.put(send_, ax::kDescription, 5.0);
  desktop_.put(send_, ax::kEnabled, 0.0);
  desktop_.put(send_, ax::kFocused, true);
  desktop_.put(send_, ax::kSubrole, std::string("AXSendButton"));
  const Json node = snap()["nodes"][3];
  EXPECT_EQ(node["t"], std::string(399, 'a'));
  EXPECT_EQ(node["h"], std::string(400, 'h'));
  EXPECT_EQ(node["v"].get<std::string>().size(), 20000u);
  EXPECT_EQ(node["d"], nullptr);
  EXPECT_EQ(node["en"], false);
  EXPECT_EQ(node["fo"], true);
  EXPECT_EQ(node["sr"], "AXSendButton");
}

TEST_P(SnapshotTest, WindowKeysRoundFramesAndDropAmbiguousNumbers) {
  const Element other = desktop_.addApplication(kOtherChat, kOtherPid);
  const Element window = desktop_.addWindow(other, "Odd", {10.5, -0.5, 300.49, 200.5}, 92);
  EXPECT_EQ(snap(kOtherChat)["nodes"][0]["wk"],
            (Json{{"t", "Odd"}, {"f", {11, -1, 300, 201}}, {"pid", kOtherPid}, {"wid", 92}}));

  // Another process's window with the same frame does not matter.
  desktop_.addScreenWindow({kChatPid, 93, {10, 0, 300, 200}, 0, "Endo", "Other"});
  EXPECT_EQ(windowKey(desktop_, window).number, 92);
  // A second window of the same process within a point does.
  desktop_.addScreenWindow({kOtherPid, 94, {11.5, -1, 301, 201}, 0, "Sand", "Twin"});
  EXPECT_EQ(snap(kOtherChat)["nodes"][0]["wk"]["wid"], nullptr);
}

TEST_P(SnapshotTest, AGivenWindowIsWalkedAloneAndKeepsItsIndex) {
  Json request = {{"cmd", "snapshot"}, {"bundle", kChat}};
  request["window"] = {{"t", "Settings"}, {"pid", kChatPid}, {"wid", kSettingsWindowNumber}};
  EXPECT_EQ(paths(call(request)), std::vector<std::string>{"w1"});

  request["window"]["wid"] = 4242;
  EXPECT_EQ(call(request), refused("window_gone"));
  // A window field of another type counts as absent.
  request["window"] = "w1";
  EXPECT_EQ(paths(call(request)).size(), 6u);
}

TEST_P(SnapshotTest, SlowTreesRunOutOfTime) {
  desktop_.setReadCost(0.05);  // about 4 s for this tree
  EXPECT_EQ(snap()["ok"], true);
  desktop_.setReadCost(0.15);  // about 11 s
  EXPECT_EQ(snap(), refused("tree_truncated"));
}

TEST_P(SnapshotTest, ChildrenFallBackToNavigationOrder) {
  const Element hidden = desktop_.addChild(send_, ax::kRoleGroup);
  desktop_.put(send_, ax::kChildren, std::vector<Element>{});
  desktop_.put(send_, ax::kChildrenInNavigationOrder, std::vector<Element>{hidden, attach_});
  EXPECT_EQ(children(desktop_, send_), (std::vector<Element>{hidden, attach_}));
  desktop_.put(send_, ax::kChildren, std::string("not a list"));
  EXPECT_EQ(children(desktop_, send_).size(), 2u);
  desktop_.put(send_, ax::kChildrenInNavigationOrder, 1.0);
  EXPECT_TRUE(children(desktop_, send_).empty());
}

TEST_P(SnapshotTest, FindWindowMatchesNumberThenFrameThenTitle) {
  const Element other = desktop_.addApplication(kOtherChat, kOtherPid);
  const Rect shared{0, 0, 500, 400};
  const Element inbox = desktop_.addWindow(other, "Inbox", shared, 81);
  const Element drafts = desktop_.addWindow(other, "Drafts", shared, 82);
  const Element notes = desktop_.addWindow(other, "Notes", {600, 0, 500, 400}, 83);
  desktop_.addWindow(other, "Notes", {0, 500, 500, 400}, 84);
  const Json sharedFrame = {0, 0, 500, 400};
  const Json notesFrame = {600, 0, 500, 400};
  const Json nowhere = {9, 9, 9, 9};

  struct Case {
    const char* name;
    Json key;
    Element window;  // empty: none
  };
  const Case cases[] = {
      {"number", {{"pid", kOtherPid}, {"wid", 83}}, notes},
      {"stale number, no fallback",
       {{"pid", kOtherPid}, {"wid", 99}, {"t", "Notes"}, {"f", notesFrame}},
       {}},
      {"frame", {{"pid", kOtherPid}, {"f", notesFrame}}, notes},
      {"frame within a point", {{"pid", kOtherPid}, {"f", {601, 1, 499, 401}}}, notes},
      {"frame off by more", {{"pid", kOtherPid}, {"f", {601.5, 0, 500, 400}}}, {}},
      {"shared frame, title", {{"pid", kOtherPid}, {"f", sharedFrame}, {"t", "Drafts"}}, drafts},
      {"shared frame, empty title", {{"pid", kOtherPid}, {"f", sharedFrame}, {"t", ""}}, {}},
      {"title alone", {{"pid", kOtherPid}, {"f", nowhere}, {"t", "Inbox"}}, inbox},
      {"two with the title", {{"pid", kOtherPid}, {"f", nowhere}, {"t", "Notes"}}, {}},
      {"number as text is absent", {{"pid", kOtherPid}, {"wid", "83"}, {"f", notesFrame}}, notes},
      {"frame of three", {{"pid", kOtherPid}, {"f", {600, 0, 500}}, {"t", "Inbox"}}, inbox},
      {"pid as text", {{"pid", "4300"}, {"wid", 83}}, {}},
      {"other pid", {{"pid", kChatPid}, {"wid", 83}}, {}},
      {"not an object", Json::array({kOtherPid, 83}), {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(findWindow(desktop_, other, &c.key), c.window) << c.name;
  }
  EXPECT_EQ(findWindow(desktop_, other, nullptr), Element());
}

TEST_P(SnapshotTest, WindowOrderKeepsOrdinaryWindowsUpTo400) {
  for (int i = 0; i < 450; ++i) {
    desktop_.addScreenWindow({kChatPid, 1000 + i, {0, 0, 10, 10}, i % 2 ? 0 : 3, "Endo", ""});
  }
  const std::vector<OrderEntry> order = windowOrder(desktop_);
  ASSERT_EQ(order.size(), 227u);  // 225 ordinary + the two chat windows
  EXPECT_EQ(order.front().number, 1449);
  EXPECT_EQ(order.back().number, kSettingsWindowNumber);

  for (int i = 0; i < 400; ++i) desktop_.addScreenWindow({kChatPid, 2000 + i, {}, 0, "", ""});
  EXPECT_EQ(windowOrder(desktop_).size(), 400u);
}

TEST_P(SnapshotTest, EachWindowIsReadWholeWhereTheDesktopCan) {
  const int before = desktop_.calls("readTree");
  ASSERT_EQ(snap()["ok"], true);
  EXPECT_EQ(desktop_.calls("readTree") - before, 2) << "one read per window, offered or not";
}

INSTANTIATE_TEST_SUITE_P(ElementByElementAndWhole, SnapshotTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "WholeTree" : "ElementByElement";
                         });

}  // namespace
}  // namespace qx::native::testing
