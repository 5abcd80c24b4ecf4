/*
 * Exercises the file helpers against a real directory: atomic replacement, opening without
 * following links, bounded reads, and folders closed to other users. Each test gets its own
 * temporary directory from the fixture, so the counts and listings of entries are exact. Many
 * tests end with such a listing, because a forgotten temporary file would show up only there.
 */
#include "support/Files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "support/testing/TempDir.hpp"

namespace qx::support {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  // Declared before dir_, which is initialised from it; members are initialised in declaration
  // order.
  const testing::TempDir temp_{"qx-files"};
  const std::string dir_ = temp_.path();
};

TEST_F(FilesTest, AtomicWriteReplacesWithExactModeAndLeavesNoTemporary) {
  const std::string path = joinPath(dir_, "ledger");
  atomicWrite(path, "one", 0600, true);
  atomicWrite(path, "two", 0600, false);
  UniqueFd fd = openNoFollow(path, O_RDONLY);
  ASSERT_TRUE(fd);
  // Starts at the opposite of the expected value, so the check below proves that readAll sets it.
  bool truncated = true;
  EXPECT_EQ(readAll(fd.get(), 100, truncated), "two");
  EXPECT_FALSE(truncated);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  // One entry means that only the ledger is left after both writes.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(FilesTest, AtomicWriteFailureKeepsOldFile) {
  const std::string path = joinPath(dir_, "sub");
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(joinPath(path, "x").c_str(), 0700), 0);
  EXPECT_THROW(atomicWrite(path, "data", 0600, false),
               std::system_error);  // rename over a non-empty directory
  // Only "sub" may remain: the failed write has to remove its own temporary.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(FilesTest, AnUnfinishedFileIsRecognisedAsATemporaryOfItsTarget) {
  const std::string path = joinPath(dir_, "ledger");
  {
    // Until it is committed, the data exists only under the temporary name, so the listing has one
    // entry and it is not "ledger".
    AtomicFile file(path, 0600);
    file.write("part", 4);
    const auto names = testing::namesIn(dir_);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(AtomicFile::isTemporaryOf(names[0], path));
    // The temporary's name is tied to its target: another file in the same directory does not
    // match.
    EXPECT_FALSE(AtomicFile::isTemporaryOf(names[0], joinPath(dir_, "other")));
  }  // destroyed uncommitted: gone
  EXPECT_TRUE(testing::namesIn(dir_).empty());
}

TEST_F(FilesTest, OpenNoFollowRefusesSymbolicLink) {
  const std::string target = joinPath(dir_, "target");
  atomicWrite(target, "x", 0600, false);
  const std::string link = joinPath(dir_, "link");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  // Cleared so that the ELOOP below can only come from this call.
  errno = 0;
  EXPECT_FALSE(openNoFollow(link, O_RDONLY));
  EXPECT_EQ(errno, ELOOP);
}

TEST_F(FilesTest, ReadAllStopsAtLimit) {
  const std::string path = joinPath(dir_, "big");
  atomicWrite(path, std::string(100, 'a'), 0600, false);
  UniqueFd fd = openNoFollow(path, O_RDONLY);
  bool truncated = false;
  // The file has 100 bytes, one more than the limit, which is the smallest case that must report
  // truncation.
  EXPECT_EQ(readAll(fd.get(), 99, truncated).size(), 99u);
  EXPECT_TRUE(truncated);
}

