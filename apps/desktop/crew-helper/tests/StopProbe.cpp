// A stand-in helper for the stop sequence test. It starts a small process
// tree of its own (an engine with two children), lists it in the owned-process
// registry named on its command line, keeps its main thread busy, and then
// has two threads call stop() at the same moment. Its clipboard hand-over
// only reports where it ran. Everything it and its tree
// see is written to standard output, which every process of the tree shares,
// so the reader sees end of input only once all of them have ended.
//
//   engine  ends on SIGTERM
//   first   ignores SIGTERM (it reports it), so only SIGKILL ends it
//   second  ends on SIGTERM

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <string>
#include <thread>

#include "crew-helper/OwnedRegistry.hpp"
#include "crew-helper/Stop.hpp"
#include "support/Files.hpp"
#include "support/Json.hpp"

#include "RegistryLine.hpp"

namespace {

using qx::helper::testing::registryLine;

using qx::helper::ProcessIdentity;

void say(const char* text) {
  const ssize_t ignored = ::write(STDOUT_FILENO, text, std::strlen(text));
  (void)ignored;
}

const char* termText = "";

void reportTerm(int) { say(termText); }
void reportTermAndEnd(int) {
  say(termText);
  ::_exit(0);
}

void onTerm(const char* text, void (*handler)(int)) {
  termText = text;
  struct sigaction action {};
  action.sa_handler = handler;
  ::sigaction(SIGTERM, &action, nullptr);
}

[[noreturn]] void child(const char* text, void (*handler)(int), int ready) {
  onTerm(text, handler);
  if (::write(ready, "r", 1) != 1) ::_exit(2);
  for (;;) ::pause();
}

// Lingers a moment before exiting so that a second exit, were there one,
// would be seen too.
void sayExit(int status) {
  say(status == 0 ? "exit 0\n" : "exit other\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string registry = argv[1];

  int childReady[2];
  int engineReady[2];
  if (::pipe(childReady) != 0 || ::pipe(engineReady) != 0) return 2;
  const pid_t engine = ::fork();
  if (engine == 0) {
    char byte;
    const pid_t first = ::fork();
    if (first == 0) child("first term\n", reportTerm, childReady[1]);
    if (::read(childReady[0], &byte, 1) != 1) ::_exit(2);
    const pid_t second = ::fork();
    if (second == 0) child("second term\n", reportTermAndEnd, childReady[1]);
    if (::read(childReady[0], &byte, 1) != 1) ::_exit(2);
    onTerm("engine term\n", reportTermAndEnd);
    const int32_t pids[2] = {first, second};
    if (::write(engineReady[1], pids, sizeof pids) != sizeof pids) ::_exit(2);
    for (;;) ::pause();
  }
  int32_t pids[2];
  if (::read(engineReady[0], pids, sizeof pids) != sizeof pids) return 2;
  const int32_t first = pids[0];
  const int32_t second = pids[1];

  const auto self = qx::helper::liveProcess(::getpid());
  const auto engineLive = qx::helper::liveProcess(engine);
  const auto firstLive = qx::helper::liveProcess(first);
  const auto secondLive = qx::helper::liveProcess(second);
  if (!self || !engineLive || !firstLive || !secondLive) return 2;
  qx::support::atomicWrite(registry,
                           registryLine(engineLive->identity, self->identity) +
                               registryLine(firstLive->identity, engineLive->identity) +
                               registryLine(secondLive->identity, engineLive->identity),
                           0600, false);

  qx::support::MainLoop mainQueue;
  qx::helper::StopState stop(mainQueue, &sayExit);
  stop.setRegistry(registry);
  stop.setBridge([] { say("bridge stopped\n"); });
  stop.setClipboard([&mainQueue] {
    say(mainQueue.onLoop() ? "clipboard handed over on main\n" : "clipboard handed over\n");
  });

  // Work in progress on the main thread when the stop begins; it outlasts
  // the signals, so the exit must wait for it.
  std::latch busy(1);
  mainQueue.post([&busy] {
    busy.count_down();
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    say("main work done\n");
  });

  std::thread starter([&] {
    busy.wait();
    say("stopping\n");
    std::barrier together(2);
    std::thread a([&] {
      together.arrive_and_wait();
      stop.stop();
    });
    std::thread b([&] {
      together.arrive_and_wait();
      stop.stop();
    });
    a.join();  // never returns: the process exits from stop()
    b.join();
  });
  mainQueue.run();
  starter.join();
  say("main returned\n");
  return 3;
}
