#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>

// Two small work queues: SerialQueue owns one worker thread; MainLoop runs
// on a thread the caller lends it (normally the program's main thread).
namespace qx::support {

// Raised by MainLoop::sync when the loop stopped before the work could run.
class LoopStopped : public std::runtime_error {
 public:
  LoopStopped() : std::runtime_error("main loop stopped") {}
};

// Runs submitted work one item at a time, in the order it was submitted:
// asynchronous work on one worker thread of its own; synchronous work on the
// caller's thread when the queue is idle (nothing running, nothing waiting),
// otherwise on the worker after everything submitted before it. Either way
// no two items ever run at the same time, as with a serial dispatch queue,
// and an idle synchronous call costs no thread hand-off.
//
// Thread safety: async and sync may be called from any thread at the same
// time. sync called from inside work running on this queue (on the worker,
// or inside a synchronous item on its caller's thread) would wait for
// itself; it throws std::logic_error instead.
//
// Work must not throw out of async: nobody is there to catch it, so the
// process ends through std::terminate, as with a throwing thread. Exceptions
// thrown inside sync reach the caller of sync.
//
// Destruction runs every item already submitted, then joins the worker. Work
// submitted while the destructor runs (by queued work, for example) still
// runs; submitting from other threads after the destructor has started is a
// caller error.
class SerialQueue {
 public:
  SerialQueue();
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  // Queues `work` and returns at once.
  void async(std::function<void()> work);

  // Runs `work` after everything submitted before it, waits for it, and
  // returns its value or rethrows its exception.
  template <typename Work>
  auto sync(Work&& work) -> std::invoke_result_t<Work&> {
    using Result = std::invoke_result_t<Work&>;
    if (onQueue()) throw std::logic_error("SerialQueue::sync called from its own queue");
    if (enterIdle()) {
      // Leaves the queue to the worker again, also when `work` throws.
      struct Leave {
        SerialQueue& queue;
        ~Leave() { queue.leave(); }
      } leave{*this};
      return work();
    }
    std::packaged_task<Result()> task(std::forward<Work>(work));
    std::future<Result> done = task.get_future();
    async([&task] { task(); });
    return done.get();
  }

  // True inside work running on this queue: on the worker, or in a
  // synchronous item on its caller's thread.
  bool onQueue() const {
    const std::thread::id self = std::this_thread::get_id();
    return self == worker_.get_id() || self == inlineCaller_.load();
  }

 private:
  void runWorker();
  // Takes the queue for the calling thread when it is idle.
  bool enterIdle();
  void leave();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> work_;
  bool closing_ = false;
  bool busy_ = false;  // an item runs, on the worker or on a caller's thread
  std::atomic<std::thread::id> inlineCaller_{};
  std::thread worker_;
};

// A queue of work served by whichever thread calls run(): the program's main
// thread, which must stay free for work other threads hand to it.
//
// Ordering: posted work runs one item at a time in posting order. Work given
// to syncInPlace runs one at a time with it too, in the loop's place.
//
// Thread safety: post, sync, syncInPlace, drain and stop may be called from
// any thread. sync, syncInPlace and drain from the thread inside run() (or
// from inside work syncInPlace runs) would wait for themselves; they throw
// std::logic_error instead. run() may be active on one thread at a
// time.
//
// Stopping: stop() lets the item in progress finish and makes run() return;
// nothing more runs. Work still queued, and work posted afterwards, is
// dropped (post returns false), and every thread waiting in sync or drain is
// released: drain returns, sync throws LoopStopped. A stopped loop stays
// stopped. Work must not throw out of post; exceptions inside sync reach its
// caller.
class MainLoop {
 public:
  MainLoop() = default;
  ~MainLoop();
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  // Queues `work`; false (and `work` is dropped) when the loop has stopped.
  bool post(std::function<void()> work);

  // Runs posted work on the calling thread until stop(). Returns at once when
  // the loop has already stopped.
  void run();

  // Ends run() after the item in progress; see the class comment.
  void stop();

  bool stopped() const;

  // Blocks until everything posted before this call has run (or the loop has
  // stopped). Used to let work in progress on the loop's thread finish.
  void drain();

  // Runs `work` on the loop's thread after everything posted before it and
  // returns its value or rethrows its exception. Throws LoopStopped when the
  // loop stops first.
  template <typename Work>
  auto sync(Work&& work) -> std::invoke_result_t<Work&> {
    using Result = std::invoke_result_t<Work&>;
    if (onLoop()) throw std::logic_error("MainLoop::sync called from inside run()");
    // Owned by the queued item alone, so that dropping it (loop stopped)
    // destroys the task, breaks the promise and wakes the waiter instead of
    // leaving it blocked.
    auto task = std::make_shared<std::packaged_task<Result()>>(std::forward<Work>(work));
    std::future<Result> done = task->get_future();
    if (!post([task = std::move(task)] { (*task)(); })) throw LoopStopped();
    try {
      return done.get();
    } catch (const std::future_error&) {
      throw LoopStopped();
    }
  }

  // Like sync, except that when the loop is idle (nothing running, nothing
  // queued) `work` runs on the calling thread, in the loop's place: the loop
  // starts nothing else until it is done, so it is still one at a time and
  // in order with the loop's work, without the two thread hand-offs. For
  // work that needs exactly that, not a particular thread. Throws
  // LoopStopped when the loop has stopped.
  template <typename Work>
  auto syncInPlace(Work&& work) -> std::invoke_result_t<Work&> {
    if (onLoop()) throw std::logic_error("MainLoop::syncInPlace called from inside the loop");
    if (!enterIdle()) return sync(std::forward<Work>(work));
    // Gives the loop back, also when `work` throws.
    struct Leave {
      MainLoop& loop;
      ~Leave() { loop.leave(); }
    } leave{*this};
    return work();
  }

  // True on the thread currently inside run(), and inside work that
  // syncInPlace runs on its caller's thread.
  bool onLoop() const;

 private:
  // Takes the loop for the calling thread when it is idle; throws
  // LoopStopped when it has stopped.
  bool enterIdle();
  void leave();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> work_;
  bool stopped_ = false;
  bool running_ = false;   // the loop's thread runs an item
  bool borrowed_ = false;  // a syncInPlace caller runs its work
  std::thread::id runner_;
  std::thread::id borrower_;
};

}  // namespace qx::support
