// Runs the built qx-apple-llm through pipes and checks the bytes it writes
// and how it exits.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "support/Files.hpp"

extern char** environ;

namespace qx::llm {
namespace {

struct Finished {
  std::string output;
  int status = -1;  // raw wait status
};

// Starts the runner, feeds it `input` (in `pieces` writes) from a thread
// while reading everything it writes, closes its input and waits for it.
Finished runRunner(const std::string& input, size_t pieces = 1) {
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  support::UniqueFd inRead(in[0]), inWrite(in[1]), outRead(out[0]), outWrite(out[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inRead.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, outWrite.get(), STDOUT_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  const std::string program = std::string(QX_BIN_DIR) + "/qx-apple-llm";
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) throw std::runtime_error("cannot start " + program);
  inRead.reset();
  outWrite.reset();

  // The runner may stop reading early; its closed pipe must not kill us.
  ::signal(SIGPIPE, SIG_IGN);
  std::thread feeder([&] {
    const size_t piece = input.size() / pieces + 1;
    try {
      for (size_t at = 0; at < input.size(); at += piece) {
        support::writeAll(inWrite.get(), std::string_view(input).substr(at, piece));
      }
    } catch (const std::system_error&) {
    }
    inWrite.reset();
  });
  Finished run;
  bool truncated = false;
  run.output = support::readAll(outRead.get(), size_t{1} << 28, truncated);
  feeder.join();
  ::waitpid(pid, &run.status, 0);
  return run;
}

// The output with every "ms" value replaced by <ms>; a value that is not a
// whole number stays as it is and fails the comparison.
std::string withoutTimes(const std::string& output) {
  static constexpr std::string_view kKey = "\"ms\":";
  std::string out;
  size_t last = 0;
  for (size_t at; (at = output.find(kKey, last)) != std::string::npos;) {
    const size_t digits = at + kKey.size();
    size_t end = digits;
    while (end < output.size() && output[end] >= '0' && output[end] <= '9') ++end;
    const bool whole =
        end > digits && end < output.size() && (output[end] == ',' || output[end] == '}');
    out.append(output, last, digits - last);
    if (whole) {
      out += "<ms>";
      last = end;
    } else {
      last = digits;
    }
  }
  out.append(output, last);
  return out;
}

bool exitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

constexpr char kUnreadable[] =
    "{\"code\":\"bad_request\",\"error\":\"Could not read the request.\"}\n";
constexpr char kUnknown[] = "{\"code\":\"bad_request\",\"error\":\"Unknown request.\"}\n";
constexpr char kUnavailable[] =
    "{\"code\":\"unavailable\",\"error\":\"Apple's built-in model is not on this Mac.\"}\n";
constexpr char kAvailability[] =
    "{\"availability\":\"unavailable\",\"ms\":<ms>,\"reason\":\"deviceNotEligible\"}\n";
constexpr char kPrewarm[] = "{\"ms\":<ms>,\"prewarmed\":false}\n";

TEST(Program, AnswersEachRequestLine) {
  struct Case {
    const char* name;
    std::string input;
    std::string output;
  };
  const Case cases[] = {
      {"no input", "", ""},
      {"empty lines", "\n\n\r\n", ""},
      {"spaces only", "   \n", kUnreadable},
      {"not JSON", "hello\n", kUnreadable},
      {"an array", "[1,2]\n", kUnreadable},
      {"a string", "\"chat\"\n", kUnreadable},
      {"no cmd", "{}\n", kUnreadable},
      {"numeric cmd", "{\"cmd\": 5}\n", kUnreadable},
      {"null cmd", "{\"cmd\": null}\n", kUnreadable},
      {"trailing data", "{\"cmd\":\"chat\"} {}\n", kUnreadable},
      {"commands are case-sensitive", "{\"cmd\":\"CHAT\"}\n", kUnknown},
      {"unknown command", "{\"cmd\":\"generate\"}\n", kUnknown},
      {"stop writes nothing", "{\"cmd\":\"stop\"}\n", ""},
      {"availability", "{\"cmd\":\"availability\"}\n", kAvailability},
      {"prewarm", "{\"cmd\":\"prewarm\"}\n", kPrewarm},
      {"chat with messages",
       "{\"cmd\":\"chat\",\"messages\":[{\"role\":\"user\",\"content\":\"hi\"}],"
       "\"maxTokens\":64,\"temperature\":0.2}\n",
       kUnavailable},
      {"chat without messages", "{\"cmd\":\"chat\"}\n", kUnavailable},
      {"chat with odd fields",
       "{\"cmd\":\"chat\",\"messages\":[1,{\"role\":5}],\"maxTokens\":\"many\","
       "\"temperature\":[]}\n",
       kUnavailable},
      {"messages not a list", "{\"cmd\":\"chat\",\"messages\":{\"role\":\"user\"}}\n",
       kUnavailable},
      {"invalid UTF-8 in a string",
       "{\"cmd\":\"chat\",\"messages\":[{\"role\":\"user\",\"content\":\"\xff\xfe\"}]}\n",
       kUnavailable},
      {"CR LF line ends", "{\"cmd\":\"CHAT\"}\r\n{\"cmd\":\"stop\"}\r\n", kUnknown},
      {"last line without a line feed", "{\"cmd\":\"prewarm\"}", kPrewarm},
      {"answers in request order",
       "{\"cmd\":\"prewarm\"}\n\n{\"cmd\":\"stop\"}\n[]\n{\"cmd\":\"chat\"}\n"
       "{\"cmd\":\"availability\"}\n{\"cmd\":\"x\"}\n",
       std::string(kPrewarm) + kUnreadable + kUnavailable + kAvailability + kUnknown},
  };
  for (const Case& c : cases) {
    const Finished run = runRunner(c.input);
    EXPECT_TRUE(exitedWith(run.status, 0)) << c.name << ": status " << run.status;
    EXPECT_EQ(withoutTimes(run.output), c.output) << c.name;
  }
}

TEST(Program, InputEndingWhileRequestsArriveExitsZero) {
  // Far more than the pipes hold, written in many pieces, the last line cut
  // short: the runner answers every line it got, then exits 0.
  constexpr int kLines = 20000;
  std::string input;
  for (int i = 0; i < kLines; ++i) {
    input += i % 2 ? "{\"cmd\":\"availability\"}\n" : "{\"cmd\":\"chat\",\"messages\":[]}\n";
  }
  input += "{\"cmd\":\"avail";
  const Finished run = runRunner(input, 997);
  EXPECT_TRUE(exitedWith(run.status, 0)) << run.status;
  std::string expected;
  for (int i = 0; i < kLines; ++i) expected += i % 2 ? kAvailability : kUnavailable;
  expected += kUnreadable;
  EXPECT_EQ(withoutTimes(run.output), expected);
}

}  // namespace
}  // namespace qx::llm
