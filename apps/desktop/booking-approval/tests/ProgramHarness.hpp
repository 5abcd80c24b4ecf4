#pragma once

// Runs the built ZelBookingApproval with a private home and data folder,
// optionally with its clock stopped at a chosen second (libfaketime) and
// optionally at a pseudo-terminal the test answers as the owner would.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "support/Files.hpp"
#include "support/Process.hpp"
#include "support/Spawn.hpp"
#include "support/testing/TempDir.hpp"

namespace zel::approval::testing {

inline const std::string kApprovalProgram = QX_APPROVAL_PROGRAM;

// What the owner saw at the terminal, with the program's result.
struct TerminalRun {
  qx::support::ProcessResult result;
  std::string screen;  // carriage returns removed
};

// One thing the owner does at the terminal once `shown` has appeared on it
// (after what the previous step waited for).
struct TerminalStep {
  enum class Act { kType, kSignal, kClose, kCall };
  std::string shown;
  Act act = Act::kType;
  std::string typed;          // kType: these bytes, as they are
  int signal = 0;             // kSignal: sent to the program
  std::function<void()> call;  // kCall: something the owner does elsewhere
};

inline TerminalStep typeAfter(std::string shown, std::string typed) {
  return {std::move(shown), TerminalStep::Act::kType, std::move(typed), 0, nullptr};
}
inline TerminalStep signalAfter(std::string shown, int signal) {
  return {std::move(shown), TerminalStep::Act::kSignal, "", signal, nullptr};
}
inline TerminalStep closeAfter(std::string shown) {
  return {std::move(shown), TerminalStep::Act::kClose, "", 0, nullptr};
}
inline TerminalStep callAfter(std::string shown, std::function<void()> call) {
  return {std::move(shown), TerminalStep::Act::kCall, "", 0, std::move(call)};
}

// `env` with `assignment` ("NAME=value") in place of any value NAME had.
inline void setVariable(std::vector<std::string>& env, const std::string& assignment) {
  const std::string name = assignment.substr(0, assignment.find('=') + 1);
  env.erase(std::remove_if(env.begin(), env.end(),
                           [&](const std::string& entry) { return entry.rfind(name, 0) == 0; }),
            env.end());
  env.push_back(assignment);
}

// The prompt the terminal alerts end with.
inline const std::string kPrompt = "]: ";

class ProgramHarness : public ::testing::Test {
 protected:
  void SetUp() override {
    // The in-process side of a test shares the program's stores.
    ::setenv("XDG_DATA_HOME", data_.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("XDG_DATA_HOME"); }

  // The program's environment; `frozenAt` (milliseconds, whole seconds)
  // stops its clock there.
  std::vector<std::string> environment(std::optional<int64_t> frozenAt = std::nullopt) const {
    // Never the machine's own TPM: tests that want one start swtpm.
    std::vector<std::string> env = {"HOME=" + temp_.path(), "XDG_DATA_HOME=" + data_,
                                    "PATH=/usr/bin:/bin", "QX_TPM_TCTI=none"};
    // A preloaded library ahead of the sanitizer runtime is expected here.
    const char* asan = std::getenv("ASAN_OPTIONS");
    env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
                  "verify_asan_link_order=0");
    if (const char* ubsan = std::getenv("UBSAN_OPTIONS"))
      env.push_back(std::string("UBSAN_OPTIONS=") + ubsan);
    if (frozenAt) {
      const std::string library = QX_FAKETIME_LIBRARY;
      EXPECT_FALSE(library.empty()) << "libfaketime is missing: run scripts/setup.sh";
      env.push_back("LD_PRELOAD=" + library);
      env.push_back("FAKETIME_FMT=%s");
      env.push_back("FAKETIME=" + std::to_string(*frozenAt / 1000));
      env.push_back("FAKETIME_DONT_FAKE_MONOTONIC=1");
    }
    return env;
  }

  // Runs the program without a controlling terminal; `input` nullopt leaves
  // standard input at /dev/null.
  qx::support::ProcessResult run(std::vector<std::string> args, std::optional<std::string> input,
                                 std::optional<int64_t> frozenAt = std::nullopt) const {
    qx::support::ProcessOptions options;
    options.path = kApprovalProgram;
    options.args = std::move(args);
    options.environment = environment(frozenAt);
    options.input = std::move(input);
    options.timeLimit = std::chrono::seconds(60);
    options.newSession = true;
    return qx::support::runProcess(options);
  }

