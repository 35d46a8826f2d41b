#include "base/elastic_pool.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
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

// The crash tests fork in the middle of work: the child's shared pool has none of the parent's
// threads, so it must start its own rather than count on idle threads that are not there.
TEST(ElasticPoolShared, AForkedChildStartsThreadsOfItsOwn) {
  std::atomic<int> warmed{0};
  for (int i = 0; i < 4; ++i) ElasticPool::shared().spawn([&] { ++warmed; });
  // Generous bounds: a loaded machine under the sanitizers can take seconds to start a thread.
  for (int i = 0; i < 6000 && warmed < 4; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(warmed.load(), 4);
  // Fork only once every thread is back waiting: one still starting (a thread may have run all
  // four tasks while the others were being created) can hold a runtime lock at the fork, which
  // the child would then wait on for ever.
  ElasticPool& pool = ElasticPool::shared();
  for (int i = 0; i < 6000 && pool.idle_count() < pool.thread_count(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(pool.idle_count(), pool.thread_count());  // the parent now has idle threads

  const pid_t child = ::fork();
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

}  // namespace
}  // namespace kestrine
