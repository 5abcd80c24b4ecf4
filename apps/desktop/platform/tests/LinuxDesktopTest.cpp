/*
 * Checks three parts of Linux desktop control that need no X server: the desktop object when there
 * is no session to reach, the order of events in a key chord, and the notes that tell own input
 * from that of others. The first takes away the variables that lead to a display or a bus and
 * expects queries to come back empty or on the cautious side. The other two work on plain values:
 * the chord posts through a function the test supplies, and the notes are filled by expect and
 * used up by claim and settle.
 */
#include "platform/linux/LinuxDesktop.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/OwnInput.hpp"
// Xlib's macros after the test framework's headers.
#include "platform/linux/X11Input.hpp"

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
      // A variable that was absent before needs no work, because SetUp has already unset it and
      // the test does not set it.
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
  // With no server to ask, the answer is yes rather than no, so a caller that waits for a quiet
  // moment holds back. The zero idle time below leans the same way, as if the owner had only just
  // typed.
  EXPECT_TRUE(desktop.secureInputEnabled());
  EXPECT_EQ(desktop.idleSeconds(), 0);

  EXPECT_FALSE(desktop.postKeyEvent({keys::kReturn, true, 0}));
  EXPECT_FALSE(desktop.postMouseEvent({MouseEvent::Type::kLeftDown, {10, 10}, 1}));
  EXPECT_FALSE(desktop.warpPointer({10, 10}));

  // No clipboard to take: nothing changes, nothing is written.
  const int64_t count = desktop.pasteboardChangeCount();
  // Clearing returns the change count, so getting the earlier number back means that nothing was
  // cleared.
  EXPECT_EQ(desktop.clearPasteboard(), count);
  EXPECT_FALSE(desktop.writePasteboard({{{std::string(pasteboard::kString), "x"}}}));
  EXPECT_TRUE(desktop.pasteboardItems().empty());
  EXPECT_FALSE(desktop.pasteboardString());
}

// The paste chord as key events: every modifier that went down comes up,
// whichever event fails.
TEST(KeyChord, TheModifierIsReleasedOnEveryPath) {
  constexpr unsigned long kKey = 'v', kModifier = 0xffe3;
  using Post = std::pair<unsigned long, bool>;
  struct Case {
    const char* name;
    bool down;
    std::optional<Post> failing;
    std::vector<Post> sent;  // every post asked for, the failing one included
    bool result;
  };
  // When the key fails on the way down, the modifier is already held, so a third post lets it go:
  // modifier down, key down, modifier up. When the modifier itself fails, the key is not tried and
  // there is nothing to release. On the way up the key goes first, and the modifier's release is
  // still posted if the key's fails.
  const Case cases[] = {
      {"down", true, std::nullopt, {{kModifier, true}, {kKey, true}}, true},
      {"down, the key fails", true, Post{kKey, true},
       {{kModifier, true}, {kKey, true}, {kModifier, false}}, false},
      {"down, the modifier fails", true, Post{kModifier, true}, {{kModifier, true}}, false},
      {"up", false, std::nullopt, {{kKey, false}, {kModifier, false}}, true},
      {"up, the key fails", false, Post{kKey, false}, {{kKey, false}, {kModifier, false}}, false},
      {"up, the modifier fails", false, Post{kModifier, false},
       {{kKey, false}, {kModifier, false}}, false},
  };
  for (const Case& c : cases) {
    std::vector<Post> sent;
    const auto post = [&](unsigned long key, bool down) {
      // Recorded before the result is decided, so that a failing post appears in the list too.
      sent.emplace_back(key, down);
      return !c.failing || *c.failing != Post{key, down};
    };
    EXPECT_EQ(x11::postChord(post, kKey, kModifier, c.down), c.result) << c.name;
    EXPECT_EQ(sent, c.sent) << c.name;
  }
  // Without a modifier only the key moves.
  std::vector<Post> sent;
  EXPECT_TRUE(x11::postChord([&](unsigned long k, bool d) { return sent.emplace_back(k, d), true; },
                             kKey, std::nullopt, true));
  EXPECT_EQ(sent, (std::vector<Post>{{kKey, true}}));
}

// Own posts are told from other programs' synthetic input by note.
TEST(OwnInput, ClaimsOnlyWhatWasNotedOnceAndForgetsOnSettling) {
  using Kind = OwnInput::Kind;
  OwnInput own;
  // Three notes go in. Refused claims use up none of them; the claims for key 55 and for motion
  // take one each, which leaves the note for key 37 as the one pending.
  own.expect({Kind::kKeyDown, 37});
  own.expect({Kind::kKeyDown, 55});
  own.expect({Kind::kMotion, 0});
  EXPECT_FALSE(own.claim({Kind::kKeyDown, 38})) << "another key: someone else's";
  EXPECT_FALSE(own.claim({Kind::kKeyUp, 55})) << "the other direction";
  EXPECT_TRUE(own.claim({Kind::kKeyDown, 55}));
  EXPECT_FALSE(own.claim({Kind::kKeyDown, 55})) << "each note once";
  EXPECT_TRUE(own.claim({Kind::kMotion, 12})) << "motion matches whatever its detail";
  EXPECT_EQ(own.pending(), 1u);
  own.settle();
  EXPECT_FALSE(own.claim({Kind::kKeyDown, 37})) << "a post the server made nothing of";
  // Settling has emptied the list, so the count starts from zero, and five notes more than the
  // limit must leave exactly the limit.
  for (size_t i = 0; i < OwnInput::kMaximumNotes + 5; ++i) own.expect({Kind::kButtonDown, 1});
  EXPECT_EQ(own.pending(), OwnInput::kMaximumNotes);
}

}  // namespace
}  // namespace qx::platform
