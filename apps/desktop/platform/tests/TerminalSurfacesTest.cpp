/*
 * Plays a terminal's owner through a pseudo-terminal: TerminalSurfaces opens the slave side by its
 * path while the test types on the master side and later reads back what was shown. runModal gives
 * the index of the chosen button, or nothing when no valid answer came. The last two tests need no
 * terminal and check the refusals, one with a path that does not exist and one with NoBiometrics.
 */
#include "platform/linux/TerminalSurfaces.hpp"

#include <fcntl.h>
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
    // Typed from a second thread because runModal holds this one until it has its answer.
    std::thread owner(
        [&] { ASSERT_EQ(::write(master_, typed.data(), typed.size()), ssize_t(typed.size())); });
    const auto result = TerminalSurfaces(path_).runModal(alert);
    owner.join();
    return result;
  }
  int master_ = -1, slave_ = -1;
  std::string path_;
};

TEST_F(Terminal, TypedButtonNameIsTheAnswer) {
  EXPECT_EQ(answer("Enable\n"), 0u);
  // Blanks around the name and its case do not count, so this is button 1.
  EXPECT_EQ(answer("  cancel \n"), 1u);
  EXPECT_EQ(answer("maybe\nenable\n"), 0u);
  EXPECT_EQ(answer("a\nb\nc\nenable\n"), std::nullopt);  // three wrong answers close it
}

TEST_F(Terminal, ControlCharactersInAlertTextsAreShownNotObeyed) {
  // The second text is split after \x9b because a hex escape would also swallow the 0 that
  // follows.
  const Alert alert{"Pay \x1b[2J\x1b[HHotel\x7f",
                    "Total\r$1\tUSD\xc2\x9b"
                    "0m\nnext",
                    "accessory\x07",
                    {"Approve", "Stop"}};
  std::thread owner([&] { ASSERT_EQ(::write(master_, "stop\n", 5), 5); });
  EXPECT_EQ(TerminalSurfaces(path_).runModal(alert), 1u);
  owner.join();
  std::string shown;
  char buffer[4096];
  ::fcntl(master_, F_SETFL, O_NONBLOCK);
  // Non-blocking, so the loop ends once the output is drained instead of waiting for more.
  for (ssize_t n; (n = ::read(master_, buffer, sizeof buffer)) > 0;) shown.append(buffer, n);
  // The terminal echoes input and turns line feeds into CR LF; the alert's
  // own bytes hold no control character but those.
  EXPECT_EQ(shown.find('\x1b'), std::string::npos);
  EXPECT_EQ(shown.find('\x07'), std::string::npos);
  EXPECT_EQ(shown.find('\x7f'), std::string::npos);
  EXPECT_EQ(shown.find("\xc2\x9b"), std::string::npos);
  // Caret notation adds 0x40 to the byte: ESC, 0x1b, becomes ^ and [, so ESC [2J reads ^[[2J.
  EXPECT_NE(shown.find("Pay ^[[2J^[[HHotel^?"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Total^M$1\tUSD\uFFFD0m"), std::string::npos) << shown;
  EXPECT_NE(shown.find("accessory^G"), std::string::npos) << shown;
}

TEST(TerminalSurfaces, NoTerminalMeansNoAnswerAndNoNotifications) {
  TerminalSurfaces surfaces("/nonexistent/tty");
  EXPECT_EQ(surfaces.runModal(Alert{"m", "i", "", {"OK"}}), std::nullopt);
  // Starts true, so a callback that never ran would fail the test.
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
