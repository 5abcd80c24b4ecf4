// Runs the built qx-apple-llm through pipes and checks the bytes it writes
// and how it exits.

#include <gtest/gtest.h>

#include <string>

#include "support/Process.hpp"

namespace qx::llm {
namespace {

// Starts the runner, feeds it `input` while reading everything it writes,
// closes its input and waits for it.
support::ProcessResult runRunner(const std::string& input) {
  support::ProcessOptions options;
  options.path = std::string(QX_BIN_DIR) + "/qx-apple-llm";
  options.input = input;
  options.timeLimit = std::chrono::seconds(60);
  return support::runProcess(options);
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

constexpr char kUnreadable[] =
    "{\"code\":\"bad_request\",\"error\":\"Could not read the request.\"}\n";
constexpr char kUnknown[] = "{\"code\":\"bad_request\",\"error\":\"Unknown request.\"}\n";
constexpr char kUnavailable[] =
    "{\"code\":\"unavailable\",\"error\":\"Apple's built-in model is not on this Mac.\"}\n";
constexpr char kAvailability[] =
    "{\"availability\":\"unavailable\",\"ms\":<ms>,\"reason\":\"deviceNotEligible\"}\n";
constexpr char kPrewarm[] = "{\"ms\":<ms>,\"prewarmed\":false}\n";

TEST(LlmProgram, AnswersEachRequestLine) {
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
      {"nesting beyond 512 levels",
       "{\"cmd\":\"chat\",\"messages\":" + std::string(600, '[') + std::string(600, ']') + "}\n",
       kUnreadable},
      {"a NUL byte after a command", std::string("{\"cmd\":\"prewarm\"}") + '\0' + "x\n",
       kUnreadable},
      // Valid JSON whose maxTokens is not a 64-bit integer: a chat like any other.
      {"an integer beyond 64 bits", "{\"cmd\":\"chat\",\"maxTokens\":18446744073709551616}\n",
       kUnavailable},
      {"CR LF line ends", "{\"cmd\":\"CHAT\"}\r\n{\"cmd\":\"stop\"}\r\n", kUnknown},
      {"last line without a line feed", "{\"cmd\":\"prewarm\"}", kPrewarm},
      {"answers in request order",
       "{\"cmd\":\"prewarm\"}\n\n{\"cmd\":\"stop\"}\n[]\n{\"cmd\":\"chat\"}\n"
       "{\"cmd\":\"availability\"}\n{\"cmd\":\"x\"}\n",
       std::string(kPrewarm) + kUnreadable + kUnavailable + kAvailability + kUnknown},
  };
  for (const Case& c : cases) {
    const auto run = runRunner(c.input);
    EXPECT_TRUE(run.exited && run.status == 0) << c.name << ": status " << run.status;
    EXPECT_EQ(withoutTimes(run.out), c.output) << c.name;
    EXPECT_EQ(run.err, "") << c.name;
  }
}

TEST(LlmProgram, InputEndingWhileRequestsArriveExitsZero) {
  // Far more than the pipes hold, so lines are still being written while
  // the runner answers; the last line is cut short. The runner answers every
  // line it got, then exits 0.
  constexpr int kLines = 20000;
  std::string input;
  for (int i = 0; i < kLines; ++i) {
    input += i % 2 ? "{\"cmd\":\"availability\"}\n" : "{\"cmd\":\"chat\",\"messages\":[]}\n";
  }
  input += "{\"cmd\":\"avail";
  const auto run = runRunner(input);
  EXPECT_TRUE(run.exited && run.status == 0) << run.status;
  std::string expected;
  for (int i = 0; i < kLines; ++i) expected += i % 2 ? kAvailability : kUnavailable;
  expected += kUnreadable;
  EXPECT_EQ(withoutTimes(run.out), expected);
}

}  // namespace
}  // namespace qx::llm
