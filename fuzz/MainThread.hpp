#pragma once

// The helper's main queue for a fuzz target, served by a thread of its own
// as the program's main thread serves it.

#include <thread>

#include "support/Queues.hpp"

namespace qx::fuzz {

struct MainThread {
  MainThread() : thread([this] { loop.run(); }) {}
  ~MainThread() {
    loop.stop();
    thread.join();
  }
  support::MainLoop loop;
  std::thread thread;
};

}  // namespace qx::fuzz
