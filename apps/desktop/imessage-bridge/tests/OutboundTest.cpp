/*
 * Checks how outgoing text is cleaned and how it is handed to Messages. Dashes turn into commas in
 * prose but are percent-encoded inside links, so that the links keep working. Recipient and body
 * are written to private files, and the script names only the paths of those files, which is why
 * paths are what gets escaped. The files exist just while the callback runs and must be gone
 * afterwards, whether it returns or throws.
 */
#include "imessage-bridge/BridgeCore/Outbound.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "support/testing/TempDir.hpp"

namespace zel::bridge {
namespace {

namespace fs = std::filesystem;
using qx::support::testing::readFile;
using qx::support::testing::TempDir;

TEST(ZelOutput, DashesBecomeCommasExceptInsideLinks) {
  // A run of dashes with the blanks around it becomes one ", ", while a plain hyphen stays. In a
  // link the UTF-8 bytes are encoded, so U+2013 gives %E2%80%93. A blank, ">" or "'" ends the
  // link, and a dash after it counts as prose again.
  const std::pair<std::string, std::string> cases[] = {
      {"\u2014", ", "},
      {"a \u2014 b", "a, b"},
      {"a\t\u2013\u2014 \tb", "a, b"},
      {"a-b", "a-b"},
      {"see https://x.test/a\u2013b \u2014 then", "see https://x.test/a%E2%80%93b, then"},
      {"http://x.test/\u2014\u2014 and https://y.test/\u2013", "http://x.test/%E2%80%94%E2%80%94 and https://y.test/%E2%80%93"},
      {"<https://x.test/\u2013>\u2013'https://y.test/\u2014'", "<https://x.test/%E2%80%93>, 'https://y.test/%E2%80%94'"},
      {"HTTPS://x.test/\u2013", "HTTPS://x.test/, "},  // the scheme match is case-sensitive
      {"ftp://x\u2013y", "ftp://x, y"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(zelOutput(in), out) << in;
}

TEST(MessagesScript, ExactLinesWithEscapedPaths) {
  EXPECT_EQ(escapeScriptPath(R"(/t/a"b\c)"), R"(/t/a\"b\\c)");
  EXPECT_EQ(messagesScript("/t/r.txt", "/t/q\"/b.txt"),
            "on run\n"
            "  set targetHandle to read (POSIX file \"/t/r.txt\") as \u00abclass utf8\u00bb\n"
            "  set bodyText to read (POSIX file \"/t/q\\\"/b.txt\") as \u00abclass utf8\u00bb\n"
            "  with timeout of 10 seconds\n"
            "    tell application \"Messages\"\n"
            "      set targetService to first service whose service type is iMessage\n"
            "      set targetBuddy to buddy targetHandle of targetService\n"
            "      send bodyText to targetBuddy\n"
            "    end tell\n"
            "  end timeout\n"
            "end run");
}

class WithMessagesScript : public ::testing::Test {
 protected:
  bool empty() const { return fs::is_empty(tmp_); }
  // Declared before tmp_, which is initialised from it. The quote and backslash in the name put
  // the escaping to work on a real path.
  const TempDir temp_{"qx-send-\"quoted\\"};
  const std::string tmp_ = temp_.path();
};

TEST_F(WithMessagesScript, BodyTravelsVerbatimThroughPrivateFilesThatAreRemoved) {
  // Quotes, a backslash, a line reading "end run" and guillemets would all disturb the script if
  // the body were pasted into it.
  const std::string body = "He said \"hi\" \\ then\nend run\n\u00ab\u00bb";
  std::string seenScript;
  std::string seenBody, seenRecipient;
  mode_t dirMode = 0, fileMode = 0;
  withMessagesScript("+15555550100", body, [&](const std::string& script) {
    seenScript = script;
    // A failed ASSERT leaves only this lambda, so the checks after the call still run.
    ASSERT_EQ(std::distance(fs::directory_iterator(tmp_), fs::directory_iterator()), 1);
    const fs::path dir = fs::directory_iterator(tmp_)->path();
    EXPECT_EQ(dir.filename().string().rfind("zel-send-", 0), 0u);
    struct stat info {};
    ::stat(dir.c_str(), &info);
    dirMode = info.st_mode & 07777;
    ::stat((dir / "body.txt").c_str(), &info);
    fileMode = info.st_mode & 07777;
    seenBody = readFile(dir / "body.txt");
    seenRecipient = readFile(dir / "recipient.txt");
    EXPECT_NE(script.find(escapeScriptPath((dir / "body.txt").string())), std::string::npos);
  }, tmp_);
  EXPECT_EQ(seenBody, body);
  EXPECT_EQ(seenRecipient, "+15555550100");
  EXPECT_EQ(dirMode, 0700u);
  EXPECT_EQ(fileMode, 0600u);
  EXPECT_EQ(seenScript.find("He said"), std::string::npos);  // the text never enters the script
  EXPECT_NE(seenScript.find("qx-send-\\\"quoted\\\\-"), std::string::npos);
  EXPECT_TRUE(empty());
}

TEST_F(WithMessagesScript, DirectoryIsRemovedWhenTheOperationFails) {
  EXPECT_THROW(withMessagesScript("h", "b", [](const std::string&) { throw std::runtime_error("x"); }, tmp_),
               std::runtime_error);
  EXPECT_TRUE(empty());
  // A missing parent folder is reported as an error, not created.
  EXPECT_THROW(withMessagesScript("h", "b", [](const std::string&) {}, tmp_ + "/missing"),
               std::system_error);
}

}  // namespace
}  // namespace zel::bridge
