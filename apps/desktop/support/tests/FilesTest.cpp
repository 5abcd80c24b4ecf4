#include "support/Files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "support/testing/TempDir.hpp"

namespace qx::support {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  const testing::TempDir temp_{"qx-files"};
  const std::string dir_ = temp_.path();
};

TEST_F(FilesTest, AtomicWriteReplacesWithExactModeAndLeavesNoTemporary) {
  const std::string path = joinPath(dir_, "ledger");
  atomicWrite(path, "one", 0600, true);
  atomicWrite(path, "two", 0600, false);
  UniqueFd fd = openNoFollow(path, O_RDONLY);
  ASSERT_TRUE(fd);
  bool truncated = true;
  EXPECT_EQ(readAll(fd.get(), 100, truncated), "two");
  EXPECT_FALSE(truncated);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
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
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(FilesTest, AnUnfinishedFileIsRecognisedAsATemporaryOfItsTarget) {
  const std::string path = joinPath(dir_, "ledger");
  {
    AtomicFile file(path, 0600);
    file.write("part", 4);
    const auto names = testing::namesIn(dir_);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(AtomicFile::isTemporaryOf(names[0], path));
    EXPECT_FALSE(AtomicFile::isTemporaryOf(names[0], joinPath(dir_, "other")));
  }  // destroyed uncommitted: gone
  EXPECT_TRUE(testing::namesIn(dir_).empty());
}

TEST_F(FilesTest, OpenNoFollowRefusesSymbolicLink) {
  const std::string target = joinPath(dir_, "target");
  atomicWrite(target, "x", 0600, false);
  const std::string link = joinPath(dir_, "link");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  errno = 0;
  EXPECT_FALSE(openNoFollow(link, O_RDONLY));
  EXPECT_EQ(errno, ELOOP);
}

TEST_F(FilesTest, ReadAllStopsAtLimit) {
  const std::string path = joinPath(dir_, "big");
  atomicWrite(path, std::string(100, 'a'), 0600, false);
  UniqueFd fd = openNoFollow(path, O_RDONLY);
  bool truncated = false;
  EXPECT_EQ(readAll(fd.get(), 99, truncated).size(), 99u);
  EXPECT_TRUE(truncated);
}

TEST_F(FilesTest, CreateDirectoriesMakesParentsWithMode) {
  const std::string deep = joinPath(dir_, "a/b/c");
  createDirectories(deep, 0700);
  struct stat info {};
  ASSERT_EQ(::stat(joinPath(dir_, "a").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  createDirectories(deep, 0700);  // existing is fine
  atomicWrite(joinPath(dir_, "file"), "", 0600, false);
  EXPECT_THROW(createDirectories(joinPath(dir_, "file"), 0700), std::system_error);
}

TEST(Paths, JoinAndParent) {
  EXPECT_EQ(joinPath("/a/", "b"), "/a/b");
  EXPECT_EQ(joinPath("/a", "b"), "/a/b");
  EXPECT_EQ(parentPath("/a/b/"), "/a");
  EXPECT_EQ(parentPath("/a"), "/");
  EXPECT_EQ(parentPath("a"), ".");
}

}  // namespace
}  // namespace qx::support
