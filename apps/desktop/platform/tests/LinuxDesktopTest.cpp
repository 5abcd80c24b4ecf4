#include "platform/linux/LinuxDesktop.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qx::platform {
namespace {

// No display and no session bus: the desktop of a machine nobody is logged
// in to graphically.
class LinuxDesktopWithoutSession : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name :
         {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "AT_SPI_BUS_ADDRESS"}) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
      ::unsetenv(name);
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
    }
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(LinuxDesktopWithoutSession, NothingIsReachableAndTheDesktopReadsAsBusy) {
  LinuxDesktop desktop;
  EXPECT_FALSE(desktop.isTrusted(false));
  EXPECT_FALSE(desktop.isTrusted(true)) << "there is no prompt to grant it";
  EXPECT_FALSE(desktop.runningApplication("com.meta.endo"));
  EXPECT_FALSE(desktop.applicationElement(::getpid()));
  EXPECT_FALSE(desktop.focusedApplication());
  EXPECT_FALSE(desktop.frontmostApplication());

  // Every fact desktopBusy reads says "busy" or "cannot tell".
  EXPECT_FALSE(desktop.session());
  EXPECT_FALSE(desktop.onScreenWindows());
  EXPECT_FALSE(desktop.activeDisplays(32));
  EXPECT_TRUE(desktop.secureInputEnabled());
  EXPECT_EQ(desktop.idleSeconds(), 0);

  EXPECT_FALSE(desktop.postKeyEvent({keys::kReturn, true, 0}));
  EXPECT_FALSE(desktop.postMouseEvent({MouseEvent::Type::kLeftDown, {10, 10}, 1}));
  EXPECT_FALSE(desktop.warpPointer({10, 10}));

  // No clipboard to take: nothing changes, nothing is written.
  const int64_t count = desktop.pasteboardChangeCount();
  EXPECT_EQ(desktop.clearPasteboard(), count);
  EXPECT_FALSE(desktop.writePasteboard({{{std::string(pasteboard::kString), "x"}}}));
  EXPECT_TRUE(desktop.pasteboardItems().empty());
  EXPECT_FALSE(desktop.pasteboardString());
}

}  // namespace
}  // namespace qx::platform
