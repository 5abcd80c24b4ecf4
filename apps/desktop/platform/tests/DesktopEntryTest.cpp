/*
 * Checks how Linux desktop entries are parsed, turned into argument vectors, found by application
 * identifier and launched. The parser tests work on strings alone. The workspace tests write real
 * .desktop files into temporary data directories and point the XDG variables at them before an
 * XdgWorkspace is built. There an identifier is first resolved to a file path, and that path is
 * then given to openApplication, which reports through a callback. The environment belongs to the
 * whole process, so the fixture saves it before each test and puts it back afterwards.
 */
#include "platform/linux/DesktopEntry.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/linux/XdgWorkspace.hpp"
#include "support/testing/TempDir.hpp"

namespace qx::platform {
namespace {

using support::testing::TempDir;
using support::testing::writeFile;

// The extra text lands after the Exec line, still inside the main group, so it has to consist of
// whole key=value lines. Name and Icon are fixed because the %c and %i expansions below expect
// "Chat App" and "chat".
std::string entry(const std::string& exec, const std::string& extra = "") {
  return "[Desktop Entry]\nType=Application\nName=Chat App\nIcon=chat\nExec=" + exec + "\n" + extra;
}

TEST(DesktopEntry, ExecLinesBecomeArgumentVectors) {
  struct Case {
    std::string exec;
    // No value means the whole line is refused, rather than run with the offending part dropped.
    std::optional<std::vector<std::string>> arguments;
  };
  using V = std::vector<std::string>;
  // File and URL codes such as %U vanish because no document is passed. %i grows into two
  // arguments, "--icon" and "chat", while the space in the %c name does not split its argument.
  // The entry-file escape \s turns into a space before splitting, so it separates two arguments.
  // Refused are an unknown code, an open quote, a code inside quotes, a quote that starts in
  // mid-argument, and lines that leave no program to run, such as a lone %U.
  const std::vector<Case> cases = {
      {"chat-app", V{"chat-app"}},
      {"/opt/chat/bin/chat --new-window %U", V{"/opt/chat/bin/chat", "--new-window"}},
      {"chat %f %F %u", V{"chat"}},
      {"\"/opt/my chat/chat\" --title \"say \\\"hi\\\"\"",
       V{"/opt/my chat/chat", "--title", "say \"hi\""}},
      {"chat %i --name=%c --entry %k 100%%",
       V{"chat", "--icon", "chat", "--name=Chat App", "--entry", "/apps/x.desktop", "100%"}},
      {"chat\\s--spaced", V{"chat", "--spaced"}},
      {"chat %x", std::nullopt},
      {"chat \"unterminated", std::nullopt},
      {"chat \"%c\"", std::nullopt},
      {"chat a\"b\"", std::nullopt},
      {"", std::nullopt},
      {"%U", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exec);
    const auto parsed = desktop_entry::parse(entry(c.exec));
    // The refused lines have to parse as well: a bad Exec does not stop the text from being an
    // entry, and the refusal comes later, from commandLine.
    ASSERT_TRUE(parsed);
    EXPECT_EQ(desktop_entry::commandLine(*parsed, "/apps/x.desktop"), c.arguments);
  }
}

TEST(DesktopEntry, OnlyApplicationEntriesOfTheMainGroupCount) {
  EXPECT_FALSE(desktop_entry::parse("[Desktop Entry]\nType=Link\nURL=https://example.com\n"));
  EXPECT_FALSE(desktop_entry::parse("Type=Application\nExec=x\n"));
  // An earlier group carries its own Exec, which must not leak into the result. The main group
  // adds CRLF line ends and spaces around the equals sign, and both must be gone from the values:
  // "Exec = right\r\n" reads as "right".
  const auto parsed = desktop_entry::parse(
      "# comment\n[Desktop Action new]\nExec=wrong\n[Desktop Entry]\r\nType=Application\r\n"
      "Exec = right\r\nHidden=true\r\n");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->exec, "right");
  EXPECT_TRUE(parsed->hidden);
}

TEST(DesktopEntry, StartupWmClassNamesTheWindowsOfAnAppNamedOtherwise) {
  const auto parsed = desktop_entry::parse(entry("chat", "StartupWMClass=org.example.Chat\n"));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->startupWmClass, "org.example.Chat");
  // A missing key reads as an empty string, so callers cannot tell it from a key that is present
  // but empty.
  EXPECT_EQ(desktop_entry::parse(entry("chat"))->startupWmClass, "");
}

// Gives each test its own home and system data directories and takes the display away, so that
// results do not depend on the applications or session of the machine running it.
class XdgWorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"XDG_DATA_HOME", "XDG_DATA_DIRS", "DISPLAY"}) {
      const char* value = std::getenv(name);
      // The value is copied because the pointer from getenv may not survive the setenv calls
      // below. No value records that the variable was unset, which TearDown has to restore
      // differently from an empty string.
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    std::filesystem::create_directories(home_.file("applications"));
    std::filesystem::create_directories(system_.file("applications"));
    ::setenv("XDG_DATA_HOME", home_.path().c_str(), 1);
    ::setenv("XDG_DATA_DIRS", system_.path().c_str(), 1);
    ::unsetenv("DISPLAY");
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

