#include "platform/linux/TerminalSurfaces.hpp"

#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "platform/linux/NoBiometrics.hpp"

namespace qx::platform {
namespace {

// The owner at a terminal, played through a pseudo-terminal.
class Terminal : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[256];
    ASSERT_EQ(::openpty(&master_, &slave_, name, nullptr, nullptr), 0);
    path_ = name;
  }
  void TearDown() override {
    ::close(master_);
    ::close(slave_);
  }
  std::optional<size_t> answer(const std::string& typed) {
    const Alert alert{"Enable the pilot?", "Allowed handles", "long text", {"Enable", "Cancel"}};
    std::thread owner([&] { ASSERT_EQ(::write(master_, typed.data(), typed.size()), ssize_t(typed.size())); });
    const auto result = TerminalSurfaces(path_).runModal(alert);
    owner.join();
    return result;
  }
  int master_ = -1, slave_ = -1;
  std::string path_;
};

TEST_F(Terminal, TypedButtonNameIsTheAnswer) {
  EXPECT_EQ(answer("Enable\n"), 0u);
  EXPECT_EQ(answer("  cancel \n"), 1u);
  EXPECT_EQ(answer("maybe\nenable\n"), 0u);
  EXPECT_EQ(answer("a\nb\nc\nenable\n"), std::nullopt);  // three wrong answers close it
}

TEST(TerminalSurfaces, NoTerminalMeansNoAnswerAndNoNotifications) {
  TerminalSurfaces surfaces("/nonexistent/tty");
  EXPECT_EQ(surfaces.runModal(Alert{"m", "i", "", {"OK"}}), std::nullopt);
  bool granted = true;
  surfaces.requestAuthorization([&](bool g) { granted = g; });
  EXPECT_FALSE(granted);
}

TEST(NoBiometrics, CannotEvaluateAndFails) {
  NoBiometrics auth;
  auto context = auth.newContext();
  Biometry biometry = Biometry::kTouchID;
  EXPECT_FALSE(context->canEvaluateBiometrics(biometry));
  EXPECT_EQ(biometry, Biometry::kNone);
  bool passed = true;
  context->evaluate("reason", [&](bool ok) { passed = ok; });
  EXPECT_FALSE(passed);
}

}  // namespace
}  // namespace qx::platform
