#pragma once

// A private scratch directory for a fuzz target's files, made once per run
// on a memory file system when there is one, so that the syncs of the code
// under test cost little, and removed at exit.

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace qx::fuzz {

inline const std::string& scratchDirectory() {
  static const std::string path = [] {
    std::string pattern = std::filesystem::is_directory("/dev/shm") ? "/dev/shm/qx-fuzz-XXXXXX"
                                                                    : "/tmp/qx-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    static const std::string kept = pattern;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(kept, ignored);
    });
    return pattern;
  }();
  return path;
}

}  // namespace qx::fuzz
