#pragma once

// The real helper on the private desktop: the stand-in desktop app starts
// crew-helper, and the test speaks as the engine through the helper's socket.
#include <sys/prctl.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "HelperHarness.hpp"
#include "RealDesktopFixture.hpp"

namespace qx::native::testing {

class RealDesktopHelperFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(RealDesktop::instance, nullptr);
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    ASSERT_TRUE(world().waitUntilAway()) << "the owner never counted as away";
    // The helper inherits this process's environment: the session's display
    // and buses, and the build's desktop entries.
    session_ = std::make_unique<helper::testing::Session>(
        helper::testing::zelIn(helper::testing::kAppBundle));
    ASSERT_TRUE(session_->start(data_));
  }
  void TearDown() override {
    if (session_) {
      EXPECT_EQ(closeHelper(), 0);
    }
    reapChildren();
  }

  // Ends the helper the way the desktop app does, closing its input; its
  // exit status.
  int closeHelper() {
    session_->closeInput();
    const int status = session_->status();
    session_.reset();
    return status;
  }

  // What the helper left behind ends as this process's children.
  static void reapChildren() {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }

  static RealDesktop& world() { return *RealDesktop::instance; }

  // What the engine's connection to the socket is answered.
  Json fromEngine(Json request) {
    if (!request.contains("bundle")) request["bundle"] = kEndo;
    const auto answer =
        session_->ask(Json{{"operation", "team.ask"}, {"op", "native"}, {"request", request}});
    if (!answer) return "<helper ended>";
    return support::parseJson((*answer)["result"]["native"].get<std::string>());
  }

  // A request aimed at the chat app's node with that role and title.
  Json aimed(const std::string& cmd, const std::string& role = "AXTextArea",
             const std::string& title = "Message") {
    const Json nodes = fromEngine({{"cmd", "snapshot"}})["nodes"];
    const Json node = findNode(nodes, role, title);
    EXPECT_FALSE(node.is_null()) << role << " " << title;
    Json request = aimAt(node, nodes[0]["wk"]);
    request["cmd"] = cmd;
    return request;
  }

  helper::testing::DataDir data_;
  std::unique_ptr<helper::testing::Session> session_;
};

}  // namespace qx::native::testing
