#include "base/elastic_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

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

}  // namespace
}  // namespace kestrine
