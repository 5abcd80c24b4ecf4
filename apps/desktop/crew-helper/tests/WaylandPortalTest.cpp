// Desktop control in a GNOME Wayland session whose desktop portal offers
// remote desktops (xdg-desktop-portal with its GNOME backend): the input
// session is the portal's, granted only by the owner in the portal's own
// dialog.
#include <gtest/gtest.h>

#include "WaylandDesktopFixture.hpp"
#include "crew-helper/native/DesktopControl.hpp"
#include "crew-helper/native/Native.h"

namespace qx::native::testing {
namespace {

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(
    new WaylandDesktop(platform::testing::WaylandSession::Options{true, true}));

Json ask(Json request) {
  return askNative(std::move(request), kEndo);
}

bool trusted() { return ask({{"cmd", "trusted"}})["trusted"] == true; }

TEST(WaylandPortalTest, TrustComesOnlyWithTheOwnersConsentInThePortalsDialog) {
  WaylandDesktop& world = *WaylandDesktop::instance;
  install(world.desktop());
  ASSERT_TRUE(world.waitUntilAway());

  // Without the prompt nobody is asked, and nothing runs.
  EXPECT_FALSE(trusted());
  EXPECT_FALSE(platform::testing::portalDialogShown());
  EXPECT_EQ(ask({{"cmd", "snapshot"}}), (Json{{"ok", false}, {"error", "needs_permission"}}));

  // The prompt shows the portal's dialog; the owner cancels.
  EXPECT_FALSE(ask({{"cmd", "trusted"}, {"prompt", true}})["trusted"]);
  ASSERT_TRUE(eventually(platform::testing::portalDialogShown, 20));
  ASSERT_TRUE(platform::testing::answerPortalDialog(false));
  EXPECT_TRUE(eventually([] { return !platform::testing::portalDialogShown(); }));
  EXPECT_FALSE(trusted());
  EXPECT_EQ(ask({{"cmd", "state"}})["running"], 1) << "state works without trust";
  EXPECT_EQ(ask({{"cmd", "snapshot"}}), (Json{{"ok", false}, {"error", "needs_permission"}}));

  // Asked again, the owner allows remote interaction.
  EXPECT_FALSE(ask({{"cmd", "trusted"}, {"prompt", true}})["trusted"]);
  ASSERT_TRUE(eventually(platform::testing::portalDialogShown, 20));
  ASSERT_TRUE(platform::testing::answerPortalDialog(true));
  EXPECT_TRUE(eventually(trusted, 20));
  // Ticking the dialog's check box was the owner's input: nothing acts until
  // they are away again.
  ASSERT_TRUE(world.waitUntilAway());

  // Keys go through the portal's session; the nodes are as ever.
  const Json nodes = ask({{"cmd", "snapshot"}})["nodes"];
  const Json editor = findNode(nodes, "AXTextArea", "Message");
  ASSERT_FALSE(editor.is_null()) << nodes.dump();
  Json write = aimAt(editor, nodes[0]["wk"]);
  write["cmd"] = "set_value";
  write["text"] = "sent through the portal";
  const Json wrote = ask(write);
  ASSERT_EQ(wrote["ok"], 1) << wrote.dump();
  Json send = aimAt(editor, nodes[0]["wk"]);
  send["cmd"] = "key_return";
  send["expectedText"] = "sent through the portal";
  EXPECT_EQ(ask(send), (Json{{"ok", true}}));
  EXPECT_TRUE(eventually([&] { return world.loggedSent(kEndoName, "sent through the portal"); }));

  // This portal has no clipboard for remote desktops: a paste is refused.
  Json paste = aimAt(editor, nodes[0]["wk"]);
  paste["cmd"] = "paste";
  paste["text"] = "never pasted";
  const Json pasted = ask(paste);
  EXPECT_EQ(pasted, (Json{{"ok", false}, {"error", "clipboard_unavailable"}})) << pasted.dump();
  uninstall();
}

}  // namespace
}  // namespace qx::native::testing
