/*
 * Gives tests a fixture whose home directory is a temporary directory, so the bridge's files can
 * be planted before a run and inspected after it. Relative paths given to the file helpers resolve
 * inside that directory, and both ways of launching the program pass it on as HOME. One way waits
 * for the result, which the two free functions then compare exactly; the other hands back a live
 * child to talk to.
 */
#pragma once

// Runs the built ZelIMessageBridge with a private home directory, without a
// controlling terminal, and checks bytes and exit statuses.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "chat-fixture/ChatFixture.hpp"
#include "support/Child.hpp"
#include "support/Process.hpp"
#include "support/testing/TempDir.hpp"

namespace zel::bridge::testing {

inline const std::string kBridgeProgram = std::string(QX_BIN_DIR) + "/ZelIMessageBridge";

class ProgramHarness : public ::testing::Test {
 protected:
  std::vector<std::string> environment(std::vector<std::string> extra = {}) const {
    // HOME goes in after the caller's extras, so a test does not have to supply it.
    extra.push_back("HOME=" + home_);
    return extra;
  }

  qx::support::ProcessResult run(std::vector<std::string> args, std::vector<std::string> env = {},
                                 std::string input = "") {
    qx::support::ProcessOptions options;
    options.path = kBridgeProgram;
    options.args = std::move(args);
    options.environment = environment(std::move(env));
    options.input = std::move(input);
    // A bridge that hangs must not hang the test run with it.
    options.timeLimit = std::chrono::seconds(60);
    options.newSession = true;
    return qx::support::runProcess(options);
  }

  // A long-running bridge spoken to over pipes.
  std::unique_ptr<qx::support::Child> start(std::vector<std::string> args,
                                            std::vector<std::string> env = {}) {
    return std::make_unique<qx::support::Child>(kBridgeProgram, args, environment(std::move(env)));
  }

  std::string path(const std::string& relative) const { return temp_.file(relative); }
  bool exists(const std::string& relative) const {
    // lstat looks at the entry itself, so a dangling symbolic link still counts as existing.
    struct stat info {};
    return ::lstat(path(relative).c_str(), &info) == 0;
  }
  void write(const std::string& relative, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path(relative)).parent_path());
    qx::support::testing::writeFile(path(relative), content);
  }
  std::string read(const std::string& relative) const {
    return qx::support::testing::readFile(path(relative));
  }

  // A synthetic database standing where the real Messages database lives.
  void installMessagesDatabase() {
    const std::string fixture = fixture::ChatFixture::createDefault(path("fixture-source"));
    // copy_file neither creates parent directories nor overwrites: a second call in one test would
    // throw.
    std::filesystem::create_directories(path("Library/Messages"));
    std::filesystem::copy_file(fixture, path("Library/Messages/chat.db"));
  }

  const qx::support::testing::TempDir temp_{"qx-bridge-home"};
  // Initialised from temp_, so it must stay declared after it.
  const std::string home_ = temp_.path();
};

inline void expectFailure(const qx::support::ProcessResult& result, std::string_view message) {
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.status, 1);
  // Pass the message without its newline; exactly one is added here.
  EXPECT_EQ(result.err, std::string(message) + "\n");
  EXPECT_EQ(result.out, "");
}

inline void expectLine(const qx::support::ProcessResult& result, std::string_view line) {
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, std::string(line) + "\n");
  EXPECT_EQ(result.err, "");
}

}  // namespace zel::bridge::testing
