#pragma once

// A private temporary directory for one test, removed with everything in it
// when it goes away, and the small file helpers the tests share.

#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace qx::support::testing {

class TempDir {
 public:
  // Makes /tmp/<prefix>-XXXXXX, readable only by its owner. Throws
  // std::system_error when it cannot.
  explicit TempDir(std::string_view prefix) : path_("/tmp/" + std::string(prefix) + "-XXXXXX") {
    if (::mkdtemp(path_.data()) == nullptr) {
      const int error = errno;
      throw std::system_error(error, std::generic_category(), "mkdtemp " + path_);
    }
  }

  // Removes the tree; whatever cannot be removed is left behind.
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// The whole file, or "" when it cannot be opened.
inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates or truncates the file and writes `data` to it.
inline void writeFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// The permission bits of `path` itself (a symbolic link is not followed);
// a path that cannot be examined fails the test.
inline mode_t modeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// The names in `directory`, sorted.
inline std::vector<std::string> namesIn(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace qx::support::testing
