/*
 * Checks, on real processes, reading a process's identity and signalling by it. qx_team_process
 * returns 1 and fills the outputs that are not null, or returns 0 and leaves them alone.
 * qx_team_signal acts only if the start time it is given is that of the live process, so an
 * identity has to be read before it can be used.
 */
#include <pwd.h>
#include <sys/syscall.h>
#include <time.h>

#include <gtest/gtest.h>

#include <atomic>
#include <climits>

#include "ChildProcesses.hpp"

// Defined in a file compiled as C, hence the linkage. It returns 2 when both of its calls succeed
// and 0 when neither does.
extern "C" int qx_test_c_boundary(int32_t pid);

namespace qx::helper::testing {
namespace {

uint64_t wallSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<uint64_t>(now.tv_sec);
}

TEST(ProcessIdentity, LiveChildHasStableStartTimeAndThisParent) {
  const uint64_t before = wallSeconds();
  const pid_t child = startSleeper();
  ASSERT_GT(child, 0);
  const uint64_t after = wallSeconds();

  uint64_t seconds = 0, micros = 0;
  int32_t parent = 0;
  ASSERT_EQ(qx_team_process(child, &seconds, &micros, &parent), 1);
  EXPECT_EQ(parent, ::getpid());
  // Boot time is kept in whole seconds, so allow one second either side.
  EXPECT_GE(seconds + 1, before);
  EXPECT_LE(seconds, after + 1);
  EXPECT_LT(micros, 1000000u);

  // The same process must read the same every time, or nothing could match.
  for (int i = 0; i < 20; ++i) {
    uint64_t s = 0, u = 0;
    ASSERT_EQ(qx_team_process(child, &s, &u, nullptr), 1);
    EXPECT_EQ(s, seconds);
    EXPECT_EQ(u, micros);
  }
  EXPECT_EQ(qx_test_c_boundary(child), 2);
  ::kill(child, SIGKILL);
  reap(child);
}

TEST(ProcessIdentity, PidsOneAndBelowAreRefusedWithOutputsUntouched) {
  // To kill, 0 and -1 mean a whole group or every reachable process, so such pids must never get
  // that far.
  for (const int32_t pid : {1, 0, -1, INT32_MIN}) {
    // Values no refused call would write, so any touched output shows.
    uint64_t seconds = 11, micros = 22;
    int32_t parent = 33;
    EXPECT_EQ(qx_team_process(pid, &seconds, &micros, &parent), 0) << pid;
    EXPECT_EQ(seconds, 11u);
    EXPECT_EQ(micros, 22u);
    EXPECT_EQ(parent, 33);
    EXPECT_EQ(qx_team_signal(pid, 0, 0, 0), 0) << pid;
  }
}

TEST(ProcessIdentity, ExitedButUnreapedChildReadsAsGone) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  // Without this wait the child might still be running and would rightly read as live.
  waitUntilZombie(child);
  uint64_t seconds = 5;
  EXPECT_EQ(qx_team_process(child, &seconds, nullptr, nullptr), 0);
  EXPECT_EQ(seconds, 5u);
  EXPECT_EQ(qx_test_c_boundary(child), 0);
  EXPECT_TRUE(WIFEXITED(reap(child)));
}

TEST(ProcessIdentity, ThreadOfAProcessIsNotAProcess) {
  std::atomic<pid_t> tid{0};
  std::atomic<bool> done{false};
  // The thread stays alive until done is set, so the refusal cannot come from its having ended.
  std::thread thread([&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (tid == 0) std::this_thread::yield();
  EXPECT_EQ(qx_team_process(tid, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(qx_team_process(::getpid(), nullptr, nullptr, nullptr), 1);
  done = true;
  thread.join();
}

TEST(ProcessIdentity, AnotherUsersProcessIsRefusedAndNotSignalled) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
  const passwd* nobody = ::getpwnam("nobody");
  const uid_t other = nobody != nullptr ? nobody->pw_uid : 65534;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setresuid(other, other, other) != 0) ::_exit(1);
    // Sent only after the change of user, so the parent does not look while the child still runs
    // as root.
    if (::write(ready[1], "x", 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);

  EXPECT_EQ(qx_team_process(child, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(qx_team_signal(child, 0, 0, SIGTERM), 0);
  int status = 0;
  // With WNOHANG, 0 means that the child exists and has not ended.
  EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0);  // still running
  ::kill(child, SIGKILL);
  reap(child);
}

TEST(ProcessIdentity, SignalNeedsTheExactIdentity) {
  const pid_t child = startSleeper();
  ASSERT_GT(child, 0);
  uint64_t seconds = 0, micros = 0;
  ASSERT_EQ(qx_team_process(child, &seconds, &micros, nullptr), 1);

  struct Case {
    uint64_t seconds;
    uint64_t micros;
  };
  // Each is off in one part only, apart from the zeros. If micros is 0, subtracting 1 wraps to a
  // huge number, which does not match either.
  const Case wrong[] = {{seconds, micros + 1},
                        {seconds, micros - 1},
                        {seconds + 1, micros},
                        {seconds - 1, micros},
                        {0, 0}};
  for (const Case& c : wrong) {
    EXPECT_EQ(qx_team_signal(child, c.seconds, c.micros, SIGTERM), 0);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0);  // nothing reached it

  EXPECT_EQ(qx_team_signal(child, seconds, micros, SIGTERM), 1);
  status = reap(child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);

  // The identity died with the process; whatever holds the pid now is not it.
  EXPECT_EQ(qx_team_signal(child, seconds, micros, SIGTERM), 0);
}

}  // namespace
}  // namespace qx::helper::testing
