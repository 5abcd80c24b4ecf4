#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

#include "support/Json.hpp"

namespace qx::llm {

// The runner's standard output: one compact JSON object per line. Thread
// safe: each line (object and line feed) is written whole under one lock, so
// lines from different threads never interleave.
class Output {
 public:
  // Writes to `fd`, which the caller keeps open for the Output's lifetime.
  explicit Output(int fd) : fd_(fd) {}
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Writes `object` and a line feed. A reader that went away is not an
  // error of the runner's: a failed write is dropped.
  void emit(const support::Json& object);

 private:
  std::mutex outLock_;
  const int fd_;
};

// An error answer: exactly the keys "error" (for people) and "code" (for programs).
support::Json errorObject(std::string_view sentence, std::string_view code);

// Whole milliseconds elapsed since `since` on the monotonic clock
// (elapsed nanoseconds divided by 1,000,000, rounded down).
int64_t millis(std::chrono::steady_clock::time_point since);

}  // namespace qx::llm
