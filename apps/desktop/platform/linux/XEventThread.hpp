#pragma once

#include <X11/Xlib.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/linux/Xlib.hpp"
#include "support/Files.hpp"

namespace qx::platform::x11 {

// A thread with an X connection of its own that keeps serving the
// connection's events (so that other clients waiting on this one get their
// answers while the program's main thread is busy or asleep), and runs tasks
// other threads hand it. The connection is touched only on that thread.
//
// A subclass opens the thread with begin() in its constructor and must call
// end() in its destructor, before its own members go.
class XEventThread {
 public:
  virtual ~XEventThread();
  XEventThread(const XEventThread&) = delete;
  XEventThread& operator=(const XEventThread&) = delete;

  // False once the server has gone or the thread could not start.
  bool alive() const;

  // Runs `task` on the thread once every event the server had sent this
  // connection before the call has been handled; waits for it. False (and
  // `task` not run) when the thread has ended.
  bool run(const std::function<void()>& task);

 protected:
  XEventThread() = default;

  // Connects and starts the thread; setUp() runs on it first. False when
  // there is no display or setUp() failed.
  bool begin();
  void end();

  // On the thread: prepares the connection (windows, event masks).
  virtual bool setUp() = 0;
  // On the thread: one event that no waitFor() took.
  virtual void handle(XEvent& event) = 0;

  // On the thread, from a task: handles events until `until` accepts one
  // (answered) or `seconds` pass (nothing).
  std::optional<XEvent> waitFor(const std::function<bool(const XEvent&)>& until, double seconds);

  xlib::Connection& x() { return *x_; }

 private:
  void loop();
  void serveQueued();

  std::unique_ptr<xlib::Connection> x_;
  support::UniqueFd wake_;
  std::thread thread_;
  struct Task {
    const std::function<void()>* work;
    bool done = false;
    bool ran = false;
  };
  mutable std::mutex mutex_;
  std::condition_variable done_;
  std::deque<Task*> tasks_;
  bool stopping_ = false;
  bool running_ = false;
};

}  // namespace qx::platform::x11
