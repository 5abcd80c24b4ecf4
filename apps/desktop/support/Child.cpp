/*
 * Starts a program with its standard input and output on pipes and exchanges lines with it. Bytes
 * read from the child collect in buffer_, and receive cuts one line at a time from it, polling the
 * pipe only when no whole line is waiting. The pid stays owned until wait or the destructor reaps
 * it.
 */
#include "support/Child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/Spawn.hpp"

extern char** environ;

namespace qx::support {

using namespace spawn;

Child::Child(const std::string& path, const std::vector<std::string>& args,
             const std::optional<std::vector<std::string>>& environment) {
  Pipe in = Pipe::make();
  Pipe out = Pipe::make();
  SpawnActions actions;
  actions.dup(in.read.get(), STDIN_FILENO);
  actions.dup(out.write.get(), STDOUT_FILENO);
  const SpawnAttributes attributes;

  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  auto argvPointers = pointers(argv);
  std::vector<std::string> env = environment.value_or(std::vector<std::string>{});
  auto envPointers = pointers(env);
  // posix_spawn returns its error code instead of setting errno.
  const int error = ::posix_spawn(&pid_, path.c_str(), actions.get(), attributes.get(),
                                  argvPointers.data(), environment ? envPointers.data() : environ);
  if (error != 0) throw systemError("launch " + path, error);
  // Only the parent's ends are kept. The child's ends close with the local pipes; an output write
  // end left open here would keep receive from seeing end of output.
  input_ = std::move(in.write);
  output_ = std::move(out.read);
}

Child::~Child() {
  input_.reset();
  output_.reset();
  if (!reaped_ && pid_ > 0) {
    // Zero means the child is still running. Any other result skips the kill, since a reaped pid
    // may already belong to another process.
    if (::waitpid(pid_, &status_, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status_, 0);
    }
  }
}

void Child::sendRaw(const std::string& bytes) {
  // A child that stopped reading must not kill the caller with SIGPIPE.
  const PipeSignalGuard pipeSignalGuard;
  writeAll(input_.get(), bytes);
}

void Child::send(const std::string& line) { sendRaw(line + "\n"); }

std::optional<std::string> Child::receive(std::chrono::milliseconds timeout) {
  // One deadline covers the whole call, so partial lines and interrupted polls don't extend it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const size_t newline = buffer_.find('\n');
    if (newline != std::string::npos) {
      std::string line = buffer_.substr(0, newline);
      // The rest stays for the next call: from "a\nb" this returns "a" and keeps "b".
      buffer_.erase(0, newline + 1);
      return line;
    }
    if (!output_) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd fd{output_.get(), POLLIN, 0};
    const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char chunk[65536];
    const ssize_t n = ::read(output_.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The next pass finds no newline and no output, and returns nothing.
      output_.reset();
      continue;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

void Child::closeInput() { input_.reset(); }

int Child::wait() {
  if (!reaped_) {
    while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    // Later calls return the stored status, and the destructor leaves the pid alone.
    reaped_ = true;
  }
  return status_;
}

}  // namespace qx::support
