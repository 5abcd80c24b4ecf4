#pragma once

// One GNOME Wayland desktop per test program: headless mutter with XWayland
// (tools/desktop-session/wayland_session.py), the stand-in chat app as a
// Wayland-native window ("com.meta.endo") and a second one as an X11 window
// under XWayland ("com.anysphere.sand"), and the session's desktop backend
// in this process pointed at it. Started once, by a global environment,
// because the owner's idle clock has to pass 20 seconds before any guarded
// action can run. Everything ends with the program, also when a test fails
// or it crashes.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "RealDesktopFixture.hpp"
#include "platform/linux/SessionDesktop.hpp"
#include "platform/testing/WaylandSession.hpp"

namespace qx::native::testing {

inline constexpr const char* kSandName = "Grok Bot";
// Window numbers of Wayland windows start above every X window id.
inline constexpr int64_t kFirstWaylandWindow = int64_t{1} << 32;

// Runs a program of the session from this process (whose environment
// entered it) and answers its standard output.
inline std::string outputOf(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

class WaylandDesktop : public ::testing::Environment {
 public:
  static WaylandDesktop* instance;

  explicit WaylandDesktop(platform::testing::WaylandSession::Options options = {})
      : options_(options) {}

  void SetUp() override {
    instance = this;
    session_ = std::make_unique<platform::testing::WaylandSession>(options_);
    session_->enter();
    ::setenv("XDG_DATA_HOME", dataHome_.path().c_str(), 1);
    // The build's desktop entries first; the system's data (the MIME
    // database GTK needs) for the programs the entries start from here.
    ::setenv("XDG_DATA_DIRS", QX_CHAT_APP_DATA_DIR ":/usr/share", 1);
    desktop_ = platform::sessionDesktop({});
    endoPid_ = session_->run({QX_CHAT_APP, "--id", kEndo, "--name", kEndoName},
                             {{"QX_CHAT_APP_LOG", chatLog()}, {"GDK_BACKEND", "wayland"}});
    if (options_.x11) {
      sandPid_ = session_->run({QX_CHAT_APP, "--id", kSand, "--name", kSandName},
                               {{"QX_CHAT_APP_LOG", chatLog()}, {"GDK_BACKEND", "x11"}});
    }
    ASSERT_TRUE(eventually([&] { return windowCount(endoPid_) == 1; }, 30))
        << "the Wayland chat app did not show its window";
    if (options_.x11) {
      ASSERT_TRUE(eventually([&] { return windowCount(sandPid_) == 1; }, 30))
          << "the X11 chat app did not show its window";
    }
  }

  void TearDown() override {
    desktop_.reset();
    session_.reset();
    instance = nullptr;
  }

  platform::testing::WaylandSession& session() { return *session_; }
  platform::Desktop& desktop() { return *desktop_; }
  int32_t endoPid() const { return endoPid_; }
  int32_t sandPid() const { return sandPid_; }
  std::string chatLog() const { return files_.file("chat.log"); }

  size_t windowCount(int32_t pid) {
    const auto windows =
        desktop_->attribute(desktop_->applicationElement(pid), platform::ax::kWindows);
    const auto* list = std::get_if<std::vector<platform::Element>>(&windows);
    return list ? list->size() : 0;
  }

  std::vector<Json> logged() const {
    std::vector<Json> lines;
    std::ifstream in(chatLog());
    for (std::string line; std::getline(in, line);) lines.push_back(support::parseJson(line));
    return lines;
  }
  bool loggedSent(const std::string& window, const std::string& text) const {
    for (const Json& line : logged()) {
      if (line["event"] == "sent" && line["window"] == window && line["text"] == text) return true;
    }
    return false;
  }

  bool waitUntilAway(double seconds = 40) {
    return eventually([&] { return desktop_->idleSeconds() >= kAway; }, seconds);
  }

 private:
  platform::testing::WaylandSession::Options options_;
  support::testing::TempDir files_{"wayland-desktop"};
  support::testing::TempDir dataHome_{"wayland-desktop-data"};
  std::unique_ptr<platform::testing::WaylandSession> session_;
  std::unique_ptr<platform::Desktop> desktop_;
  int32_t endoPid_ = 0;
  int32_t sandPid_ = 0;
};

inline WaylandDesktop* WaylandDesktop::instance = nullptr;

}  // namespace qx::native::testing
