#pragma once

// Processes the tests start themselves, and only ever signal themselves.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "crew-helper/OwnedRegistry.hpp"
#include "crew-helper/native/Native.h"

namespace qx::helper::testing {

// A child that waits, doing nothing, until a signal ends it.
inline pid_t startSleeper() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (;;) ::pause();
  }
  return pid;
}

// Waits until `pid` (our child) has exited, without reaping it: it stays a
// zombie until reaped.
inline void waitUntilZombie(pid_t pid) {
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
}

inline int reap(pid_t pid) {
  int status = 0;
  pid_t done;
  do {
    done = ::waitpid(pid, &status, 0);
  } while (done < 0 && errno == EINTR);
  return done == pid ? status : -1;
}

// Polls until `pid` no longer reads as a live process of ours (dead or a
// zombie), for at most five seconds.
inline bool becomesGone(int32_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    if (qx_team_process(pid, nullptr, nullptr, nullptr) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// An "engine" child of this process with `count` children of its own, all
// started here. The engine ends when told to (its children then lose their
// parent) or when signalled.
class ProcessTree {
 public:
  explicit ProcessTree(int count) {
    int pids[2];
    int control[2];
    if (::pipe(pids) != 0 || ::pipe(control) != 0) return;
    engine_ = ::fork();
    if (engine_ == 0) {
      ::close(pids[0]);
      ::close(control[1]);
      for (int i = 0; i < count; ++i) {
        const pid_t child = ::fork();
        if (child == 0) {
          for (;;) ::pause();
        }
        const int32_t value = child;
        if (::write(pids[1], &value, sizeof value) != sizeof value) ::_exit(2);
      }
      ::close(pids[1]);
      char byte;
      while (::read(control[0], &byte, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    ::close(pids[1]);
    ::close(control[0]);
    control_ = control[1];
    for (int i = 0; i < count; ++i) {
      int32_t value = 0;
      if (::read(pids[0], &value, sizeof value) != sizeof value) break;
      children_.push_back(value);
    }
    ::close(pids[0]);
    if (const auto live = liveProcess(engine_)) engineLive_ = *live;
    for (const int32_t child : children_) {
      if (const auto live = liveProcess(child)) childrenLive_.push_back(*live);
    }
  }

  ~ProcessTree() {
    for (const LiveProcess& child : childrenLive_) {
      qx_team_signal(child.identity.pid, child.identity.startSec, child.identity.startUsec,
                     SIGKILL);
    }
    if (!engineGone_) {
      ::kill(engine_, SIGKILL);
      reap(engine_);
    }
    if (control_ >= 0) ::close(control_);
  }

  bool complete(int count) const {
    return engine_ > 0 && engineLive_.identity.pid == engine_ &&
           static_cast<int>(childrenLive_.size()) == count;
  }

  // Ends the engine normally and reaps it; its children are re-parented.
  void endEngine() {
    ::close(control_);
    control_ = -1;
    reap(engine_);
    engineGone_ = true;
  }

  const LiveProcess& engine() const { return engineLive_; }
  const LiveProcess& child(size_t i) const { return childrenLive_.at(i); }
  pid_t enginePid() const { return engine_; }
  void markEngineReaped() { engineGone_ = true; }

 private:
  pid_t engine_ = -1;
  int control_ = -1;
  bool engineGone_ = false;
  std::vector<int32_t> children_;
  LiveProcess engineLive_;
  std::vector<LiveProcess> childrenLive_;
};

}  // namespace qx::helper::testing
