/*
 * Sends JSON requests to the desktop command dispatcher and compares the answer, success or
 * refusal, with an expected value. The tests arrange a fake desktop through desktop_, make the
 * call, then look at what the fake recorded: trust queries, opened applications, attribute writes,
 * actions and activations. The table-driven tests reuse one desktop for their rows, so a row must
 * reset or overwrite what the one before it changed. The last test goes through the plain C entry
 * point with a buffer the caller owns.
 */
#include <unistd.h>

#include <cmath>
#include <functional>
#include <limits>

#include "DesktopControlFixture.hpp"

// Puts the answer into out and returns its length without the terminating NUL, as the last test
// relies on. A null request still gets an answer.
extern "C" int qx_test_muse_c(const char* request, char* out, size_t size);

namespace qx::native::testing {
namespace {

class DispatcherTest : public DesktopControlTest {};

TEST_F(DispatcherTest, GatesAnswerInTheirFixedOrder) {
  struct Case {
    const char* name;
    // Runs after the defaults are restored, so it states just what differs for this row.
    std::function<void(FakeDesktop&)> arrange;
    // Kept as text, because the malformed rows cannot be held in a Json value.
    std::string request;
    Json answer;
  };
  const auto none = [](FakeDesktop&) {};
  const auto untrusted = [](FakeDesktop& d) { d.setTrusted(false); };
  // An idle time of 3 counts as the owner being at work, while the 1000 set in the loop does not.
  const auto ownerTyping = [](FakeDesktop& d) { d.setIdle(3); };
  // Carries a path that resolves, so the request gets past the element check and reaches the owner
  // and command checks.
  const Json unknownWithPath = on("rename");
  const Json pressWithoutPath = {{"cmd", "press"}, {"bundle", kChat}};
  // A row that breaks two rules at once shows which gate comes first. With neither cmd nor
  // permission the answer is needs_permission; a press without a path while the owner types gives
  // element_changed; an unknown command while the owner types gives user_active. So permission is
  // checked before the command, and the path before owner activity, which in turn comes before the
  // command name.
  const Case cases[] = {
      {"array", none, "[1,2]", refused("bad_request")},
      {"string", none, "\"trusted\"", refused("bad_request")},
      {"not json", none, "{\"cmd\":", refused("bad_request")},
      {"empty", none, "", refused("bad_request")},
      {"no bundle", none, R"({"cmd":"snapshot"})", refused("unsupported_bundle")},
      {"bundle not a string", none, R"({"cmd":"snapshot","bundle":7})",
       refused("unsupported_bundle")},
      {"other bundle", none, R"({"cmd":"launch","bundle":"com.example.notes"})",
       refused("unsupported_bundle")},
      {"no cmd", untrusted, R"({"bundle":"com.meta.endo"})", refused("needs_permission")},
      {"not trusted", untrusted, R"({"cmd":"snapshot","bundle":"com.meta.endo"})",
       refused("needs_permission")},
      {"not running", none, R"({"cmd":"snapshot","bundle":"com.anysphere.sand"})",
       refused("not_running")},
      {"activate while typing", ownerTyping, R"({"cmd":"activate","bundle":"com.meta.endo"})",
       refused("user_active")},
      {"unknown cmd without path", none, R"({"cmd":"rename","bundle":"com.meta.endo"})",
       refused("element_changed")},
      {"press without path", ownerTyping, pressWithoutPath.dump(), refused("element_changed")},
      {"unknown cmd while typing", ownerTyping, unknownWithPath.dump(), refused("user_active")},
      {"unknown cmd", none, unknownWithPath.dump(), refused("unsupported_native_command")},
      {"press while typing", ownerTyping, on("press", "w0/0/1", "AXButton").dump(),
       refused("user_active")},
      {"set_value without text", none, on("set_value").dump(), refused("bad_request")},
      {"paste without text", none, on("paste").dump(), refused("bad_request")},
  };
  for (const Case& c : cases) {
    FakeDesktop& d = desktop_;
    // Rows share the desktop, so trust and idle time are put back first; otherwise an untrusted
    // row would make the later ones answer needs_permission.
    d.setTrusted(true);
    d.setIdle(1000);
    c.arrange(d);
    // Parsing the answer makes the comparison independent of key order.
    EXPECT_EQ(Json::parse(callText(c.request)), c.answer) << c.name;
  }
}

// Neither request names a bundle, and both answer ok although trust is off; the trusted field
// reports that state instead of causing a refusal.
TEST_F(DispatcherTest, TrustedAndSideStateNeedNoBundleAndNoPermission) {
  desktop_.setTrusted(false);
  desktop_.addScreenWindow({999, 5, {0, 0, 1280, 25}, 25, "Dock", "bar"});  // not layer 0
  desktop_.setCursor({12.5, 40});

  EXPECT_EQ(call({{"cmd", "trusted"}}), (Json{{"ok", true},
                                              {"trusted", false},
                                              {"pid", ::getpid()},
                                              {"backend", "signed-app-native"}}));
  // The order list holds pairs of pid and window number. The window of pid 999 added above is left
  // out because its layer is 25, and the clipboard is described by its change count, not its
  // contents.
  EXPECT_EQ(call({{"cmd", "side_state"}}),
            (Json{{"ok", true},
                  {"frontmost", kOwnersApp},
                  {"cursor", {12.5, 40}},
                  {"order", {{kChatPid, kChatWindowNumber}, {kChatPid, kSettingsWindowNumber}}},
                  {"clipboard", {{"changeCount", desktop_.pasteboardChangeCount()}}}}));

  // "prompt" converts: a string that begins with y is true, 0 is false.
  call({{"cmd", "trusted"}, {"prompt", "yes please"}});
  call({{"cmd", "trusted"}, {"prompt", 0}});
  const auto calls = desktop_.trustCalls();
  // Three trusted requests were made, so side_state added no trust query. The first had no prompt
  // field, which reads as false.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_FALSE(calls[0].prompt);
  EXPECT_TRUE(calls[1].prompt);
  EXPECT_FALSE(calls[2].prompt);
}

TEST_F(DispatcherTest, LaunchOpensWithoutActivatingOrAnswersNotInstalled) {
  EXPECT_EQ(call({{"cmd", "launch"}, {"bundle", kOtherChat}}), refused("not_installed"));
  desktop_.addInstalled(kOtherChat, "/Applications/Sand.app");
  EXPECT_EQ(call({{"cmd", "launch"}, {"bundle", kOtherChat}}), (Json{{"ok", true}}));
  const auto opens = desktop_.opens();
  // One entry for two requests: the refused launch opened nothing. The count is asserted because
  // the next lines index into the list.
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].location, "/Applications/Sand.app");
  EXPECT_FALSE(opens[0].options.activates);
}

