#pragma once

// One real desktop per test program: a private X session (Xvfb, openbox,
// the session and accessibility buses) with the stand-in chat app running in
// it as "com.meta.endo", and the Linux desktop backend in this process
// pointed at it. Started once, by a global environment, because the owner's
// idle clock has to pass 20 seconds before any guarded action can run: the
// server counts it from its own start, so the first test waits for the rest
// of that and the others find it passed (synthetic input never resets it).
// Everything ends with the program, also when a test fails or it crashes.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "crew-helper/native/Native.h"
#include "platform/linux/Ewmh.hpp"
#include "platform/linux/LinuxDesktop.hpp"
#include "platform/testing/DesktopSession.hpp"
#include "support/Json.hpp"
#include "support/testing/TempDir.hpp"

namespace qx::native::testing {

using support::Json;
namespace ax = platform::ax;

inline constexpr const char* kEndo = "com.meta.endo";
inline constexpr const char* kSand = "com.anysphere.sand";
inline constexpr const char* kEndoName = "Muse";
inline constexpr const char* kFlatLabel = "Message, Attach file, Dictate a message, Send";
// A little over the idle rule, so that a check right after passes too.
inline constexpr double kAway = 20.5;

// One request through the C boundary, to `bundle` unless it names its own.
inline Json askNative(Json request, const char* bundle = kEndo) {
  if (!request.contains("bundle")) request["bundle"] = bundle;
  char* reply = qx_native_muse_request(request.dump().c_str());
  const Json answer = support::parseJson(reply);
  qx_native_muse_free(reply);
  return answer;
}

// What opening Grok Bot answers once it is in front.
inline const Json kGrokBotInFront{
    {"opened", true},
    {"bundle", kSand},
    {"activated", true},
    {"visible", true},
    {"message", "Grok Bot is open and brought to the front. Return here when you\u2019re ready."}};

// Polls `done` every 50 ms for up to `seconds`.
inline bool eventually(const std::function<bool()>& done, double seconds = 10) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

class RealDesktop : public ::testing::Environment {
 public:
  static RealDesktop* instance;

  void SetUp() override {
    instance = this;
    session_ = std::make_unique<platform::testing::DesktopSession>();
    session_->enter();
    // Only the build's desktop entries are installed.
    ::setenv("XDG_DATA_HOME", dataHome_.path().c_str(), 1);
    ::setenv("XDG_DATA_DIRS", QX_CHAT_APP_DATA_DIR, 1);
    desktop_ = std::make_unique<platform::LinuxDesktop>();
    appPid_ = session_->run({QX_CHAT_APP, "--id", kEndo, "--name", kEndoName},
                            {{"QX_CHAT_APP_LOG", chatLog()}});
    ASSERT_TRUE(eventually(
        [&] {
          const auto pid = desktop_->runningApplication(kEndo);
          if (!pid) return false;
          const auto windows =
              desktop_->attribute(desktop_->applicationElement(*pid), ax::kWindows);
          const auto* list = std::get_if<std::vector<platform::Element>>(&windows);
          return list && list->size() == 1;
        },
        20))
        << "the chat app did not show its window";
  }

  void TearDown() override {
    desktop_.reset();
    session_.reset();
    instance = nullptr;
  }

  platform::testing::DesktopSession& session() { return *session_; }
  platform::LinuxDesktop& desktop() { return *desktop_; }
  int32_t appPid() const { return appPid_; }
  std::string chatLog() const { return files_.file("chat.log"); }

  // Every line the chat app logged, parsed.
  std::vector<Json> logged() const {
    std::vector<Json> lines;
    std::ifstream in(chatLog());
    for (std::string line; std::getline(in, line);) lines.push_back(support::parseJson(line));
    return lines;
  }
  bool loggedSent(const std::string& text) const {
    for (const Json& line : logged()) {
      if (line["event"] == "sent" && line["text"] == text) return true;
    }
    return false;
  }

  // Waits until the owner counts as away (at most `seconds`).
  bool waitUntilAway(double seconds = 30) {
    return eventually([&] { return desktop_->idleSeconds() >= kAway; }, seconds);
  }

  // The X window the window manager made active.
  std::optional<platform::ewmh::WindowId> activeWindow() {
    auto x = platform::ewmh::Connection::open();
    return x ? x->activeWindow() : std::nullopt;
  }

  std::vector<platform::Element> windows() {
    const auto app = desktop_->applicationElement(appPid_);
    auto list = desktop_->attribute(app, ax::kWindows);
    auto* found = std::get_if<std::vector<platform::Element>>(&list);
    return found ? std::move(*found) : std::vector<platform::Element>{};
  }

  // The owner opens a second window with the app's "New window" button
  // (no send button: desktop control itself would refuse to press it).
  bool openAnotherWindow() {
    const auto before = windows().size();
    std::vector<platform::Element> pending = windows();
    while (!pending.empty()) {
      const platform::Element element = pending.back();
      pending.pop_back();
      if (desktop_->attribute(element, ax::kRole) ==
              platform::Value(std::string(ax::kRoleButton)) &&
          desktop_->attribute(element, ax::kTitle) == platform::Value(std::string("New window"))) {
        return desktop_->performAction(element, ax::kPress) == ax::kSuccess &&
               eventually([&] { return windows().size() == before + 1; });
      }
      auto children = desktop_->attribute(element, ax::kChildren);
      if (auto* list = std::get_if<std::vector<platform::Element>>(&children)) {
        pending.insert(pending.end(), list->begin(), list->end());
      }
    }
    return false;
  }

  // The owner closes a window with the window manager.
  bool closeWindow(platform::ewmh::WindowId window) {
    const auto before = windows().size();
    auto x = platform::ewmh::Connection::open();
    return x && x->requestClose(window) &&
           eventually([&] { return windows().size() + 1 == before; });
  }

 private:
  support::testing::TempDir files_{"real-desktop"};
  support::testing::TempDir dataHome_{"real-desktop-data"};
  std::unique_ptr<platform::testing::DesktopSession> session_;
  std::unique_ptr<platform::LinuxDesktop> desktop_;
  int32_t appPid_ = 0;
};

inline RealDesktop* RealDesktop::instance = nullptr;

// The node of a snapshot with that role and, when given, title or
// description; null when there is none.
inline Json findNode(const Json& nodes, const std::string& role, const std::string& title = "",
                     const std::string& description = "") {
  for (const Json& node : nodes) {
    if (node["r"] != role) continue;
    if (!title.empty() && node["t"] != title) continue;
    if (!description.empty() && node["d"] != description) continue;
    return node;
  }
  return nullptr;
}

// What an element request names: its path and the values the snapshot saw.
inline Json aimAt(const Json& node, const Json& windowKey) {
  Json expect{{"r", node["r"]}};
  for (const char* key : {"t", "d"}) {
    if (node[key].is_string()) expect[key] = node[key];
  }
  return Json{{"path", node["p"]}, {"window", windowKey}, {"expect", expect}};
}

}  // namespace qx::native::testing
