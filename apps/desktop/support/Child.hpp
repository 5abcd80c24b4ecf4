#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/Files.hpp"

namespace qx::support {

// A long-running child process spoken to in lines over its standard input
// and output; its standard error is inherited. Not thread-safe: one thread
// talks to it.
class Child {
 public:
  // Starts `path` with `args` (after argv[0]) and, when given, exactly
  // `environment` ("NAME=value"). Throws std::system_error when it cannot.
  Child(const std::string& path, const std::vector<std::string>& args,
        const std::optional<std::vector<std::string>>& environment = std::nullopt);
  // Closes the pipes, then kills and reaps the child if it is still running.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Writes `line` and a line feed. Throws std::system_error when the child
  // no longer reads.
  void send(const std::string& line);
  // Writes raw bytes.
  void sendRaw(const std::string& bytes);
  // The next line without its line feed; nothing at end of output or when
  // `timeout` passes first.
  std::optional<std::string> receive(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Ends the child's input.
  void closeInput();
  // Stops reading the child's output: its next write fails.
  void closeOutput() { output_.reset(); }
  // Waits for the child to end and returns its wait status (as waitpid).
  int wait();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  UniqueFd input_;
  UniqueFd output_;
  std::string buffer_;
  bool reaped_ = false;
  int status_ = 0;
};

}  // namespace qx::support
