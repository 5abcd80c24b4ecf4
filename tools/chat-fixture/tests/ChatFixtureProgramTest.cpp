// Runs the built zel-chat-fixture and reads what it wrote with the bridge's reader.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "chat-fixture/ChatFixture.hpp"
#include "imessage-bridge/BridgeCore/ChatStore.hpp"
#include "support/Process.hpp"
#include "support/testing/TempDir.hpp"

namespace {

namespace fs = std::filesystem;
using qx::support::ProcessResult;
using zel::bridge::ChatRow;
using zel::bridge::ChatStore;
using zel::bridge::Configuration;

// Compared whole with the program's standard error, so it must match the text in the program's
// main.cpp character for character.
constexpr const char* kUsage =
    "usage: zel-chat-fixture create <dir>\n"
    "       zel-chat-fixture add-message <db> --handle H --text T [--from-me] [--sent-from A]\n";

class ChatFixtureProgram : public ::testing::Test {
 protected:
  // Runs the real binary from the build's output directory and hands back its status and both
  // output streams. The time limit ends a run that hangs, so that it can't block the whole suite.
  ProcessResult run(std::vector<std::string> args) {
    qx::support::ProcessOptions options;
    options.path = std::string(QX_BIN_DIR) + "/zel-chat-fixture";
    options.args = std::move(args);
    options.timeLimit = std::chrono::seconds(30);
    return qx::support::runProcess(options);
  }

  // Opens a new ChatStore for each call, so a read sees what the program has written since the
  // last one. Rows up to `after` are left out; the default of 0 reads from the start.
  std::vector<ChatRow> read(std::string_view mode, int64_t after = 0) {
    ChatStore store(db_, Configuration::create(mode, {"+15555550100"}, 1.7e9));
    return store.read(after);
  }

  // Members are initialized in the order of declaration: dir_ reads temp_ and db_ reads dir_, so
  // these three lines must keep their order.
  const qx::support::testing::TempDir temp_{"zel-fixture"};
  const std::string dir_ = temp_.path();
  // Only a path at first: the file exists once a test has run `create` on the fixture directory.
  const std::string db_ = dir_ + "/fixture/chat.fixture.sqlite";
};

TEST_F(ChatFixtureProgram, CreateWritesTheMarkedDefaultScenario) {
  const ProcessResult result = run({"create", dir_ + "/fixture"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, db_ + "\n");
  EXPECT_EQ(result.err, "");
  std::ifstream marker(dir_ + "/fixture/SYNTHETIC_ONLY");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(marker), {}), zel::fixture::kMarkerText);

  // The reader sees the one-to-one iMessage conversation only: the greeting,
  // the own reply and the archived-only text; not the reaction, the SMS, the
  // group message or the other person.
  const std::vector<ChatRow> rows = read("self");
  // ASSERT, not EXPECT: the lines below index the rows, which must not happen when there are
  // fewer.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].text, "Hello from the synthetic fixture.");
  EXPECT_TRUE(rows[1].fromMe);
  EXPECT_EQ(rows[2].text, "This text lives only in the archived body.");
}

TEST_F(ChatFixtureProgram, AddMessageAppendsToTheOneToOneChatAndPrintsItsRow) {
  ASSERT_EQ(run({"create", dir_ + "/fixture"}).status, 0);
  // Taken before the append, so that the read from this row on returns the new message alone and
  // not the default scenario.
  const int64_t before =
      ChatStore(db_, Configuration::create("self", {"+15555550100"}, 1)).latestRow();

  ProcessResult result =
      run({"add-message", db_, "--handle", "+15555550100", "--text", "Book dinner at 7"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  std::vector<ChatRow> rows = read("contact", before);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(result.out, std::to_string(rows[0].rowID) + "\n");
  EXPECT_EQ(rows[0].text, "Book dinner at 7");
  EXPECT_FALSE(rows[0].fromMe);
  // The program stamps the message with the current clock, so only a lower bound can be checked.
  EXPECT_GT(rows[0].at, 1.7e9);

  result = run({"add-message", db_, "--handle", "+15555550100", "--text", "note to self",
                "--from-me", "--sent-from", "+15555550100"});
  EXPECT_EQ(result.status, 0) << result.err;
  // The argument is copied from the old rows before the assignment replaces them, so this reads on
  // from the message just checked.
  rows = read("own", rows[0].rowID);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].fromMe);
  EXPECT_EQ(rows[0].sentFrom, "+15555550100");

  // A handle without a chat gets one of its own.
  result = run({"add-message", db_, "--handle", "new@example.com", "--text", "hi"});
  EXPECT_EQ(result.status, 0) << result.err;
  ChatStore store(db_, Configuration::create("contact", {"new@example.com"}, 1));
  // The printed row ends in a newline, where stoll stops reading.
  EXPECT_EQ(store.latestRow(), std::stoll(result.out));
}

TEST_F(ChatFixtureProgram, RefusesToOverwriteOrToWriteAnUnmarkedDatabase) {
  ASSERT_EQ(run({"create", dir_ + "/fixture"}).status, 0);
  // The same command a second time must fail through the program's exception handler, hence status
  // 1 and not the usage status 2.
  ProcessResult result = run({"create", dir_ + "/fixture"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find("already exists"), std::string::npos) << result.err;

  // Without its marker file the same database counts as unmarked, though its contents haven't
  // changed.
  fs::remove(dir_ + "/fixture/SYNTHETIC_ONLY");
  // Measured after the marker is gone and before the refused call, so an equal size afterwards
  // shows that the file didn't grow.
  const auto size = fs::file_size(db_);
  result = run({"add-message", db_, "--handle", "+15555550100", "--text", "x"});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("SYNTHETIC_ONLY"), std::string::npos) << result.err;
  EXPECT_EQ(fs::file_size(db_), size);
}

TEST_F(ChatFixtureProgram, WrongArgumentsPrintUsage) {
  // The cases in order: no command, too few and too many words for create, no handle, no text, an
  // option without its value, an option in the database's place, an unknown option and an unknown
  // command. All fail while the arguments are parsed, so "db" need not exist.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {},
           {"create"},
           {"create", "a", "b"},
           {"add-message", "db", "--text", "t"},
           {"add-message", "db", "--handle", "h"},
           {"add-message", "db", "--handle", "h", "--text"},
           {"add-message", "--handle", "h", "--text", "t"},
           {"add-message", "db", "--handle", "h", "--text", "t", "--loud"},
           {"remove"}}) {
    const ProcessResult result = run(args);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, kUsage);
  }
}

}  // namespace
