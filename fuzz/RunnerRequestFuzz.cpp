// One request line for the model runner: it answers with at most one JSON
// line, and never fails.
// max_len: 262144
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "apple-llm/Output.hpp"
#include "apple-llm/Requests.hpp"
#include "apple-llm/Runner.hpp"
#include "support/Files.hpp"
#include "support/Json.hpp"

// Feeds each input to one runner kept across inputs and checks what reached the pipe: nothing, or
// a single JSON object ended by a newline.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static int pipeEnds[2] = {-1, -1};
  // Both ends are non-blocking, so after a request that gets no answer the read below returns -1
  // at once instead of hanging the run.
  if (pipeEnds[0] < 0 && ::pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) != 0) std::abort();
  static qx::llm::Output out(pipeEnds[1]);
  static qx::llm::Runner runner(out);
  qx::llm::handle(std::string_view(reinterpret_cast<const char*>(data), size), runner, out);

  char answer[4096];
  const ssize_t n = ::read(pipeEnds[0], answer, sizeof answer);
  if (n > 0) {
    const std::string_view line(answer, static_cast<size_t>(n));
    if (line.back() != '\n' || line.find('\n') != line.size() - 1) std::abort();
    if (!qx::support::parseJson(line.substr(0, line.size() - 1)).is_object()) std::abort();
  }
  return 0;
}
