/*
 * Runs real programs through runProcess and checks what comes back: exit status or signal,
 * captured streams and the timeout flag. Small shell scripts play the awkward children, such as
 * one that floods its output or ignores SIGTERM.
 */
#include "support/Process.hpp"

#include <signal.h>

#include <gtest/gtest.h>

namespace qx::support {
namespace {

using namespace std::chrono_literals;

TEST(RunProcess, PassesInputAndCapturesBothStreams) {
  ProcessOptions options;
  options.path = "/bin/sh";
  options.args = {"-c", "cat; echo oops >&2; exit 3"};
  // cat writes while it still reads, so input and output must be served together; otherwise both
  // pipes fill and neither side moves.
  options.input = std::string(200000, 'x') + "end";  // more than one pipe buffer
  const ProcessResult result = runProcess(options);
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.out, *options.input);
  EXPECT_EQ(result.err, "oops\n");
  EXPECT_FALSE(result.timedOut);
}

TEST(RunProcess, DiscardedOutputAndReplacedEnvironment) {
  ProcessOptions options;
  options.path = "/bin/sh";
  options.args = {"-c", "echo hidden; echo \"$ONLY-$HOME\" >&2"};
  options.environment = std::vector<std::string>{"ONLY=set"};
  options.out = ProcessOptions::Output::kDiscard;
  const ProcessResult result = runProcess(options);
  EXPECT_EQ(result.out, "");
  // HOME expands to nothing because the given list replaces the parent's environment instead of
  // adding to it.
  EXPECT_EQ(result.err, "set-\n");
}

TEST(RunProcess, TimeLimitTerminatesAndKillsIfIgnored) {
  ProcessOptions options;
  options.path = "/bin/sh";
  // exec puts sleep in the shell's place, so the signal reaches it directly.
  options.args = {"-c", "exec sleep 30"};
  options.timeLimit = 200ms;
  ProcessResult result = runProcess(options);
  EXPECT_TRUE(result.timedOut);
  EXPECT_FALSE(result.exited);
  EXPECT_EQ(result.signal, SIGTERM);

  // The 200ms limit still applies; SIGTERM is ignored, so only SIGKILL after the grace period ends
  // it.
  options.args = {"-c", "trap '' TERM; while :; do sleep 0.05; done"};
  options.killGrace = 200ms;
  result = runProcess(options);
  EXPECT_TRUE(result.timedOut);
  EXPECT_EQ(result.signal, SIGKILL);
}

TEST(RunProcess, ChildIgnoringInputDoesNotBlock) {
  ProcessOptions options;
  options.path = "/bin/true";
  // One mebibyte cannot fit in a default pipe, and the child exits without reading it.
  options.input = std::string(1 << 20, 'x');
  const ProcessResult result = runProcess(options);
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.status, 0);
}

TEST(RunProcess, LaunchFailureThrows) {
  ProcessOptions options;
  options.path = "/nonexistent/program";
  EXPECT_THROW(runProcess(options), std::system_error);
}

}  // namespace
}  // namespace qx::support
