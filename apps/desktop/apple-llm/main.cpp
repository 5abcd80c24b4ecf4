// qx-apple-llm: the runner for the operating system's built-in language
// model, driven by JSON lines on standard input and answering with JSON lines
// on standard output. Exits 0 when standard input ends.

#include <unistd.h>

#include <thread>

#include "apple-llm/Output.hpp"
#include "apple-llm/Requests.hpp"
#include "apple-llm/Runner.hpp"
#include "support/Queues.hpp"

int main() {
  qx::llm::Output out(STDOUT_FILENO);
  qx::llm::Runner runner(out);
  // Requests are handled on the reader thread; the main thread only serves
  // its loop, which has no work of its own, until the input ends.
  qx::support::MainLoop mainLoop;
  std::thread reader([&] {
    qx::llm::readLoop(STDIN_FILENO, runner, out);
    mainLoop.stop();
  });
  mainLoop.run();
  reader.join();
  return 0;
}
