/*
 * Checks the ordering, waiting and shutdown rules of SerialQueue, which owns its worker thread,
 * and of MainLoop, which works on whichever thread calls run(). Items go in through async or post,
 * while sync waits and brings back a result or an exception. Latches hold an item in progress so
 * that the busy cases do not depend on timing. Plain variables are shared with items on purpose:
 * they are read only after a join, sync or drain has ordered the accesses.
 */
#include "support/Queues.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qx::support {
namespace {

using namespace std::chrono_literals;

TEST(SerialQueue, RunsWorkInSubmissionOrderOnOneOtherThread) {
  std::vector<int> seen;
  std::thread::id worker;
  bool oneThread = true;
  {
    SerialQueue queue;
    for (int i = 0; i < 100; ++i) {
      // i is captured by value because the item may run after the loop has moved on.
      queue.async([&, i] {
        if (i == 0) worker = std::this_thread::get_id();
        oneThread = oneThread && std::this_thread::get_id() == worker;
        seen.push_back(i);
      });
    }
  }  // the destructor runs what is queued before joining
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
  EXPECT_TRUE(oneThread);
  EXPECT_NE(worker, std::this_thread::get_id());
}

TEST(SerialQueue, SyncWaitsForEarlierWorkAndReturnsOrRethrows) {
  SerialQueue queue;
  std::atomic<bool> earlierDone{false};
  queue.async([&] {
    std::this_thread::sleep_for(20ms);
    earlierDone = true;
  });
  // The earlier item sleeps 20ms, so a sync that overtook it would return -1.
  EXPECT_EQ(queue.sync([&] { return earlierDone.load() ? 7 : -1; }), 7);
  EXPECT_THROW(queue.sync([]() -> int { throw std::runtime_error("inside"); }), std::runtime_error);
  // The exception went to the caller alone; the queue goes on working.
  EXPECT_EQ(queue.sync([] { return std::string("still serving"); }), "still serving");
}

TEST(SerialQueue, SyncFromItsOwnQueueIsRefusedInsteadOfDeadlocking) {
  SerialQueue queue;
  // The outer item waits for the inner, which cannot start until the outer ends. The queue is idle
  // here, so the outer item may run on this thread; the refusal must hold there too, not just on
  // the worker.
  const bool refused = queue.sync([&] {
    try {
      queue.sync([] {});
      return false;
    } catch (const std::logic_error&) {
      return true;
    }
  });
  EXPECT_TRUE(refused);
}

TEST(SerialQueue, SyncFromManyThreadsRunsEachItemOnce) {
  SerialQueue queue;
  int counter = 0;  // touched only on the queue
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) queue.sync([&] { ++counter; });
    });
  }
  for (auto& caller : callers) caller.join();
  // 8 threads times 200 items make 1600. The counter is a plain int, so items running at once
  // could lose increments and leave it short.
  EXPECT_EQ(queue.sync([&] { return counter; }), 1600);
}

TEST(SerialQueue, IdleSyncRunsOnTheCallerBusySyncWaitsItsTurn) {
  SerialQueue queue;
  EXPECT_EQ(queue.sync([] { return std::this_thread::get_id(); }), std::this_thread::get_id());

  // Queued work first: the synchronous item runs after it, on the worker.
  std::latch blocked(1);
  std::atomic<bool> release{false};
  std::vector<int> order;
  queue.async([&] {
    blocked.count_down();
    while (!release) std::this_thread::sleep_for(1ms);
    order.push_back(1);
  });
  // Waits until the worker is inside the first item; without this the queue might still look idle
  // and sync could run here.
  blocked.wait();
  // The release comes from another thread because this one is blocked in sync until the first item
  // ends.
  std::thread releaser([&] {
    std::this_thread::sleep_for(20ms);
    release = true;
  });
  const auto where = queue.sync([&] {
    order.push_back(2);
    return std::this_thread::get_id();
  });
  releaser.join();
  EXPECT_NE(where, std::this_thread::get_id());
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(SerialQueue, ItemsNeverOverlapWhereverTheyRun) {
  SerialQueue queue;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  int counter = 0;  // touched only on the queue
  auto item = [&] {
    // fetch_add returns the count before the addition, so anything but 0 means another item is
    // still inside.
    if (inside.fetch_add(1) != 0) overlapped = true;
    ++counter;
    inside.fetch_sub(1);
  };
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        if ((i + t) % 3 == 0) {
          queue.async(item);
        } else {
          queue.sync(item);
        }
      }
    });
  }
  for (auto& caller : callers) caller.join();
  // Joining the callers only proves their async items were queued. This sync runs behind those
  // items, so the count is the full 4 times 500.
  EXPECT_EQ(queue.sync([&] { return counter; }), 2000);
  EXPECT_FALSE(overlapped);
}

// Holds a loop and the thread that runs it. Tests call startLoop() themselves, so work can also be
// posted before the loop runs.
class MainLoopTest : public ::testing::Test {
 protected:
  void startLoop() {
    runner_ = std::thread([this] { loop_.run(); });
  }
  // stop() comes first because run() would not return otherwise and join would hang. A test may
  // have stopped the loop or joined the thread already, hence the joinable() check. Destroying a
  // thread that is still joinable would end the program.
  void TearDown() override {
    loop_.stop();
    if (runner_.joinable()) runner_.join();
  }
  MainLoop loop_;
  std::thread runner_;
};

