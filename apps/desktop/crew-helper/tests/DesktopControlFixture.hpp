#pragma once

// A fake desktop with one supported chat application, installed behind
// qx_native_muse_request, and the requests the tests send through it.

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "crew-helper/native/DesktopControl.hpp"
#include "crew-helper/native/Native.h"
#include "platform/testing/FakeDesktop.hpp"
#include "support/Json.hpp"

namespace qx::native::testing {

using platform::Element;
using platform::Point;
using platform::Rect;
using platform::Size;
using platform::Value;
using platform::testing::FakeDesktop;
using support::Json;
namespace ax = platform::ax;

inline constexpr const char* kChat = "com.meta.endo";
inline constexpr const char* kOtherChat = "com.anysphere.sand";
inline constexpr const char* kOwnersApp = "com.example.notes";
inline constexpr int32_t kChatPid = 4100;
inline constexpr int32_t kOwnersPid = 4200;
inline constexpr int64_t kChatWindowNumber = 71;
inline constexpr int64_t kSettingsWindowNumber = 72;
inline constexpr Rect kChatFrame{100, 100, 800, 600};
inline constexpr Rect kEditorFrame{120, 600, 600, 40};

// The chat application: window 0 "Chat" holds a group (w0/0) with the
// message editor (w0/0/0), a Send button (w0/0/1) and an Attach file button
// (w0/0/2); window 1 is "Settings". The owner's own application is in
// front, and the owner has been away for a long time.
class DesktopControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop_.setTrusted(true);
    desktop_.addApplication(kOwnersApp, kOwnersPid, "Notes");
    app_ = desktop_.addApplication(kChat, kChatPid, "Endo");
    window_ = desktop_.addWindow(app_, "Chat", kChatFrame, kChatWindowNumber);
    settings_ = desktop_.addWindow(app_, "Settings", {1000, 100, 400, 300}, kSettingsWindowNumber);
    group_ = desktop_.addChild(window_, ax::kRoleGroup,
                               {{std::string(ax::kDescription), std::string("Conversation")}});
    editor_ = desktop_.addChild(
        group_, ax::kRoleTextArea,
        {{std::string(ax::kDescription), std::string("Message")},
         {std::string(ax::kValue), std::string()},
         {std::string(ax::kPosition), Point{kEditorFrame.x, kEditorFrame.y}},
         {std::string(ax::kSize), Size{kEditorFrame.width, kEditorFrame.height}}});
    send_ = desktop_.addChild(group_, ax::kRoleButton,
                              {{std::string(ax::kTitle), std::string("Send")}});
    attach_ = desktop_.addChild(group_, ax::kRoleButton,
                                {{std::string(ax::kTitle), std::string("Attach file")}});
    desktop_.setFrontmost(kOwnersApp);
    desktop_.setCursor({5, 5});
    install(desktop_);
  }

  void TearDown() override { uninstall(); }

  // One request through the C boundary; the answer parsed.
  static Json call(const Json& request) { return Json::parse(callText(request.dump())); }

  static std::string callText(const std::string& request) {
    char* answer = qx_native_muse_request(request.c_str());
    EXPECT_NE(answer, nullptr);
    if (!answer) return "{}";
    std::string text(answer);
    qx_native_muse_free(answer);
    return text;
  }

  static Json chatWindowKey() {
    return Json{{"t", "Chat"},
                {"f", {kChatFrame.x, kChatFrame.y, kChatFrame.width, kChatFrame.height}},
                {"pid", kChatPid},
                {"wid", kChatWindowNumber}};
  }

  // A request on the element at `path` of the chat window, expecting the
  // role `role`.
  static Json on(const std::string& cmd, const std::string& path = "w0/0/0",
                 const std::string& role = std::string(ax::kRoleTextArea)) {
    return Json{{"cmd", cmd},
                {"bundle", kChat},
                {"path", path},
                {"window", chatWindowKey()},
                {"expect", {{"r", role}}}};
  }

  static Json refused(std::string_view code) { return Json{{"ok", false}, {"error", code}}; }

  // The posted events of these kinds, in order.
  std::vector<FakeDesktop::Event> eventsOf(
      std::initializer_list<FakeDesktop::Event::Kind> kinds) const {
    std::vector<FakeDesktop::Event> out;
    for (const auto& e : desktop_.events()) {
      for (const auto kind : kinds) {
        if (e.kind == kind) out.push_back(e);
      }
    }
    return out;
  }

  // What the owner sees in front.
  std::string front() const { return desktop_.frontmost().value_or("(none)"); }

  FakeDesktop desktop_;
  Element app_, window_, settings_, group_, editor_, send_, attach_;
};

}  // namespace qx::native::testing
