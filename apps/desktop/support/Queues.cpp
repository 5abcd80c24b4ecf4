#include "support/Queues.hpp"

namespace qx::support {

SerialQueue::SerialQueue() : worker_([this] { runWorker(); }) {}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  wake_.notify_one();
  worker_.join();
}

void SerialQueue::async(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    work_.push_back(std::move(work));
  }
  wake_.notify_one();
}

void SerialQueue::runWorker() {
  for (;;) {
    std::function<void()> next;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return (closing_ && !busy_) || (!work_.empty() && !busy_); });
      if (work_.empty()) return;  // closing and nothing left
      next = std::move(work_.front());
      work_.pop_front();
      busy_ = true;
    }
    next();
    std::lock_guard lock(mutex_);
    busy_ = false;
  }
}

bool SerialQueue::enterIdle() {
  std::lock_guard lock(mutex_);
  if (busy_ || !work_.empty()) return false;
  busy_ = true;
  inlineCaller_ = std::this_thread::get_id();
  return true;
}

void SerialQueue::leave() {
  bool queued;
  {
    std::lock_guard lock(mutex_);
    busy_ = false;
    inlineCaller_ = std::thread::id();
    queued = !work_.empty() || closing_;
  }
  // Only work queued meanwhile (or a closing queue) needs the worker woken:
  // waking it for nothing would cost the hand-off this path saves.
  if (queued) wake_.notify_one();
}

MainLoop::~MainLoop() { stop(); }

bool MainLoop::post(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    work_.push_back(std::move(work));
  }
  wake_.notify_one();
  return true;
}

void MainLoop::run() {
  {
    std::lock_guard lock(mutex_);
    runner_ = std::this_thread::get_id();
  }
  for (;;) {
    std::function<void()> next;
    {
      std::unique_lock lock(mutex_);
      // Work a syncInPlace caller runs in the loop's place comes first.
      wake_.wait(lock, [this] { return stopped_ || (!work_.empty() && !borrowed_); });
      if (stopped_) break;
      next = std::move(work_.front());
      work_.pop_front();
      running_ = true;
    }
    next();
    std::lock_guard lock(mutex_);
    running_ = false;
  }
  std::lock_guard lock(mutex_);
  running_ = false;
  runner_ = {};
}

bool MainLoop::enterIdle() {
  std::lock_guard lock(mutex_);
  if (stopped_) throw LoopStopped();
  if (running_ || borrowed_ || !work_.empty()) return false;
  borrowed_ = true;
  borrower_ = std::this_thread::get_id();
  return true;
}

void MainLoop::leave() {
  bool queued;
  {
    std::lock_guard lock(mutex_);
    borrowed_ = false;
    borrower_ = {};
    queued = !work_.empty();
  }
  // Only work queued meanwhile needs the loop woken.
  if (queued) wake_.notify_all();
}

void MainLoop::stop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    dropped.swap(work_);
  }
  wake_.notify_all();
  // Destroyed outside the lock: dropping a sync item wakes its waiter.
  dropped.clear();
}

bool MainLoop::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

void MainLoop::drain() {
  try {
    sync([] {});
  } catch (const LoopStopped&) {
    // Nothing more will run; there is nothing left to wait for.
  }
}

bool MainLoop::onLoop() const {
  std::lock_guard lock(mutex_);
  const std::thread::id self = std::this_thread::get_id();
  return runner_ == self || (borrowed_ && borrower_ == self);
}

}  // namespace qx::support