TEST_F(DispatcherTest, StateCountsWindowsAndWorksWithoutPermission) {
  // One of the two windows is minimized; it still counts in windows, giving 2 and 1 below.
  desktop_.put(settings_, ax::kMinimized, true);
  EXPECT_EQ(call({{"cmd", "state"}, {"bundle", kChat}, {"manual", 1}}),
            (Json{{"ok", true},
                  {"running", 1},
                  {"frontmost", kOwnersApp},
                  {"idle", 1000.0},
                  {"windows", 2},
                  {"minimized", 1}}));
  // The application element is asked to expose its tree, with a 1 s timeout.
  std::vector<std::string> written;
  for (const auto& write : desktop_.writes()) written.push_back(write.name);
  // The names are compared in the order written, so the two attributes must be set in this
  // sequence with no other write between or after them.
  EXPECT_EQ(written,
            (std::vector<std::string>{"AXManualAccessibility", "AXEnhancedUserInterface"}));
  EXPECT_EQ(desktop_.messagingTimeout(app_), 1.0);

  // A bundle with no running process is not refused here, as a snapshot would be. The counts come
  // back as zero while frontmost and idle are still filled in.
  EXPECT_EQ(call({{"cmd", "state"}, {"bundle", kOtherChat}}), (Json{{"ok", true},
                                                                    {"running", 0},
                                                                    {"frontmost", kOwnersApp},
                                                                    {"idle", 1000.0},
                                                                    {"windows", 0},
                                                                    {"minimized", 0}}));

  desktop_.setTrusted(false);
  const Json blind = call({{"cmd", "state"}, {"bundle", kChat}});
  EXPECT_EQ(blind["running"], 1);
  // Both windows still exist, but without permission they are not counted, so 0 here does not mean
  // that the application has no windows.
  EXPECT_EQ(blind["windows"], 0);
}

TEST_F(DispatcherTest, MarkerTextNeedsNoIdleOwnerButPressDoes) {
  desktop_.setMarkerText(editor_, "Hello there");
  // Half a second of idle time is recent enough to stop a press, so the successful read shows that
  // marker_text skips the owner check.
  desktop_.setIdle(0.5);
  EXPECT_EQ(call(on("marker_text")), (Json{{"ok", true}, {"text", "Hello there"}}));
  EXPECT_EQ(call(on("press", "w0/0/1", "AXButton")), refused("user_active"));
  EXPECT_TRUE(desktop_.actions().empty());

  // Having no marker text is a refusal with its own reason, not an empty text.
  desktop_.setMarkerText(editor_, std::nullopt);
  EXPECT_EQ(call(on("marker_text")), refused("unsupported"));
  // Cut to 40000 UTF-16 code units.
  desktop_.setMarkerText(editor_, std::string(40001, 'x'));
  // Plain ASCII takes one code unit and one byte per character, so 40001 characters become a
  // string of 40000 bytes.
  EXPECT_EQ(call(on("marker_text"))["text"].get<std::string>().size(), 40000u);
}

