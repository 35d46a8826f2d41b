#include "base/elastic_pool.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kestrine {
namespace {

using namespace std::chrono_literals;

// Each task blocks until every task has started: only a pool that grows past its cores lets all
// of them start, so a fixed small pool would deadlock here (the wait has a bound to fail instead).
TEST(ElasticPool, BlockingTasksNeverWaitForEachOther) {
  constexpr int kTasks = 24;
  ElasticPool pool(64, 200ms);
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0;
  int finished = 0;
  bool all_started = false;
  for (int i = 0; i < kTasks; ++i) {
    pool.spawn([&] {
      std::unique_lock<std::mutex> lock(mutex);
      ++started;
      changed.notify_all();
      bool ok = changed.wait_for(lock, 10s, [&] { return started == kTasks; });
      if (ok) all_started = true;
      ++finished;
      changed.notify_all();
    });
  }
  std::unique_lock<std::mutex> lock(mutex);
  ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return finished == kTasks; }));
  EXPECT_TRUE(all_started);
}

// Threads waiting outside the program (on the network) are not counted against the bound: with
// every thread of a two-thread pool waiting so, a task spawned later still runs while they wait,
// and a task spawned before the waits began, queued behind them, runs too.
TEST(ElasticPool, ThreadsWaitingOutsideLeaveRoomForOtherTasks) {
  ElasticPool pool(2, 200ms);
  std::mutex mutex;
  std::condition_variable changed;
  int waiting = 0;
  bool released = false;
  auto wait_outside = [&] {
    ElasticPool::OutsideWait outside;
    std::unique_lock lock(mutex);
    ++waiting;
    changed.notify_all();
    changed.wait_for(lock, 30s, [&] { return released; });
  };
  std::atomic<int> ran{0};
  pool.spawn(wait_outside);
  pool.spawn(wait_outside);
  pool.spawn([&] { ++ran; });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return waiting == 2; }));
  }
  pool.spawn([&] { ++ran; });
  for (int i = 0; i < 4000 && ran < 2; ++i) std::this_thread::sleep_for(5ms);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(ran.load(), 2) << "a task waited for the threads waiting outside";
    EXPECT_EQ(waiting, 2);
    released = true;
    changed.notify_all();
  }
}

TEST(ElasticPool, ThrowingTaskDoesNotStopThePool) {
  ElasticPool pool(2, 50ms);
  std::atomic<int> ran{0};
  pool.spawn([] { throw std::runtime_error("boom"); });
  for (int i = 0; i < 10; ++i) pool.spawn([&] { ++ran; });
  for (int i = 0; i < 200 && ran < 10; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(ran.load(), 10);
}

TEST(ElasticPool, IdleThreadsEnd) {
  ElasticPool pool(8, 20ms);
  std::atomic<int> ran{0};
  for (int i = 0; i < 4; ++i) pool.spawn([&] { ++ran; });
  for (int i = 0; i < 400 && (ran < 4 || pool.thread_count() > 0); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(ran.load(), 4);
  EXPECT_EQ(pool.thread_count(), 0u);
}

// The helpers share the work with the caller, and the call returns only when every helper that
// started has ended: nothing a helper touches may be gone when it still runs.
TEST(RunWithHelpers, EveryStartedHelperEndsBeforeTheCallReturns) {
  ElasticPool pool(8, 200ms);
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> running{0};
    std::vector<std::atomic<bool>> ran(5);
    run_with_helpers(pool, 4, [&](size_t worker) {
      ++running;
      ran[worker] = true;
      std::this_thread::sleep_for(worker == 0 ? 1ms : 5ms);  // helpers end after the caller
      --running;
    });
    EXPECT_EQ(running.load(), 0);
    EXPECT_TRUE(ran[0]);
  }
}

// A pool whose only thread is taken: the caller does all the work alone and returns, and the
// helper that starts later does nothing.
TEST(RunWithHelpers, TheCallerFinishesAloneWhenNoHelperGetsAThread) {
  ElasticPool pool(1, 200ms);
  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;
  pool.spawn([&] {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return release; });
  });
  std::atomic<int> items{0};
  std::atomic<int> helper_calls{0};
  run_with_helpers(pool, 3, [&](size_t worker) {
    if (worker != 0) ++helper_calls;
    while (items < 100) ++items;
  });
  EXPECT_EQ(items.load(), 100);
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  for (int i = 0; i < 200 && pool.thread_count() > 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(helper_calls.load(), 0);
}

TEST(RunWithHelpers, TheCallersExceptionPassesOnAfterTheHelpersEnd) {
  ElasticPool pool(4, 200ms);
  std::atomic<int> running{0};
  EXPECT_THROW(run_with_helpers(pool, 2,
                                [&](size_t worker) {
                                  if (worker == 0) throw std::runtime_error("caller failed");
                                  ++running;
                                  std::this_thread::sleep_for(5ms);
                                  --running;
                                }),
               std::runtime_error);
  EXPECT_EQ(running.load(), 0);
}

