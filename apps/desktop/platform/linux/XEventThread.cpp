/*
 * Runs an event loop on a thread that holds an X connection and lends that thread to callers.
 * begin() connects, starts the thread and waits for setUp(); loop() then alternates between X
 * events and the tasks run() queues, with an eventfd to break its poll(). mutex_ guards the queue
 * and the running_ and stopping_ flags. end() stops the loop and joins the thread before the
 * connection closes.
 */
#include "platform/linux/XEventThread.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>

namespace qx::platform::x11 {

XEventThread::~XEventThread() = default;

bool XEventThread::begin() {
  x_ = xlib::Connection::open();
  if (!x_) return false;
  wake_ = support::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_) return false;
  std::promise<bool> ready;
  auto started = ready.get_future();
  thread_ = std::thread([this, &ready] {
    const bool ok = setUp() && x_->alive();
    {
      std::lock_guard lock(mutex_);
      running_ = ok;
    }
    ready.set_value(ok);
    if (ok) loop();
  });
  const bool ok = started.get();
  // When setUp() fails the thread never enters loop(), so end() has just to join it and close the
  // connection.
  if (!ok) end();
  return ok;
}

void XEventThread::end() {
  {
    std::lock_guard lock(mutex_);
    // Set before the eventfd is written, so the thread finds the flag when it wakes.
    stopping_ = true;
  }
  if (wake_) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_.get(), &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  x_.reset();
}

bool XEventThread::alive() const {
  std::lock_guard lock(mutex_);
  return running_ && x_ && x_->alive();
}

bool XEventThread::run(const std::function<void()>& task) {
  Task job{&task};
  std::unique_lock lock(mutex_);
  if (!running_ || stopping_) return false;
  // The queue holds a pointer into this stack frame, valid because the wait below lasts until the
  // thread is done with it. A task must not call run() itself: it would wait for its own thread.
  tasks_.push_back(&job);
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_.get(), &one, sizeof one);
  // The thread either runs the job or, ending, drops it.
  done_.wait(lock, [&] { return job.done; });
  return job.ran;
}

std::optional<XEvent> XEventThread::waitFor(const std::function<bool(const XEvent&)>& until,
                                            double seconds) {
  ::Display* display = x_->display();
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(std::max(seconds, 0.0));
  for (;;) {
    // Drained before the deadline is checked, so even with zero seconds the events already here
    // are looked at.
    while (x_->alive() && XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (until(event)) return event;
      handle(event);
    }
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero() || !x_->alive()) return std::nullopt;
    pollfd connection{ConnectionNumber(display), POLLIN, 0};
    // Rounded up to 1 ms: with 0.4 ms left the cast gives 0, and poll() would return at once and
    // spin.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
    ::poll(&connection, 1, static_cast<int>(std::max<int64_t>(ms, 1)));
  }
}

void XEventThread::serveQueued() {
  ::Display* display = x_->display();
  while (x_->alive() && XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    handle(event);
  }
}

void XEventThread::loop() {
  ::Display* display = x_->display();
  for (;;) {
    serveQueued();
    Task* job = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (stopping_ || !x_->alive()) break;
      if (!tasks_.empty()) job = tasks_.front();
    }
    if (job) {
      // Everything the server sent before the task was asked for arrives
      // behind this round trip.
      XSync(display, False);
      serveQueued();
      (*job->work)();
      XFlush(display);
      std::lock_guard lock(mutex_);
      tasks_.pop_front();
      job->done = job->ran = true;
      done_.notify_all();
      continue;
    }
    XFlush(display);
    // Flushing reads whatever the server has sent into Xlib's queue, where
    // poll() cannot see it: those events would wait for the next one.
    if (XQLength(display) > 0) continue;
    pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (fds[1].revents & POLLIN) {
      uint64_t count = 0;
      [[maybe_unused]] const ssize_t n = ::read(wake_.get(), &count, sizeof count);
    }
  }
  // Under one lock with the dropping of the jobs: run() checks running_ under the same mutex, so
  // no job can be queued after this and wait forever.
  std::lock_guard lock(mutex_);
  running_ = false;
  for (Task* job : tasks_) job->done = true;
  tasks_.clear();
  done_.notify_all();
}

}  // namespace qx::platform::x11
