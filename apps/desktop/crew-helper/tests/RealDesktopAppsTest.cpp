// Applications on a real desktop, as the owner installs them: a GTK app whose
// application id is not its entry's name (the entry names its windows with
// StartupWMClass), installed the way flatpak exports entries (a link into
// the installation's export tree), started by the account-app opening of
// the real helper code with the Linux workspace, showing its window only a
// while after it starts.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "RealDesktopFixture.hpp"
#include "crew-helper/AccountApps.hpp"
#include "crew-helper/native/DesktopControl.hpp"
#include "crew-helper/native/Native.h"
#include "platform/linux/XdgWorkspace.hpp"
#include "support/Queues.hpp"

namespace qx::native::testing {
namespace {

namespace fs = std::filesystem;

// Its own id, which its windows carry, and how long it takes to show.
constexpr const char* kSandAppId = "org.example.Sand";
constexpr const char* kShowAfter = "1.5";

Json ask(Json request) {
  return askNative(std::move(request));
}

// Processes running the chat app as `id`, whoever started them.
std::vector<int32_t> processesOf(const std::string& id) {
  std::vector<int32_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::replace(line.begin(), line.end(), '\0', ' ');
    if (line.find(QX_CHAT_APP) == 0 && line.find(" --id " + id + " ") != std::string::npos) {
      found.push_back(std::stoi(name));
    }
  }
  return found;
}

class RealDesktopAppsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    session_ = new platform::testing::DesktopSession();
    session_->enter();
    files_ = new support::testing::TempDir("real-desktop-apps");
    // A flatpak installation whose exports are a data directory.
    const std::string exports = files_->file("flatpak/exports/share");
    const std::string deployed = files_->file("flatpak/app/com.anysphere.sand/x86_64/stable/9f3e");
    fs::create_directories(exports + "/applications");
    fs::create_directories(deployed + "/export/share/applications");
    fs::create_directory_symlink("x86_64/stable",
                                 files_->file("flatpak/app/com.anysphere.sand/current"));
    fs::create_directory_symlink(
        "9f3e", files_->file("flatpak/app/com.anysphere.sand/x86_64/stable/active"));
    support::testing::writeFile(
        deployed + "/export/share/applications/com.anysphere.sand.desktop",
        std::string("[Desktop Entry]\nType=Application\nName=Grok Bot\nExec=\"") + QX_CHAT_APP +
            "\" --id " + kSandAppId + " --name \"Grok Bot\" --show-after " + kShowAfter +
            "\nStartupWMClass=" + kSandAppId + "\n");
    fs::create_symlink(
        "../../../app/com.anysphere.sand/current/active/export/share/applications/"
        "com.anysphere.sand.desktop",
        exports + "/applications/com.anysphere.sand.desktop");
    fs::create_directories(files_->file("home"));
    ::setenv("XDG_DATA_HOME", files_->file("home").c_str(), 1);
    // The system's own last: the app the workspace starts needs GTK's schemas.
    ::setenv("XDG_DATA_DIRS",
             (exports + ":" + QX_CHAT_APP_DATA_DIR + ":/usr/local/share:/usr/share").c_str(), 1);
    desktop_ = new platform::LinuxDesktop();
    install(*desktop_);
    // Another application the owner uses, in front of everything.
    session_->run({QX_CHAT_APP, "--id", kEndo, "--name", kEndoName});
  }

  static void TearDownTestSuite() {
    uninstall();
    delete desktop_;
    // What the workspace started is this process's child, not the session's.
    for (const int32_t pid : processesOf(kSandAppId)) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    delete session_;
    delete files_;
  }

  void SetUp() override {
    mainThread_ = std::thread([this] { mainQueue_.run(); });
    ASSERT_TRUE(eventually([] { return desktop_->runningApplication(kEndo).has_value(); }, 60));
  }
  void TearDown() override {
    mainQueue_.stop();
    mainThread_.join();
  }

  Json openGrokBot() {
    platform::XdgWorkspace workspace;
    const helper::AccountApps apps{&workspace, &mainQueue_};
    const Json answer = apps.open(Json{{"action", "open_app"}, {"accountId", "grok-bot"}});
    // The workspace is used on the main queue only: let it finish there.
    mainQueue_.drain();
    return answer;
  }

  // The owner brings the other app forward.
  static bool ownersAppInFront() {
    auto x = platform::ewmh::Connection::open();
    if (!x) return false;
    for (const auto window : x->clients()) {
      const auto names = x->applicationNames(window);
      if (std::find(names.begin(), names.end(), kEndo) != names.end()) {
        x->requestActivation(window);
      }
    }
    return eventually([] { return desktop_->frontmostApplication() == std::string(kEndo); });
  }

  static platform::testing::DesktopSession* session_;
  static support::testing::TempDir* files_;
  static platform::LinuxDesktop* desktop_;
  support::MainLoop mainQueue_;
  std::thread mainThread_;
};

platform::testing::DesktopSession* RealDesktopAppsTest::session_ = nullptr;
support::testing::TempDir* RealDesktopAppsTest::files_ = nullptr;
platform::LinuxDesktop* RealDesktopAppsTest::desktop_ = nullptr;

TEST_F(RealDesktopAppsTest, AnAppNamedByItsEntrysWindowClassOpensRunsAndIsBroughtBack) {
  EXPECT_EQ(desktop_->applicationLocation(kSand),
            files_->file("flatpak/exports/share/applications/com.anysphere.sand.desktop"));
  EXPECT_EQ(ask({{"cmd", "state"}, {"bundle", kSand}})["running"], 0);
  ASSERT_TRUE(ownersAppInFront());

  // Its window shows a second and a half after it starts.
  EXPECT_EQ(openGrokBot(), kGrokBotInFront);
  EXPECT_EQ(processesOf(kSandAppId).size(), 1u);
  const Json state = ask({{"cmd", "state"}, {"bundle", kSand}});
  EXPECT_EQ(state["running"], 1) << "its windows carry its own id, which the entry names";
  EXPECT_EQ(state["windows"], 1);
  EXPECT_EQ(state["frontmost"], kSand);

  // Opened again from behind the owner's app: brought forward, not started.
  ASSERT_TRUE(ownersAppInFront());
  EXPECT_EQ(ask({{"cmd", "state"}, {"bundle", kSand}})["frontmost"], kEndo);
  EXPECT_EQ(openGrokBot(), kGrokBotInFront);
  EXPECT_EQ(processesOf(kSandAppId).size(), 1u);

  // Launching a running app starts nothing either.
  EXPECT_EQ(ask({{"cmd", "launch"}, {"bundle", kSand}}), (Json{{"ok", true}}));
  EXPECT_EQ(processesOf(kSandAppId).size(), 1u);
  EXPECT_EQ(ask({{"cmd", "state"}, {"bundle", kSand}})["windows"], 1);
}

}  // namespace
}  // namespace qx::native::testing