// A step that throws on a helper fails at its index, as one that answers a failure does: the
// first failure in index order is the answer, and an exception there passes on to the caller. The
// caller holds index 0 until the lowest index of the case has run, so helpers run them all.
TEST(RunInIndexOrder, AStepThatThrowsOnAHelperFailsAtItsIndex) {
  struct Case {
    const char* name;
    std::vector<uint64_t> throwing;
    std::vector<uint64_t> failing;
    const char* answer;  // the exception's text, the failure's, or "" for success
  };
  const std::vector<Case> cases = {
      {"one throw", {5}, {}, "throw 5"},
      {"a failure before a throw", {9}, {3}, "fail 3"},
      {"a throw before a failure", {4}, {11}, "throw 4"},
      {"two throws", {2, 7}, {}, "throw 2"},
      {"nothing", {}, {}, ""},
  };
  ElasticPool pool(8, 200ms);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto has = [](const std::vector<uint64_t>& list, uint64_t index) {
      return std::find(list.begin(), list.end(), index) != list.end();
    };
    uint64_t lowest = 16;
    for (uint64_t index : c.throwing) lowest = std::min(lowest, index);
    for (uint64_t index : c.failing) lowest = std::min(lowest, index);
    std::atomic<bool> lowest_ran{false};
    std::string answer = "unanswered";
    try {
      const Status status = run_in_index_order(pool, 3, 16, [&](size_t) -> IndexStep {
        return [&](uint64_t index) -> Status {
          if (index == 0) {
            for (int i = 0; i < 1000 && !lowest_ran && lowest < 16; ++i) std::this_thread::sleep_for(5ms);
            return {};
          }
          if (index == lowest) lowest_ran = true;
          if (has(c.throwing, index)) throw std::runtime_error("throw " + std::to_string(index));
          if (has(c.failing, index)) return fail("fail " + std::to_string(index));
          return {};
        };
      });
      answer = status ? "" : status.error().message;
    } catch (const std::runtime_error& error) {
      answer = error.what();
    }
    EXPECT_EQ(answer, c.answer);
  }
}

// The crash tests fork in the middle of work: the child's shared pool has none of the parent's
// threads, so it must start its own rather than count on idle threads that are not there.
TEST(ElasticPoolShared, AForkedChildStartsThreadsOfItsOwn) {
  std::atomic<int> warmed{0};
  for (int i = 0; i < 4; ++i) ElasticPool::shared().spawn([&] { ++warmed; });
  // Generous bounds: a loaded machine under the sanitizers can take seconds to start a thread.
  for (int i = 0; i < 6000 && warmed < 4; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(warmed.load(), 4);  // the parent now has threads, which the child does not get
  // The fork itself waits for every thread to be back waiting: one still starting (a thread may
  // have run all four tasks while the others were being created) could hold a runtime lock.
  const std::optional<pid_t> forked = ElasticPool::fork_when_idle(60s);
  ASSERT_TRUE(forked);
  const pid_t child = *forked;
  if (child == 0) {
    std::atomic<bool> helped{false};
    run_with_helpers(ElasticPool::shared(), 2, [&](size_t worker) {
      if (worker != 0) {
        helped = true;
        return;
      }
      for (int i = 0; i < 12000 && !helped; ++i) std::this_thread::sleep_for(5ms);
    });
    ::_exit(helped ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A task running at the fork can hold a lock the child then needs (the allocator's, say): the fork
// waits for it to end, and gives up, leaving the pool working, when it does not end in time.
TEST(ElasticPoolShared, AForkWaitsForTheRunningTasksOrGivesUp) {
  ElasticPool& pool = ElasticPool::shared();
  std::mutex mutex;
  std::condition_variable changed;
  bool started = false;
  bool release = false;
  std::atomic<bool> ended{false};
  auto blocker = [&] {
    std::unique_lock lock(mutex);
    started = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
    ended = true;
    changed.notify_all();
  };
  auto await = [&](const std::function<bool()>& done) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 60s, done);
  };
  auto let_go = [&] {
    std::lock_guard lock(mutex);
    release = true;
    changed.notify_all();
  };

  // Gives up: the task never ends while the fork waits. A task spawned meanwhile waits, and runs
  // once the fork has given up.
  pool.spawn(blocker);
  ASSERT_TRUE(await([&] { return started; }));
  std::atomic<bool> later_ran{false};
  std::thread spawner([&] {
    std::this_thread::sleep_for(20ms);
    pool.spawn([&] {
      later_ran = true;
      std::lock_guard lock(mutex);
      changed.notify_all();
    });
  });
  EXPECT_FALSE(ElasticPool::fork_when_idle(300ms));
  spawner.join();
  EXPECT_TRUE(await([&] { return later_ran.load(); }));
  let_go();
  ASSERT_TRUE(await([&] { return ended.load(); }));

  // Waits: the task ends while the fork waits, and the child sees it ended.
  started = false;
  release = false;
  ended = false;
  pool.spawn(blocker);
  ASSERT_TRUE(await([&] { return started; }));
  std::thread releaser([&] {
    std::this_thread::sleep_for(100ms);
    let_go();
  });
  const std::optional<pid_t> forked = ElasticPool::fork_when_idle(60s);
  if (forked && *forked == 0) ::_exit(ended ? 0 : 1);
  releaser.join();
  ASSERT_TRUE(forked);
  int status = 0;
  ASSERT_EQ(::waitpid(*forked, &status, 0), *forked);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace kestrine