  TempDir home_{"xdg-home"};
  TempDir system_{"xdg-system"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(XdgWorkspaceTest, ApplicationsAreFoundByBundleIdentifierHomeFirst) {
  writeFile(system_.file("applications/com.meta.endo.desktop"), entry("endo"));
  writeFile(system_.file("applications/com.anysphere.sand.desktop"), entry("sand"));
  // The same identifier exists in both directories, so the lookup has two candidates and the order
  // between them decides.
  writeFile(home_.file("applications/com.anysphere.sand.desktop"), entry("sand-local"));
  // A hidden entry has to look just like an absent one, even though its file is there and has an
  // Exec line.
  writeFile(home_.file("applications/com.example.hidden.desktop"), entry("x", "Hidden=true\n"));
  XdgWorkspace workspace;
  EXPECT_EQ(workspace.applicationLocation("com.meta.endo"),
            system_.file("applications/com.meta.endo.desktop"));
  EXPECT_EQ(workspace.applicationLocation("com.anysphere.sand"),
            home_.file("applications/com.anysphere.sand.desktop"));
  EXPECT_FALSE(workspace.applicationLocation("com.example.hidden"));
  EXPECT_FALSE(workspace.applicationLocation("com.example.absent"));
  // An identifier can never walk out of the applications folders.
  writeFile(home_.file("evil.desktop"), entry("evil"));
  // The file evil.desktop sits directly in the home data directory, one level above applications.
  // "../evil" would therefore name an existing entry, and its refusal cannot be put down to a
  // missing file.
  for (const char* id : {"../evil", "applications/../../evil", "", ".hidden", "a b"}) {
    EXPECT_FALSE(workspace.applicationLocation(id)) << id;
  }
  // Without a display nothing is frontmost and no window is on screen.
  EXPECT_FALSE(workspace.frontmostBundleIdentifier());
  EXPECT_TRUE(workspace.onScreenWindows().empty());
  // The process passed here is the running test itself, so the refusal does not come from a
  // process that has ended.
  EXPECT_FALSE(workspace.activate(::getpid(), true));
}

TEST_F(XdgWorkspaceTest, OpeningRunsTheEntryOrReportsWhyNot) {
  const std::string marker = home_.file("started");
  // The redirection works only if the quoted command reaches sh as the single argument after -c,
  // so the marker also shows that quoting survives the way from file to process.
  writeFile(home_.file("applications/com.meta.endo.desktop"),
            entry("/bin/sh -c \"echo started > " + marker + "\""));
  writeFile(home_.file("applications/com.example.missing.desktop"), entry("/nonexistent/chat"));
  writeFile(home_.file("applications/com.example.broken.desktop"), entry("chat %x"));
  XdgWorkspace workspace;

  std::optional<OpenOutcome> outcome;
  // The checks read the outcome right after the call, so the callback has to run before
  // openApplication returns. It also writes to a local variable by reference.
  workspace.openApplication(*workspace.applicationLocation("com.meta.endo"), true,
                            [&](OpenOutcome o) { outcome = o; });
  ASSERT_TRUE(outcome && outcome->pid && !outcome->error);
  int status = 0;
  // Waiting works because the started process is a direct child that nobody has reaped yet. It
  // also makes sure the shell has finished writing before the marker is read.
  ASSERT_EQ(::waitpid(*outcome->pid, &status, 0), *outcome->pid);
  EXPECT_EQ(support::testing::readFile(marker), "started\n");

  workspace.openApplication(*workspace.applicationLocation("com.example.missing"), true,
                            [&](OpenOutcome o) { outcome = o; });
  // The outcome is not cleared between launches. If this callback never ran, the pid of the first
  // launch would still be there and this check would fail.
  ASSERT_TRUE(outcome && outcome->error && !outcome->pid);
  EXPECT_EQ(outcome->error->domain, "POSIX");
  // The file is a good entry and only its program is missing, so the error of the failed program
  // start has to find its way back to the caller.
  EXPECT_EQ(outcome->error->code, ENOENT);

  workspace.openApplication(*workspace.applicationLocation("com.example.broken"), true,
                            [&](OpenOutcome o) { outcome = o; });
  ASSERT_TRUE(outcome && outcome->error);
  // An Exec line that commandLine refuses is no system error, so it is reported under a domain of
  // its own and not as an errno value.
  EXPECT_EQ(outcome->error->domain, "DesktopEntry");

  // This path never went through applicationLocation, as when an entry is deleted between lookup
  // and launch. It must end in an error and not in an exception.
  workspace.openApplication(home_.file("applications/none.desktop"), true,
                            [&](OpenOutcome o) { outcome = o; });
  ASSERT_TRUE(outcome && outcome->error);
  EXPECT_EQ(outcome->error->code, ENOENT);
}

TEST_F(XdgWorkspaceTest, LinkedEntriesAreFollowedOnlyToTrustedFiles) {
  namespace fs = std::filesystem;
  // A flatpak installation whose exports are a data directory, its entry a
  // relative link through the "current" and "active" links into the
  // application's export tree.
  TempDir flatpak{"xdg-flatpak"};
  // The entry's target will lie under app, beside exports and outside this data directory. A rule
  // that admitted only targets inside the data directories themselves would lose it.
  const std::string exports = flatpak.file("exports/share");
  const std::string deployed = flatpak.file("app/com.meta.endo/x86_64/stable/0123abcd");
  fs::create_directories(exports + "/applications");
  fs::create_directories(deployed + "/export/share/applications");
  // Relative targets resolve from the folder that holds the link: "current" leads to
  // x86_64/stable, and "active" inside that leads on to 0123abcd, which is the deployed folder
  // above.
  fs::create_directory_symlink("x86_64/stable", flatpak.file("app/com.meta.endo/current"));
  fs::create_directory_symlink("0123abcd", flatpak.file("app/com.meta.endo/x86_64/stable/active"));
  writeFile(deployed + "/export/share/applications/com.meta.endo.desktop",
            entry("flatpak run com.meta.endo", "StartupWMClass=Endo\n"));
  // The three steps up start at the applications folder: the first reaches share, the second
  // exports and the third the installation's root, where app begins.
  fs::create_symlink(
      "../../../app/com.meta.endo/current/active/export/share/applications/com.meta.endo.desktop",
      exports + "/applications/com.meta.endo.desktop");
  ::setenv("XDG_DATA_DIRS", (system_.path() + ":" + exports).c_str(), 1);

  // A link to another data directory's file.
  fs::create_directories(system_.file("kept"));
  // The target lies outside the applications folder but inside the system data directory, which is
  // enough for the link to be followed.
  writeFile(system_.file("kept/sand.desktop"), entry("sand"));
  fs::create_symlink(system_.file("kept/sand.desktop"),
                     home_.file("applications/com.anysphere.sand.desktop"));
  // Links that lead out of the data directories, nowhere, or to no file.
  TempDir elsewhere{"xdg-elsewhere"};
  writeFile(elsewhere.file("evil.desktop"), entry("evil"));
  fs::create_symlink(elsewhere.file("evil.desktop"), home_.file("applications/com.example.out.desktop"));
  fs::create_symlink(system_.file("missing.desktop"),
                     home_.file("applications/com.example.dangling.desktop"));
  fs::create_directories(system_.file("folder.desktop"));
  fs::create_symlink(system_.file("folder.desktop"), home_.file("applications/com.example.dir.desktop"));
  // Opening a FIFO for reading normally blocks until a writer comes, so a lookup that simply
  // opened the target would hang here instead of failing.
  ASSERT_EQ(::mkfifo(system_.file("fifo.desktop").c_str(), 0600), 0);
  fs::create_symlink(system_.file("fifo.desktop"), home_.file("applications/com.example.fifo.desktop"));

  XdgWorkspace workspace;
  const auto endo = workspace.applicationLocation("com.meta.endo");
  ASSERT_EQ(endo, exports + "/applications/com.meta.endo.desktop") << "the link, not its target";
  const auto read = desktop_entry::read(*endo);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->exec, "flatpak run com.meta.endo");
  EXPECT_EQ(read->startupWmClass, "Endo");
  EXPECT_EQ(workspace.applicationLocation("com.anysphere.sand"),
            home_.file("applications/com.anysphere.sand.desktop"));
  for (const char* id : {"com.example.out", "com.example.dangling", "com.example.dir",
                         "com.example.fifo"}) {
    EXPECT_FALSE(workspace.applicationLocation(id)) << id;
  }
  // Reading applies the rule by itself, so a path that did not come from applicationLocation is
  // held to it too, and the refusal is an exception rather than an empty result.
  EXPECT_THROW(desktop_entry::read(home_.file("applications/com.example.out.desktop")),
               std::system_error);

  // A target that belongs to someone else is not trusted.
  if (::geteuid() == 0) {
    // Giving a file away needs root, hence the condition. The owner of the target is changed, not
    // that of the link, and nothing else differs from the successful lookup above, so the answer
    // must also not be remembered from then.
    ASSERT_EQ(::chown(system_.file("kept/sand.desktop").c_str(), 65534, 65534), 0);
    EXPECT_FALSE(workspace.applicationLocation("com.anysphere.sand"));
  }
}

}  // namespace
}  // namespace qx::platform
