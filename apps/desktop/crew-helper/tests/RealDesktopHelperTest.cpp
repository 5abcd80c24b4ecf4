// Desktop control on a real desktop through the real helper: the stand-in
// desktop app starts crew-helper (with the Linux backend its main installs),
// the stand-in engine asks the helper's socket, the chat app under Xvfb
// answers.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "RealDesktopHelperFixture.hpp"
#include "support/Crypto.hpp"

namespace qx::native::testing {
namespace {

namespace pasteboard = platform::pasteboard;

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new RealDesktop());

// Where the helper lets files be attached from, inside the data directory.
constexpr const char* kMaterials = "orchestrator/materials";

class RealDesktopHelperTest : public RealDesktopHelperFixture {
 protected:
  std::string draft() {
    const Json editor =
        findNode(fromEngine({{"cmd", "snapshot"}})["nodes"], "AXTextArea", "Message");
    return editor["v"].is_string() ? editor["v"].get<std::string>() : "<none>";
  }
};

TEST_F(RealDesktopHelperTest, TheEngineSeesTheChatAppThroughTheSocket) {
  const Json trusted = fromEngine({{"cmd", "trusted"}});
  EXPECT_EQ(trusted["trusted"], true);
  EXPECT_EQ(trusted["backend"], "signed-app-native");
  EXPECT_NE(trusted["pid"], ::getpid());

  const Json state = fromEngine({{"cmd", "state"}});
  EXPECT_EQ(state["running"], 1);
  EXPECT_EQ(state["windows"], 1);
  EXPECT_EQ(state["frontmost"], kEndo);
  EXPECT_GE(state["idle"].get<double>(), 20.0);

  const Json nodes = fromEngine({{"cmd", "snapshot"}})["nodes"];
  ASSERT_FALSE(nodes.empty());
  EXPECT_EQ(nodes[0]["wk"]["pid"], world().appPid());
  EXPECT_EQ(nodes[0]["wk"]["wid"], *world().activeWindow());
  EXPECT_FALSE(findNode(nodes, "AXButton", "Send").is_null());
}

TEST_F(RealDesktopHelperTest, TheWholeGuardedRoadThroughTheSocket) {
  platform::testing::ClipboardClient other(world().session().display());
  ASSERT_TRUE(other.own({{{std::string(pasteboard::kString), "owner's clipboard"}}}));

  // Paste with Windows line ends, then Return.
  Json paste = aimed("paste");
  paste["text"] = "through the socket\r\nsecond line";
  EXPECT_EQ(fromEngine(paste), (Json{{"ok", true}, {"draftMatches", true}}));
  const auto restored = other.read();
  ASSERT_TRUE(restored && restored->size() == 1);
  EXPECT_EQ(restored->front().at(std::string(pasteboard::kString)), "owner's clipboard");
  Json send = aimed("key_return");
  send["expectedText"] = "through the socket\r\nsecond line";
  EXPECT_EQ(fromEngine(send), (Json{{"ok", true}}));
  EXPECT_TRUE(eventually([] { return world().loggedSent("through the socket\nsecond line"); }));

  // A draft written in place, sent with the Send button.
  EXPECT_TRUE(eventually([&] { return draft().empty(); }));
  Json write = aimed("set_value");
  write["text"] = "pressed through the socket";
  write["expectedText"] = "";
  ASSERT_EQ(fromEngine(write)["ok"], 1);
  EXPECT_EQ(fromEngine(aimed("press", "AXButton", "Send")), (Json{{"ok", 1}}));
  EXPECT_TRUE(eventually([] { return world().loggedSent("pressed through the socket"); }));

  // A file from the helper's material folder (the server fills in the root).
  const std::string root = support::joinPath(data_.path(), kMaterials);
  std::filesystem::create_directories(root);
  ASSERT_EQ(::chmod(root.c_str(), 0700), 0);
  const std::string path = root + "/boarding-pass.txt";
  const std::string bytes = "seat 14A\n";
  { std::ofstream(path) << bytes; }
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  EXPECT_TRUE(eventually([&] { return draft().empty(); }));
  Json attach = aimed("attach_files");
  attach["files"] = Json::array(
      {{{"path", path}, {"size", bytes.size()}, {"sha256", support::sha256Hex(bytes)}}});
  attach["materialRoot"] = "/";  // the server's own root wins
  EXPECT_EQ(fromEngine(attach), (Json{{"ok", 1}}));
  EXPECT_TRUE(eventually([&] {
    for (const Json& line : world().logged()) {
      if (line["event"] == "attached" && line["files"] == Json::array({path})) return true;
    }
    return false;
  }));
}

TEST_F(RealDesktopHelperTest, FocusWindowWithAClosedWindowsKeyIsWindowGone) {
  const Json first = fromEngine({{"cmd", "snapshot"}})["nodes"][0]["wk"];
  ASSERT_TRUE(world().openAnotherWindow());
  Json second;
  const Json both = fromEngine({{"cmd", "snapshot"}});
  for (const Json& node : both["nodes"]) {
    if (node["depth"] == 0 && node["wk"] != first) second = node["wk"];
  }
  ASSERT_TRUE(second.is_object() && second["wid"].is_number()) << both.dump().substr(0, 2000);
  ASSERT_TRUE(world().closeWindow(second["wid"].get<uint64_t>()));
  EXPECT_EQ(fromEngine({{"cmd", "focus_window"}, {"window", second}}),
            (Json{{"ok", false}, {"error", "window_gone"}}));
  EXPECT_EQ(fromEngine({{"cmd", "focus_window"}, {"window", first}}), (Json{{"ok", 1}}));
}

// Last: afterwards the owner counts as present for 20 seconds.
TEST_F(RealDesktopHelperTest, RealInputMakesTheOwnerActive) {
  const Json press = aimed("press", "AXButton", "Send");
  ASSERT_TRUE(platform::testing::pressRealKey(world().session().display()));
  EXPECT_EQ(fromEngine(press), (Json{{"ok", false}, {"error", "user_active"}}));
  EXPECT_LT(fromEngine({{"cmd", "state"}})["idle"].get<double>(), 2.0);
}

}  // namespace
}  // namespace qx::native::testing