  // Runs the program with a new pseudo-terminal as its controlling terminal
  // and pipes on standard input, output and error. When the terminal shows a
  // prompt ("…]: "), types `typed` and a line end, once.
  TerminalRun runAtTerminal(std::vector<std::string> args, const std::string& input,
                            const std::optional<std::string>& typed) const {
    std::vector<TerminalStep> steps;
    if (typed) steps.push_back(typeAfter(kPrompt, *typed + "\n"));
    return runAtTerminal(std::move(args), input, steps, {}, false);
  }

  // The same, with the owner's steps in order (each one expected to come,
  // unless `everyStep` is false); `extra` is added to the program's
  // environment.
  TerminalRun runAtTerminal(std::vector<std::string> args, const std::string& input,
                            const std::vector<TerminalStep>& steps,
                            const std::vector<std::string>& extra = {},
                            bool everyStep = true) const {
    namespace spawn = qx::support::spawn;
    using qx::support::UniqueFd;
    int masterFd = -1, slaveFd = -1;
    EXPECT_EQ(::openpty(&masterFd, &slaveFd, nullptr, nullptr, nullptr), 0);
    UniqueFd master(masterFd), slave(slaveFd);
    spawn::Pipe in = spawn::Pipe::make(), out = spawn::Pipe::make(), err = spawn::Pipe::make();
    args.insert(args.begin(), kApprovalProgram);
    std::vector<std::string> env = environment();
    for (const auto& assignment : extra) setVariable(env, assignment);
    std::vector<char*> argv = spawn::pointers(args), envp = spawn::pointers(env);

    const pid_t pid = ::fork();
    if (pid == 0) {
      // Only async-signal-safe calls between fork and exec.
      ::setsid();
      ::ioctl(slave.get(), TIOCSCTTY, 0);
      ::dup2(in.read.get(), STDIN_FILENO);
      ::dup2(out.write.get(), STDOUT_FILENO);
      ::dup2(err.write.get(), STDERR_FILENO);
      ::close(master.get());
      ::close(slave.get());
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    // The slave stays open here until the end (or the owner closes the
    // terminal): a terminal that nobody holds open would hang up on the
    // program between its alerts.
    in.read.reset();
    out.write.reset();
    err.write.reset();
    qx::support::writeAll(in.write.get(), input);
    in.write.reset();

    TerminalRun run;
    size_t step = 0;
    size_t seen = 0;  // what earlier steps waited for lies before this
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // One more round after the program's output ends takes what it left on
    // the terminal.
    for (bool last = false; !last && std::chrono::steady_clock::now() < deadline;) {
      last = !out.read && !err.read;
      pollfd fds[3] = {
          {master.get(), POLLIN, 0}, {out.read.get(), POLLIN, 0}, {err.read.get(), POLLIN, 0}};
      if (::poll(fds, 3, last ? 0 : 100) < 0) continue;
      char buffer[4096];
      if (master && fds[0].revents != 0) {
        const ssize_t n = ::read(master.get(), buffer, sizeof buffer);
        for (ssize_t i = 0; i < n; ++i) {
          if (buffer[i] != '\r') run.screen.push_back(buffer[i]);
        }
      }
      if (step < steps.size()) {
        const size_t at = run.screen.find(steps[step].shown, seen);
        if (at != std::string::npos) {
          seen = at + steps[step].shown.size();
          const TerminalStep& now = steps[step++];
          switch (now.act) {
            case TerminalStep::Act::kType:
              qx::support::writeAll(master.get(), now.typed);
              break;
            case TerminalStep::Act::kSignal:
              ::kill(pid, now.signal);
              break;
            case TerminalStep::Act::kClose:
              master.reset();
              slave.reset();
              break;
            case TerminalStep::Act::kCall:
              now.call();
              break;
          }
        }
      }
      for (int i = 1; i < 3; ++i) {
        UniqueFd& fd = i == 1 ? out.read : err.read;
        std::string& sink = i == 1 ? run.result.out : run.result.err;
        if (fds[i].revents == 0) continue;
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n > 0) {
          sink.append(buffer, static_cast<size_t>(n));
        } else {
          fd.reset();
        }
      }
    }
    if (out.read || err.read) {
      ::kill(pid, SIGKILL);
      run.result.timedOut = true;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.result.exited = WIFEXITED(status);
    run.result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    if (everyStep) {
      EXPECT_EQ(step, steps.size()) << "the terminal never showed \""
                                  << (step < steps.size() ? steps[step].shown : "") << "\"\n"
                                  << run.screen;
    }
    return run;
  }

  const qx::support::testing::TempDir temp_{"qx-approval-home"};
  const std::string data_ = temp_.file("data");
};

inline void expectAnswer(const qx::support::ProcessResult& result, int status,
                         const std::string& answer) {
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.status, status);
  EXPECT_EQ(result.out, answer);
  EXPECT_EQ(result.err, "");
}

}  // namespace zel::approval::testing