TEST_F(DispatcherTest, SetValueChecksTheCurrentValueExactly) {
  struct Case {
    Value current;
    Json expected;  // null: no expectedText
    Json answer;
  };
  // A missing value and the number 3.0 both pass against an expected empty text, so a value that
  // is not a string reads as empty. The comparison is case-sensitive: draft does not match Draft.
  // With no expectedText the old draft is replaced unchecked.
  const Case cases[] = {
      {std::string(), "", Json{{"ok", 1}, {"value", "new"}}},
      {Value(), "", Json{{"ok", 1}, {"value", "new"}}},
      {3.0, "", Json{{"ok", 1}, {"value", "new"}}},
      {std::string("draft"), "", refused("draft_changed")},
      {std::string("draft"), "draft", Json{{"ok", 1}, {"value", "new"}}},
      {std::string("draft"), "Draft", refused("draft_changed")},
      {std::string("draft"), nullptr, Json{{"ok", 1}, {"value", "new"}}},
  };
  for (const Case& c : cases) {
    desktop_.put(editor_, ax::kValue, c.current);
    Json request = on("set_value");
    request["text"] = "new";
    // Leaves the key out for null instead of sending a JSON null.
    if (!c.expected.is_null()) request["expectedText"] = c.expected;
    EXPECT_EQ(call(request), c.answer) << c.expected;
  }
  // A refused write answers 0 with what the field holds.
  desktop_.put(editor_, ax::kValue, std::string("kept"));
  desktop_.failWrite(editor_, ax::kValue, ax::kCannotComplete);
  Json request = on("set_value");
  request["text"] = "new";
  EXPECT_EQ(call(request), (Json{{"ok", 0}, {"value", "kept"}}));
  // The accessibility layer would write only what comes before a NUL.
  const size_t writes = desktop_.writes().size();
  // The length 8 covers new, the NUL and more. Without it the constructor would stop at the NUL
  // and send just new, which is a valid text.
  request["text"] = std::string("new\0more", 8);
  EXPECT_EQ(call(request), refused("bad_request"));
  // An unchanged count shows that the refusal came before a write, so the field is not left with a
  // shortened text.
  EXPECT_EQ(desktop_.writes().size(), writes);
  // Nothing moved in front of the owner.
  EXPECT_TRUE(desktop_.activations().empty());
  EXPECT_EQ(front(), kOwnersApp);
}

TEST_F(DispatcherTest, FocusElementNeedsTheFocusedWindow) {
  EXPECT_EQ(call(on("focus_element")), (Json{{"ok", 1}}));
  EXPECT_EQ(desktop_.get(app_, ax::kFocusedUIElement), Value(editor_));

  // The editor's window is no longer the focused one, so the request that has just succeeded is
  // now refused.
  desktop_.put(app_, ax::kFocusedWindow, settings_);
  EXPECT_EQ(call(on("focus_element")), refused("window_not_focused"));
}

TEST_F(DispatcherTest, FailuresBecomeRefusalsNeverExceptions) {
  // A converted field that cannot be converted.
  Json request = on("click_fg", "w0/0/0");
  // An array has no boolean reading, so the conversion fails; the answer is native_exception, not
  // bad_request.
  request["clickFirst"] = Json::array({true});
  EXPECT_EQ(call(request), refused("native_exception"));

  // The platform throws.
  desktop_.throwOnRead("AXWindows");
  EXPECT_EQ(call({{"cmd", "state"}, {"bundle", kChat}}), refused("native_exception"));
  desktop_.throwOnRead("");

  // An answer JSON cannot carry.
  desktop_.setCursor({std::numeric_limits<double>::quiet_NaN(), 0});
  // The raw text is compared here, with ok before error. The check at the end of this test expects
  // the keys the other way round, so neither order can be assumed for refusals.
  EXPECT_EQ(callText(R"({"cmd":"side_state"})"), R"({"ok":false,"error":"native_bad_output"})");

  // Nothing installed.
  uninstall();
  // With nothing installed even trusted fails, yet the array below is still answered with
  // bad_request, since the request's shape is checked before the desktop is needed.
  EXPECT_EQ(call({{"cmd", "trusted"}}), refused("native_exception"));
  EXPECT_EQ(callText("[]"), R"({"error":"bad_request","ok":false})");
}

TEST_F(DispatcherTest, PlainCCallerGetsAndFreesTheAnswer) {
  char answer[256] = {};
  const int length = qx_test_muse_c(R"({"cmd":"trusted"})", answer, sizeof answer);
  ASSERT_GT(length, 0);
  const Json parsed = Json::parse(answer);
  EXPECT_EQ(parsed["ok"], true);
  EXPECT_EQ(parsed["backend"], "signed-app-native");
  // Equal lengths mean that the count excludes the NUL and that no earlier NUL cuts the text
  // short.
  EXPECT_EQ(static_cast<size_t>(length), std::string(answer).size());

  // The buffer still holds the longer first answer, so this one must bring its own NUL, or the
  // parser would run into the old text.
  ASSERT_GT(qx_test_muse_c(nullptr, answer, sizeof answer), 0);
  EXPECT_EQ(Json::parse(answer), refused("bad_request"));
}

}  // namespace
}  // namespace qx::native::testing
