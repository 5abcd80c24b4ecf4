/*
 * Starts a child with posix_spawn and drives it from a single poll loop that feeds its input,
 * collects its output and watches for its exit, so no pipe can stall another. Descriptor routing
 * is settled before the launch, and the parent's copies of the child's pipe ends are closed right
 * after it. Each round then moves data, tries to reap the child and applies the deadline. The loop
 * normally ends once the child is reaped and its output pipes have reached end of file, and the
 * wait status is then decoded into the result.
 */
#include "support/Process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/Files.hpp"
#include "support/Spawn.hpp"

extern char** environ;

namespace qx::support {

using namespace spawn;

namespace {

using Clock = std::chrono::steady_clock;

// Gives a poll timeout: -1 (wait forever) without a deadline, 0 once it has passed. Fractions are
// cut off, so 0.4 ms left already counts as expired. The cap keeps the value within int; a longer
// wait just wakes early and is computed again.
int remainingMs(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
}

// The fields that don't apply keep their defaults: exit(3) gives status 3 and signal 0, death by
// SIGTERM leaves status at -1.
void record(ProcessResult& result, int status) {
  if (WIFEXITED(status)) {
    result.exited = true;
    result.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
}

}  // namespace

ProcessResult runProcess(const ProcessOptions& options) {
  const PipeSignalGuard pipeSignalGuard;
  SpawnAttributes attributes;
  if (options.newSession) attributes.addFlags(POSIX_SPAWN_SETSID);
  SpawnActions actions;
  Pipe in, out, err;
  if (options.input) {
    in = Pipe::make();
    actions.dup(in.read.get(), STDIN_FILENO);
  } else {
    actions.openNull(STDIN_FILENO, O_RDONLY);
  }
  auto route = [&](ProcessOptions::Output mode, Pipe& pipe, int target) {
    if (mode == ProcessOptions::Output::kCapture) {
      pipe = Pipe::make();
      actions.dup(pipe.write.get(), target);
    } else if (mode == ProcessOptions::Output::kDiscard) {
      actions.openNull(target, O_WRONLY);
    }
  };
  route(options.out, out, STDOUT_FILENO);
  route(options.err, err, STDERR_FILENO);

  std::vector<std::string> argv{options.path};
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  std::vector<char*> argvPointers = pointers(argv);
  std::vector<std::string> environment = options.environment.value_or(std::vector<std::string>{});
  std::vector<char*> environmentPointers = pointers(environment);

  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno. An environment that is given
  // but empty is passed as such; only nullopt inherits.
  const int error = ::posix_spawn(&pid, options.path.c_str(), actions.get(), attributes.get(),
                                  argvPointers.data(),
                                  options.environment ? environmentPointers.data() : environ);
  if (error != 0) throw systemError("launch " + options.path, error);
  const auto launched = Clock::now();

  // The child holds its own copies now.
  in.read.reset();
  // While the parent held a write end, reading would never reach end of file.
  out.write.reset();
  err.write.reset();
  // A blocking write larger than the room in the pipe would stop the loop from reading output, and
  // both processes could wait on each other.
  if (in.write) ::fcntl(in.write.get(), F_SETFL, O_NONBLOCK);

  ProcessResult result;
  std::optional<Clock::time_point> deadline;
  if (options.timeLimit) deadline = launched + *options.timeLimit;
  const std::string& input = options.input ? *options.input : std::string();
  size_t written = 0;
  if (in.write && input.empty()) in.write.reset();

  // Becomes readable when the child exits, which wakes the poll even if no pipe changes.
  const UniqueFd pidFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  bool reaped = false;
  int status = 0;
  bool terminated = false;
  std::optional<Clock::time_point> killAt;

  for (;;) {
    pollfd fds[4];
    int count = 0;
    auto add = [&](const UniqueFd& fd, short events) {
      if (fd) fds[count++] = pollfd{fd.get(), events, 0};
    };
    add(in.write, POLLOUT);
    add(out.read, POLLIN);
    add(err.read, POLLIN);
    // Taken before the pidfd is added, so it counts pipes alone.
    const bool pipesOpen = count > 0;
    if (!reaped && pidFd) add(pidFd, POLLIN);
    if (!pipesOpen && reaped) break;

    int timeout = remainingMs(killAt ? killAt : deadline);
    if (!reaped && !pidFd)
      timeout = timeout < 0 ? 10 : std::min(timeout, 10);  // no pidfd: poll waitpid
    const int ready = ::poll(fds, static_cast<nfds_t>(count), timeout);
    if (ready < 0 && errno != EINTR) throw systemError("poll");

    for (int i = 0; i < count && ready > 0; ++i) {
      if (fds[i].revents == 0) continue;
      if (in.write && fds[i].fd == in.write.get()) {
        const ssize_t n = ::write(in.write.get(), input.data() + written, input.size() - written);
        if (n > 0) written += static_cast<size_t>(n);
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size() ||
            (fds[i].revents & (POLLERR | POLLHUP))) {
          in.write.reset();  // done, or the child stopped reading
          // The time limit counts from the moment the input is complete.
          if (options.timeLimit && !terminated) deadline = Clock::now() + *options.timeLimit;
        }
      } else if ((out.read && fds[i].fd == out.read.get()) ||
                 (err.read && fds[i].fd == err.read.get())) {
        UniqueFd& fd = fds[i].fd == out.read.get() ? out.read : err.read;
        std::string& sink = fds[i].fd == out.read.get() ? result.out : result.err;
        char buffer[65536];
        // One read per round: poll reports the descriptor again while data remains.
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n > 0) {
          sink.append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
          fd.reset();
        }
      }
    }

    if (!reaped) {
      const pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) reaped = true;
    }
    if (reaped) {
      // A grandchild may keep the pipes open; once our child is gone and the
      // limit has passed, stop waiting for them.
      if (deadline && remainingMs(deadline) == 0) break;
      // Keeps draining the pipes, and never reaches the kill calls below with a pid that the
      // system may have reused.
      continue;
    }
    if (!terminated && deadline && remainingMs(deadline) == 0) {
      ::kill(pid, SIGTERM);
      terminated = true;
      result.timedOut = true;
      // From here killAt sets the poll timeout in place of the expired deadline, which would give
      // 0 and spin.
      killAt = Clock::now() + options.killGrace;
    } else if (killAt && remainingMs(killAt) == 0) {
      ::kill(pid, SIGKILL);
      killAt.reset();
      deadline.reset();
    }
  }
  record(result, status);
  return result;
}

}  // namespace qx::support
