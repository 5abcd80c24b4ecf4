#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qx::support {

// One child process run to completion with pipes and an optional time limit.
struct ProcessOptions {
  enum class Output { kCapture, kDiscard, kInherit };

  std::string path;               // executable, run as given (no PATH search)
  std::vector<std::string> args;  // arguments after argv[0] (argv[0] is `path`)
  std::optional<std::vector<std::string>> environment;  // "NAME=value"; nullopt inherits
  std::optional<std::string> input;  // written to a pipe on standard input, then closed;
                                     // nullopt connects standard input to /dev/null
  Output out = Output::kCapture;
  Output err = Output::kCapture;
  // Counted from the moment the whole input has been written and closed
  // (from launch while it is being written, so a child that never reads
  // cannot hold the caller).
  std::optional<std::chrono::milliseconds> timeLimit;
  // After the time limit: SIGTERM, then SIGKILL if still alive after this.
  std::chrono::milliseconds killGrace{1000};
  // Starts the child in a session of its own, without a controlling terminal.
  bool newSession = false;
};

struct ProcessResult {
  bool exited = false;  // ended by exit(); `status` holds its status
  int status = -1;
  int signal = 0;         // ended by this signal (when not exited)
  bool timedOut = false;  // the time limit ran out and the child was terminated
  std::string out;        // captured standard output
  std::string err;        // captured standard error
};

// Runs the process and reaps it. Throws std::system_error when it cannot be
// launched (the errno of the failed step). Writing the input stops quietly
// when the child closes its standard input. Safe to call from any thread.
ProcessResult runProcess(const ProcessOptions& options);

}  // namespace qx::support