TEST_F(MainLoopTest, RunsPostedWorkInOrderOnTheRunningThread) {
  std::vector<int> seen;
  std::thread::id where;
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(loop_.post([&, i] {
      seen.push_back(i);
      where = std::this_thread::get_id();
    }));
  }
  startLoop();
  // Besides waiting, drain makes the items' writes visible here, so seen and where can be read
  // without a lock.
  loop_.drain();
  ASSERT_EQ(seen.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(seen[i], i);
  EXPECT_EQ(where, runner_.get_id());
  EXPECT_EQ(loop_.sync([this] { return loop_.onLoop(); }), true);
  EXPECT_FALSE(loop_.onLoop());
}

TEST_F(MainLoopTest, DrainWaitsForWorkInProgress) {
  startLoop();
  std::latch started(1);
  std::atomic<bool> finished{false};
  loop_.post([&] {
    started.count_down();
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  // Once the latch opens, the item has left the waiting state and is running. drain must therefore
  // wait for it to finish, not merely for an empty queue.
  started.wait();
  loop_.drain();
  EXPECT_TRUE(finished);
}

TEST_F(MainLoopTest, SyncRethrowsAndRefusesTheLoopThread) {
  startLoop();
  EXPECT_THROW(loop_.sync([]() -> int { throw std::invalid_argument("bad"); }),
               std::invalid_argument);
  const bool refused = loop_.sync([this] {
    try {
      // Draining from an item would wait for that same item to finish, so it must throw.
      loop_.drain();
      return false;
    } catch (const std::logic_error&) {
      return true;
    }
  });
  EXPECT_TRUE(refused);
}

TEST_F(MainLoopTest, SyncInPlaceRunsOnTheCallerOnlyWhileTheLoopIsIdle) {
  startLoop();
  const std::thread::id me = std::this_thread::get_id();
  // Idle: here, in the loop's place; what is posted meanwhile waits for it.
  std::vector<std::string> order;
  std::thread::id where;
  const bool inside = loop_.syncInPlace([&] {
    where = std::this_thread::get_id();
    loop_.post([&] { order.push_back("posted"); });
    // Gives the loop's thread 30ms to take the posted item too early, which would put "posted"
    // first in order.
    std::this_thread::sleep_for(30ms);
    order.push_back("in place");
    // The calling thread counts as being on the loop while it stands in for it, and no longer does
    // afterwards.
    return loop_.onLoop();
  });
  EXPECT_EQ(where, me);
  EXPECT_TRUE(inside);
  EXPECT_FALSE(loop_.onLoop());
  loop_.drain();
  EXPECT_EQ(order, (std::vector<std::string>{"in place", "posted"}));

  // Busy: on the loop's thread, after the item in progress.
  std::latch started(1);
  std::atomic<bool> release{false};
  loop_.post([&] {
    started.count_down();
    while (!release) std::this_thread::sleep_for(1ms);
    order.push_back("busy item");
  });
  started.wait();
  std::thread releaser([&] {
    std::this_thread::sleep_for(20ms);
    release = true;
  });
  where = loop_.syncInPlace([&] {
    order.push_back("after it");
    return std::this_thread::get_id();
  });
  releaser.join();
  EXPECT_EQ(where, runner_.get_id());
  EXPECT_EQ(order.back(), "after it");
  EXPECT_EQ(order[order.size() - 2], "busy item");

  // Exceptions reach the caller and give the loop back; waiting from inside
  // is refused.
  EXPECT_THROW(loop_.syncInPlace([]() -> int { throw std::invalid_argument("bad"); }),
               std::invalid_argument);
  EXPECT_TRUE(loop_.syncInPlace([&] {
    try {
      loop_.sync([] {});
      return false;
    } catch (const std::logic_error&) {
      return true;
    }
  }));
  // Shows that neither the exception nor the refused wait left the loop held by this thread.
  EXPECT_EQ(loop_.sync([] { return 7; }), 7);
  loop_.stop();
  EXPECT_THROW(loop_.syncInPlace([] {}), LoopStopped);
}

TEST_F(MainLoopTest, StopFinishesCurrentItemDropsTheRestAndReleasesWaiters) {
  startLoop();
  std::latch started(1);
  std::atomic<bool> release{false};
  std::atomic<int> ran{0};
  loop_.post([&] {
    started.count_down();
    while (!release) std::this_thread::sleep_for(1ms);
    ++ran;
  });
  started.wait();
  loop_.post([&] { ++ran; });  // queued behind the blocked item: dropped by stop

  // A waiter for work that will never run must be released, not left hanging.
  std::atomic<bool> waiterSawStop{false};
  std::thread waiter([&] {
    try {
      loop_.sync([&] { ++ran; });
    } catch (const LoopStopped&) {
      waiterSawStop = true;
    }
  });
  // Whether the waiter queued its item before the stop or tried after it,
  // it must come back with LoopStopped.
  loop_.stop();
  release = true;
  waiter.join();
  runner_.join();

  EXPECT_EQ(ran.load(), 1);  // only the item in progress
  EXPECT_TRUE(waiterSawStop);
  EXPECT_TRUE(loop_.stopped());
  EXPECT_FALSE(loop_.post([&] { ++ran; }));
  loop_.drain();  // returns at once on a stopped loop
  EXPECT_THROW(loop_.sync([] {}), LoopStopped);
  // Called on the test's own thread: if a stopped loop started serving again, the test would hang
  // here.
  loop_.run();  // returns at once too
  EXPECT_EQ(ran.load(), 1);
}

}  // namespace
}  // namespace qx::support
