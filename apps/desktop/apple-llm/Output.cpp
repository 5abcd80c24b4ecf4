/*
 * Writes JSON objects as lines to a file descriptor, and builds the error answers and elapsed
 * times that go into them.
 */
#include "apple-llm/Output.hpp"

#include <string>
#include <system_error>

#include "apple-llm/Protocol.hpp"
#include "support/Files.hpp"

namespace qx::llm {

void Output::emit(const support::Json& object) {
  std::string line = support::writeJson(object);
  line.push_back('\n');
  // Taken only once the line is built, so threads wait for the write but not for the serialising.
  const std::lock_guard<std::mutex> hold(outLock_);
  try {
    support::writeAll(fd_, line);
  } catch (const std::system_error&) {
    // Nobody is left to tell; the runner carries on until its input ends.
  }
}

support::Json errorObject(std::string_view sentence, std::string_view code) {
  return support::Json{{protocol::kError, sentence}, {protocol::kCode, code}};
}

int64_t millis(std::chrono::steady_clock::time_point since) {
  const auto elapsed = std::chrono::steady_clock::now() - since;
  // For example, 2,999,999 ns gives 2.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 1'000'000;
}

}  // namespace qx::llm