TEST_F(FilesTest, CreateDirectoriesMakesParentsWithMode) {
  const std::string deep = joinPath(dir_, "a/b/c");
  createDirectories(deep, 0700);
  struct stat info {};
  // Looks at the topmost new directory, to show that parents get the mode too and not just the
  // last one.
  ASSERT_EQ(::stat(joinPath(dir_, "a").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  createDirectories(deep, 0700);  // existing is fine
  // A regular file at the path is an error, unlike an existing directory.
  atomicWrite(joinPath(dir_, "file"), "", 0600, false);
  EXPECT_THROW(createDirectories(joinPath(dir_, "file"), 0700), std::system_error);
}

class PrivateFolderTest : public FilesTest {
 protected:
  std::string folder(const char* name, mode_t mode) {
    const std::string path = joinPath(dir_, name);
    EXPECT_EQ(::mkdir(path.c_str(), 0700), 0);
    // mkdir filters its mode through the umask: 0770 would become 0750 under 022. chmod sets the
    // exact bits the cases depend on.
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }
};

TEST_F(PrivateFolderTest, OpensOnlyTheUsersOwnFolderWithItsPermissions) {
  using Others = PrivateFolder::Others;
  // The link's target is itself an acceptable 0700 folder, so the link is the only reason for the
  // refusal.
  const std::string link = joinPath(dir_, "link");
  ASSERT_EQ(::symlink(folder("target", 0700).c_str(), link.c_str()), 0);
  struct Case {
    std::string path;
    Others others;
    bool opens;
  };
  // The rows are built in order, and the third reuses the folder made by the second: 0750 is
  // refused for kNone but accepted for kReadOnly. Mode 0703 lets others write without reading,
  // which is refused as well.
  const Case cases[] = {
      {folder("private", 0700), Others::kNone, true},
      {folder("readable", 0750), Others::kNone, false},
      {joinPath(dir_, "readable"), Others::kReadOnly, true},
      {folder("group-writable", 0770), Others::kReadOnly, false},
      {folder("world-writable", 0703), Others::kReadOnly, false},
      {link, Others::kNone, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    bool opened = false;
    // Only NotPrivateError counts as a refusal; any other exception escapes and fails the test.
    try {
      PrivateFolder::open(c.path, c.others, false);
      opened = true;
    } catch (const NotPrivateError&) {
    }
    EXPECT_EQ(opened, c.opens);
  }
  // A missing folder must be reported as missing, so that callers can tell it from one with the
  // wrong owner or permissions.
  try {
    PrivateFolder::open(joinPath(dir_, "absent"), Others::kNone, false);
    ADD_FAILURE() << "opened a folder that is not there";
  } catch (const NotPrivateError&) {
    ADD_FAILURE() << "an absent folder is not a foreign one";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
  }
  PrivateFolder made = PrivateFolder::open(joinPath(dir_, "new/deep"), Others::kNone, true);
  // The last argument allowed creation, and the missing parent "new" was made on the way.
  EXPECT_EQ(testing::modeOf(made.path()), 0700u);
}

TEST_F(PrivateFolderTest, WritesWholeFilesThatCreateNeverReplaces) {
  using Placement = PrivateFolder::Placement;
  using Written = PrivateFolder::Written;
  PrivateFolder folder = PrivateFolder::open(dir_, PrivateFolder::Others::kNone, false);
  EXPECT_EQ(folder.write("item", "first", 0600, Placement::kCreate), Written::kWritten);
  // A refused create reports kExists instead of throwing, and the old content stays.
  EXPECT_EQ(folder.write("item", "second", 0600, Placement::kCreate), Written::kExists);
  EXPECT_EQ(testing::readFile(joinPath(dir_, "item")), "first");
  EXPECT_EQ(folder.write("item", "third", 0640, Placement::kReplace), Written::kWritten);
  EXPECT_EQ(testing::readFile(joinPath(dir_, "item")), "third");
  // Replacing also applies the new mode; the file was 0600 before.
  EXPECT_EQ(testing::modeOf(joinPath(dir_, "item")), 0640u);
  // Neither the replaced file nor the refused create leaves a temporary behind.
  EXPECT_EQ(testing::namesIn(dir_), std::vector<std::string>({"item"}));
}

TEST_F(PrivateFolderTest, OpensOnlyFilesItCanTrust) {
  PrivateFolder folder = PrivateFolder::open(dir_, PrivateFolder::Others::kNone, false);
  folder.write("mine", "x", 0600, PrivateFolder::Placement::kCreate);
  folder.write("readable", "x", 0640, PrivateFolder::Placement::kCreate);
  // A plain read-only open of a FIFO waits for a writer, so this also shows that openFile does not
  // block.
  ASSERT_EQ(::mkfifo(joinPath(dir_, "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(joinPath(dir_, "mine").c_str(), joinPath(dir_, "link").c_str()), 0);
  EXPECT_TRUE(folder.openFile("mine"));
  for (const char* name : {"readable", "fifo", "link", "absent"}) {
    errno = 0;
    EXPECT_FALSE(folder.openFile(name)) << name;
    // The error tells the cases apart: ENOENT for nothing there, ELOOP for a link, EACCES for a
    // file of the wrong kind or mode.
    EXPECT_EQ(errno, std::string_view(name) == "absent" ? ENOENT
                     : std::string_view(name) == "link" ? ELOOP
                                                         : EACCES)
        << name;
  }
  // Others may read what a calendar folder holds, never write it.
  PrivateFolder shared = PrivateFolder::open(dir_, PrivateFolder::Others::kReadOnly, false);
  EXPECT_TRUE(shared.openFile("readable"));
  // Adds group write to the file that was just accepted at 0640.
  ASSERT_EQ(::chmod(joinPath(dir_, "readable").c_str(), 0660), 0);
  EXPECT_FALSE(shared.openFile("readable"));
}

TEST_F(PrivateFolderTest, SweepsLeftoversOfKilledWritesButNotAWriteInProgress) {
  const std::vector<std::string> leftovers = {
      ".0123456789abcdef.tmp",                   // the older form
      ".item.0123456789abcdef.tmp",              // a write of "item"
      ".ledger.aesgcm.fedcba9876543210.tmp",     // an AtomicFile's
  };
  // Near misses that must survive: no random part, upper-case digits, a trailing character, and no
  // leading dot.
  const std::vector<std::string> others = {
      "item", ".item.tmp", ".0123456789ABCDEF.tmp", ".item.0123456789abcdef.tmp~", "notes.tmp",
  };
  for (const auto& name : leftovers) testing::writeFile(joinPath(dir_, name), "x");
  for (const auto& name : others) testing::writeFile(joinPath(dir_, name), "x");
  ASSERT_EQ(::mkdir(joinPath(dir_, ".fedcba9876543210.tmp").c_str(), 0700), 0);

  PrivateFolder folder = PrivateFolder::open(dir_, PrivateFolder::Others::kNone, false);
  {
    // Another writer between creating and placing its temporary.
    PrivateFolder writer = PrivateFolder::open(dir_, PrivateFolder::Others::kNone, false);
    // flock locks belong to an open file, so two opens of one directory conflict even within a
    // process. While the shared lock is held, the sweep gives up and removes nothing. The writer
    // ends with this block, before the sweeps that must succeed.
    ASSERT_EQ(::flock(writer.fd(), LOCK_SH), 0);
    EXPECT_EQ(folder.sweep(), 0u);
  }
  // With a name, only that target's leftover goes; the sweep without one then takes the other two.
  EXPECT_EQ(folder.sweep("ledger.aesgcm"), 1u);
  EXPECT_EQ(folder.sweep(), 2u);
  std::vector<std::string> expected = others;
  expected.push_back(".fedcba9876543210.tmp");  // a directory, not a leftover
  // namesIn returns sorted names, so the expected list needs the same order.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(testing::namesIn(dir_), expected);

  // A write sweeps first.
  testing::writeFile(joinPath(dir_, ".0123456789abcdef.tmp"), "x");
  // The leftover does not belong to "new", yet this write clears it.
  folder.write("new", "y", 0600, PrivateFolder::Placement::kCreate);
  EXPECT_FALSE(pathExists(joinPath(dir_, ".0123456789abcdef.tmp")));
}

// Joining adds no second slash, a trailing slash does not count as a component, and a bare name
// has "." as its parent.
TEST(Paths, JoinAndParent) {
  EXPECT_EQ(joinPath("/a/", "b"), "/a/b");
  EXPECT_EQ(joinPath("/a", "b"), "/a/b");
  EXPECT_EQ(parentPath("/a/b/"), "/a");
  EXPECT_EQ(parentPath("/a"), "/");
  EXPECT_EQ(parentPath("a"), ".");
}

}  // namespace
}  // namespace qx::support
