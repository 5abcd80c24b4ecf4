/*
 * Tests signatures kept beside a program in a .sig file and the checks made against them, on disk
 * and for a running process. The fixture builds a small bundle and signs it with a leaf
 * certificate issued by the build's authority. Signing describes the program and its Info.plist,
 * encodes that description and signs the result, so it has to come after every file is in place.
 * Checks compare a compiled requirement, naming an identifier and a team, with what the signature
 * and the files say.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "platform/linux/LinuxCodeSigning.hpp"
#include "platform/linux/SignatureFile.hpp"
#include "platform/testing/TestSigning.hpp"
#include "support/testing/TempDir.hpp"

namespace qx::platform {
namespace {

using support::testing::TempDir;
using support::testing::writeFile;
using testing::Identity;

constexpr const char* kTeam = "TESTTEAM01";
constexpr const char* kIdentifier = "com.example.test.prog";

// Builds the one wording createRequirement accepts. The values go in unescaped, so they must not
// contain quotes.
std::string requirement(const std::string& identifier, const std::string& team) {
  return "identifier \"" + identifier +
         "\" and anchor apple generic and certificate leaf[subject.OU] = \"" + team + "\"";
}

// A bundle X.app/Contents/{MacOS/prog,Info.plist} in a temporary directory,
// the program a copy of sleep(1), signed by a leaf of the build's CA.
class CodeSigningTest : public ::testing::Test {
 protected:
  // Leaves can be issued only with the authority's private key, so without it the tests are
  // skipped. The order matters: the authority issues the leaf, and makeBundle signs with that
  // leaf.
  void SetUp() override {
    if (!support::pathExists(std::string(QX_SIGNING_DIR) + "/ca.key")) {
      GTEST_SKIP() << "the build signs with an outside identity";
    }
    authority_ = testing::buildAuthority(QX_SIGNING_DIR);
    leaf_ = testing::makeLeaf(dir_.path(), "leaf", kTeam, authority_);
    makeBundle();
  }

  // Starts from nothing each time, which undoes whatever a test changed and lets copy_file
  // succeed, as it fails when the target exists. Info.plist is written before signing because the
  // signature covers it.
  void makeBundle() {
    std::filesystem::remove_all(dir_.file("X.app"));
    std::filesystem::create_directories(dir_.file("X.app/Contents/MacOS"));
    executable_ = dir_.file("X.app/Contents/MacOS/prog");
    std::filesystem::copy_file("/bin/sleep", executable_);
    writeFile(dir_.file("X.app/Contents/Info.plist"), "<plist><dict/></plist>");
    sign(leaf_);
  }

  // Describes the files as they are now and replaces the signature next to the program. A later
  // change to the program or Info.plist makes the signature stale until this is called again.
  void sign(const Identity& identity, const std::string& identifier = kIdentifier) {
    const std::string content =
        signing::encodeCodeDirectory(signing::describeExecutable(executable_, identifier));
    writeFile(executable_ + ".sig",
              signing::signContent(content, testing::readText(identity.certificate),
                                   testing::readText(identity.key)));
  }

  // Uses a new LinuxCodeSigning each time, so no earlier result can carry over. A requirement that
  // does not compile or code that cannot be opened also counts as invalid.
  bool staticallyValid(const std::string& identifier = kIdentifier,
                       const std::string& team = kTeam) {
    LinuxCodeSigning signing(testing::readText(authority_.certificate));
    const auto wanted = signing.createRequirement(requirement(identifier, team));
    const auto code = signing.staticCodeAt(executable_);
    return wanted && code && signing.checkStaticValidity(*code, *wanted, true);
  }

  TempDir dir_{"code-signing"};
  Identity authority_, leaf_;
  std::string executable_;
};

TEST_F(CodeSigningTest, SignatureCarriesTheCanonicalCodeDirectory) {
  const auto signature = signing::readSignatureFile(executable_);
  ASSERT_TRUE(signature);
  const auto verified =
      signing::verifySignature(*signature, testing::readText(authority_.certificate));
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->leafOrganizationalUnit, kTeam);
  const auto directory = signing::describeExecutable(executable_, kIdentifier);
  ASSERT_TRUE(directory.info);
  // The signed bytes are compared exactly: keys in alphabetical order with no spaces. A different
  // but equivalent JSON spelling would break this.
  EXPECT_EQ(verified->content, "{\"executable\":\"" + directory.executable +
                                   "\",\"identifier\":\"" + kIdentifier + "\",\"info\":\"" +
                                   *directory.info + "\"}");
  EXPECT_TRUE(staticallyValid());
}

TEST_F(CodeSigningTest, StaticCheckRefusesEveryChangeAndEveryOtherSigner) {
  // This authority later issues a leaf with the right team name, so that case can fail only on who
  // issued it.
  const Identity otherAuthority = testing::makeAuthority(dir_.path(), "other-ca");
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"executable changed after signing",
       [&] { std::ofstream(executable_, std::ios::app) << "x"; }},
      {"Info.plist changed after signing",
       [&] { writeFile(dir_.file("X.app/Contents/Info.plist"), "<plist><dict></dict></plist>"); }},
      {"Info.plist removed",
       [&] { std::filesystem::remove(dir_.file("X.app/Contents/Info.plist")); }},
      {"signature missing", [&] { std::filesystem::remove(executable_ + ".sig"); }},
      {"signature is a link",
       [&] {
         // The real signature is moved aside and linked back, so its content still verifies and
         // only the link is at fault.
         std::filesystem::rename(executable_ + ".sig", dir_.file("real.sig"));
         std::filesystem::create_symlink(dir_.file("real.sig"), executable_ + ".sig");
       }},
      {"signature truncated", [&] { std::filesystem::resize_file(executable_ + ".sig", 100); }},
      {"signed under another identifier", [&] { sign(leaf_, "com.example.test.other"); }},
      {"signed by another team",
       [&] { sign(testing::makeLeaf(dir_.path(), "team2", "OTHERTEAM1", authority_)); }},
      {"signed by a leaf of another authority",
       [&] { sign(testing::makeLeaf(dir_.path(), "stray", kTeam, otherAuthority)); }},
      {"signed by the anchor itself (no team)", [&] { sign(authority_); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case begins with a rebuilt bundle proven valid, so the refusal after the change comes
    // from that change alone.
    makeBundle();
    ASSERT_TRUE(staticallyValid());
    c.change();
    EXPECT_FALSE(staticallyValid());
  }
}

TEST_F(CodeSigningTest, AnExecutableOutsideABundleSealsNoInfo) {
  const std::string loose = dir_.file("loose");
  std::filesystem::copy_file("/bin/sleep", loose);
  const auto directory = signing::describeExecutable(loose, kIdentifier);
  EXPECT_FALSE(directory.info);
  // The missing dictionary is written out as null rather than left out, so the signed content
  // itself says there was none.
  EXPECT_NE(signing::encodeCodeDirectory(directory).find("\"info\":null"), std::string::npos);
}

TEST_F(CodeSigningTest, RequirementsCompileInTheirOneFormOnly) {
  LinuxCodeSigning signing(testing::readText(authority_.certificate));
  EXPECT_TRUE(signing.createRequirement(requirement(kIdentifier, kTeam)));
  const std::string form = requirement(kIdentifier, kTeam);
  // Each text departs from the accepted form in one place, among them a stray space, another
  // anchor, CN for OU, "or" for "and", a missing quote and a missing team clause. The first shows
  // that empty text is no requirement either.
  for (const std::string& text : std::vector<std::string>{
           "",
           form + " ",
           " " + form,
           "identifier \"\" and anchor apple generic and certificate leaf[subject.OU] = \"T\"",
           "identifier \"a\" and anchor apple and certificate leaf[subject.OU] = \"T\"",
           "identifier \"a\" and anchor apple generic and certificate leaf[subject.CN] = \"T\"",
           "identifier \"a\" or anchor apple generic and certificate leaf[subject.OU] = \"T\"",
           "identifier a and anchor apple generic and certificate leaf[subject.OU] = \"T\"",
           "identifier \"a\\\"\" and anchor apple generic and certificate leaf[subject.OU] = \"T\"",
           "identifier \"a\" and anchor apple generic and certificate leaf[subject.OU] = \"T",
           "identifier \"a\" and anchor apple generic",
       }) {
    EXPECT_FALSE(signing.createRequirement(text)) << text;
  }
}

TEST_F(CodeSigningTest, DynamicCheckHashesTheImageThatRuns) {
  // argv points into these strings, so they must outlive the spawn. The program is a copy of
  // sleep, and 30 seconds keeps it running while the checks are made.
  std::vector<std::string> args{executable_, "30"};
  std::vector<char*> argv{args[0].data(), args[1].data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, executable_.c_str(), nullptr, nullptr, argv.data(), nullptr), 0);
  // Ends and reaps the child however the test is left, including by a failed assertion. It must be
  // created only after the spawn has succeeded: pid starts at -1, and kill with -1 signals every
  // process the user may signal.
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{pid};

  LinuxCodeSigning signing(testing::readText(authority_.certificate));
  const auto wanted = signing.createRequirement(requirement(kIdentifier, kTeam));
  ASSERT_TRUE(wanted);
  auto code = signing.guestWithPid(pid);
  ASSERT_TRUE(code);
  EXPECT_TRUE(signing.checkValidity(*code, *wanted));
  EXPECT_TRUE(signing.checkValidity(*code, *wanted)) << "a second check reads the image again";
  EXPECT_FALSE(signing.checkValidity(
      *code, *signing.createRequirement(requirement("com.example.test.other", kTeam))));

  // Replaced on disk by a different, validly signed program: what runs is
  // still the old image, whose path no longer leads to a signature of it.
  const std::string replacement = dir_.file("replacement");
  std::filesystem::copy_file("/bin/true", replacement);
  // Renaming swaps the directory entry and leaves the running program's file as it was; copying
  // onto the path would go for the very file being executed.
  std::filesystem::rename(replacement, executable_);
  sign(leaf_);
  // The new program passes on disk, so the refusal that follows is about the image still running.
  EXPECT_TRUE(staticallyValid());
  code = signing.guestWithPid(pid);
  ASSERT_TRUE(code);
  EXPECT_FALSE(signing.checkValidity(*code, *wanted));

  // The test program itself is not signed at all.
  const auto self = signing.self();
  // A handle to unsigned code can be had; it is the check that fails. For a pid that names no
  // process there is no handle.
  ASSERT_TRUE(self);
  EXPECT_FALSE(signing.checkValidity(*self, *wanted));
  EXPECT_FALSE(signing.guestWithPid(-1));
}

}  // namespace
}  // namespace qx::platform
