/*
 * Checks what must lie at the consent path for consent() to grant. Each table case puts one thing
 * there in a fresh temporary directory, then compares the result with the expected answer for
 * generation 42, with or without desktop control asked for. The last test hands an accepted file
 * to another owner, so that ownership is the only thing that changed between its two calls.
 */
#include "crew-helper/Consent.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "support/testing/TempDir.hpp"

namespace qx::helper {
namespace {

using support::testing::TempDir;
using support::testing::writeFile;

// Has to equal the 42 written out in grant() and in the table's JSON; the "other generation" case
// fails because its 43 differs from this.
constexpr uint64_t kGeneration = 42;

// The extra text lands just before the closing brace, so it must bring its own leading comma, as
// in ,"desktopControl":true.
std::string grant(const std::string& extra = "") {
  return R"({"schemaVersion":1,"enabled":true,"authorizationGeneration":42)" + extra + "}";
}

// A grant padded with spaces to exactly `size` bytes.
std::string padded(size_t size) {
  // Spaces before the closing brace keep the JSON valid, so only the size can decide the outcome.
  // The size must be no smaller than grant() itself, or the unsigned subtraction wraps to a huge
  // count.
  std::string text = grant();
  text.insert(text.size() - 1, size - text.size(), ' ');
  return text;
}

TEST(Consent, FileRulesAndValues) {
  struct Case {
    const char* name;
    // A function rather than a text, because some cases make a link, a directory, a FIFO or
    // nothing at all.
    std::function<void(const std::string& path)> write;
    bool granted;
    bool desktop = false;
  };
  const auto file = [](std::string text, mode_t mode = 0600) {
    return [text, mode](const std::string& path) {
      // The mode is set after writing because chmod ignores the umask; a mode given at creation
      // could lose the very write bits that the 0664 and 0646 cases test.
      writeFile(path, text);
      ::chmod(path.c_str(), mode);
    };
  };
  const std::vector<Case> cases = {
      {"plain grant", file(grant()), true},
      {"0644 is fine", file(grant(), 0644), true},
      {"group-writable 0664", file(grant(), 0664), false},
      {"others-writable 0646", file(grant(), 0646), false},
      {"exactly 16384 bytes", file(padded(16384)), true},
      {"16385 bytes", file(padded(16385)), false},
      {"empty", file(""), false},
      {"not JSON", file("schemaVersion=1"), false},
      {"an array", file("[1]"), false},
      {"schema 2", file(R"({"schemaVersion":2,"enabled":true,"authorizationGeneration":42})"),
       false},
      {"schema as text",
       file(R"({"schemaVersion":"1","enabled":true,"authorizationGeneration":42})"), false},
      {"disabled", file(R"({"schemaVersion":1,"enabled":false,"authorizationGeneration":42})"),
       false},
      {"enabled missing", file(R"({"schemaVersion":1,"authorizationGeneration":42})"), false},
      {"other generation",
       file(R"({"schemaVersion":1,"enabled":true,"authorizationGeneration":43})"), false},
      {"generation written 42.0",
       file(R"({"schemaVersion":1,"enabled":true,"authorizationGeneration":42.0})"), true},
      {"generation as text",
       file(R"({"schemaVersion":1,"enabled":true,"authorizationGeneration":"42"})"), false},
      {"desktop control granted", file(grant(R"(,"desktopControl":true)")), true, true},
      {"desktop control absent", file(grant()), false, true},
      {"desktop control absent, other work", file(grant()), true, false},
      {"desktop control false", file(grant(R"(,"desktopControl":false)")), false, true},
      {"desktop control as text", file(grant(R"(,"desktopControl":"true")")), false, true},
      {"a link to a grant",
       [](const std::string& path) {
         // The target holds the same text as the plain grant, so the refusal comes from the link
         // and not from the contents.
         writeFile(path + ".real", grant());
         std::filesystem::create_symlink(path + ".real", path);
       },
       false},
      {"a directory", [](const std::string& path) { std::filesystem::create_directory(path); },
       false},
      {"a FIFO", [](const std::string& path) { ::mkfifo(path.c_str(), 0600); }, false},
      {"missing", [](const std::string&) {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir data("consent");
    c.write(data.file(kConsentFileName));
    EXPECT_EQ(consent(data.path(), kGeneration, c.desktop), c.granted);
  }
}

TEST(Consent, AnotherOwnersFileIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  TempDir data("consent");
  const std::string path = data.file(kConsentFileName);
  writeFile(path, grant());
  // Shows the file is acceptable before its owner changes; without this, the refusal below could
  // have some other cause.
  ASSERT_TRUE(consent(data.path(), kGeneration));
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(consent(data.path(), kGeneration));
}

}  // namespace
}  // namespace qx::helper
