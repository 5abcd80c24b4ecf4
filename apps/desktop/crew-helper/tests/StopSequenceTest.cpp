// The stop sequence seen from outside: a stand-in helper (the stop probe)
// builds a real process tree, registers it and stops from two threads at
// once. This test starts only the probe; the probe starts the rest.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "support/testing/TempDir.hpp"

extern char** environ;

namespace qx::helper {
namespace {

using Clock = std::chrono::steady_clock;

struct Line {
  std::string text;
  Clock::time_point at;
};

struct ProbeRun {
  std::vector<Line> lines;
  Clock::time_point end;  // when the last holder of the output closed it
  int status = -1;
};

ProbeRun runProbe(const std::string& registry) {
  ProbeRun run;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);  // its own group
  posix_spawnattr_setpgroup(&attributes, 0);
  std::string program = QX_STOP_PROBE;
  std::string argument = registry;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t probe = -1;
  const int spawned = ::posix_spawn(&probe, program.c_str(), &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return run;
  }

  const auto deadline = Clock::now() + std::chrono::seconds(20);
  std::string pending;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd ready{out[0], POLLIN, 0};
    if (left <= 0 || ::poll(&ready, 1, static_cast<int>(left)) <= 0) {
      ADD_FAILURE() << "the probe's tree did not end in time";
      ::kill(-probe, SIGKILL);  // the group this test started
      break;
    }
    char buffer[512];
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    for (size_t lf; (lf = pending.find('\n')) != std::string::npos;) {
      run.lines.push_back({pending.substr(0, lf), Clock::now()});
      pending.erase(0, lf + 1);
    }
  }
  run.end = Clock::now();
  ::close(out[0]);
  ::waitpid(probe, &run.status, 0);
  return run;
}

size_t countOf(const ProbeRun& run, const std::string& text) {
  return std::count_if(run.lines.begin(), run.lines.end(),
                       [&](const Line& line) { return line.text == text; });
}

size_t indexOf(const ProbeRun& run, const std::string& text) {
  for (size_t i = 0; i < run.lines.size(); ++i) {
    if (run.lines[i].text == text) return i;
  }
  return run.lines.size();
}

TEST(StopSequence, TwoStopsEndTheRegisteredTreeAndExitOnce) {
  // The registry's directory is gone again before the checks.
  const ProbeRun run = [] {
    const qx::support::testing::TempDir dir("qx-stop");
    return runProbe(dir.file("owned.jsonl"));
  }();

  std::string transcript;
  for (const Line& line : run.lines) transcript += line.text + "\n";
  SCOPED_TRACE(transcript);

  ASSERT_TRUE(WIFEXITED(run.status));
  EXPECT_EQ(WEXITSTATUS(run.status), 0);
  // One stop ran: one bridge stop, one SIGTERM each, one exit.
  EXPECT_EQ(countOf(run, "bridge stopped"), 1u);
  EXPECT_EQ(countOf(run, "engine term"), 1u);
  EXPECT_EQ(countOf(run, "first term"), 1u);
  EXPECT_EQ(countOf(run, "second term"), 1u);
  EXPECT_EQ(countOf(run, "exit 0"), 1u);
  EXPECT_EQ(countOf(run, "main returned"), 0u);
  // The exit waited for the main thread's work in progress.
  EXPECT_LT(indexOf(run, "bridge stopped"), indexOf(run, "first term"));
  EXPECT_LT(indexOf(run, "main work done"), indexOf(run, "exit 0"));
  // The clipboard was handed over once, on the main thread, after its work
  // in progress and before the exit.
  EXPECT_EQ(countOf(run, "clipboard handed over on main"), 1u);
  EXPECT_EQ(countOf(run, "clipboard handed over"), 0u);
  EXPECT_LT(indexOf(run, "main work done"), indexOf(run, "clipboard handed over on main"));
  EXPECT_LT(indexOf(run, "clipboard handed over on main"), indexOf(run, "exit 0"));
  EXPECT_EQ(indexOf(run, "exit 0"), run.lines.size() - 1);

  // "first" ignores SIGTERM; its end (the output closing) came from the
  // SIGKILL sent after the pause.
  const size_t term = indexOf(run, "first term");
  ASSERT_LT(term, run.lines.size());
  EXPECT_GE(run.end - run.lines[term].at, std::chrono::milliseconds(350));
}

}  // namespace
}  // namespace qx::helper
