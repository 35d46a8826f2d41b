// The pool that runs the asynchronous commands and their file, process and HTTP work. It grows:
// a task never waits behind another task that blocks (a stalled download, a long transaction),
// which a fixed pool on a 2-core machine could not promise. Idle threads end after a while.
// Threads that wait on the network are not counted against its bound (see OutsideWait), so
// however many requests a slow host holds, file and process work still finds a thread.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include "base/result.h"

namespace kestrine {

class ElasticPool {
 public:
  // `max_threads` bounds the threads alive at once, those in an OutsideWait aside; tasks beyond
  // it wait in order.
  explicit ElasticPool(size_t max_threads = 256, std::chrono::milliseconds idle_timeout = std::chrono::seconds(30));
  // Waits for the running tasks; tasks still queued are dropped.
  ~ElasticPool();
  ElasticPool(const ElasticPool&) = delete;
  ElasticPool& operator=(const ElasticPool&) = delete;

  void spawn(std::function<void()> task);

  // Threads alive now, and those of them waiting for work (for tests).
  size_t thread_count() const;
  size_t idle_count() const;

  // The process-wide pool. It is never destroyed: the process ends without joining its threads.
  // A forked child gets it empty, without threads or tasks.
  static ElasticPool& shared();

  // Forks the process (for tests that stop work in a child) once every thread of the shared pool
  // waits for work: a thread that is starting, running a task or ending can hold a lock of the
  // runtime (thread list, allocator) at the fork, which the child would then wait on for ever.
  // Until the fork is done no thread starts, takes a task or ends; tasks spawned meanwhile wait.
  // Answers fork's answer, or nothing (without forking) when the pool was not idle within
  // `patience`, as when a task of its own never ends.
  static std::optional<pid_t> fork_when_idle(std::chrono::milliseconds patience);

  // Marks the calling thread, while this lives, as waiting on something outside the program: the
  // network, or a reader fed by it. Its pool does not count it against its bound and starts
  // another thread for the tasks that queue meanwhile, so a wait on a slow host never keeps other
  // work from a thread. On a thread of no pool it does nothing.
  class OutsideWait {
   public:
    OutsideWait();
    ~OutsideWait();
    OutsideWait(const OutsideWait&) = delete;
    OutsideWait& operator=(const OutsideWait&) = delete;

   private:
    ElasticPool* pool_;
  };

 private:
  using Threads = std::list<std::thread>;

  void start_thread();
  void worker(Threads::iterator self);
  void join_finished();
  bool idle() const;
  // Threads may start for the queued tasks: fewer than the bound are alive, not counting those
  // waiting outside.
  bool may_start_thread() const { return threads_ - outside_ < max_threads_; }
  void restart_in_child();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable all_done_;
  std::deque<std::function<void()>> queue_;
  size_t max_threads_;
  std::chrono::milliseconds idle_timeout_;
  // Every thread, and those that left their loop and only have to be joined. A thread is joined
  // rather than detached so that its end is known: it still runs the runtime's teardown after it
  // last holds `mutex_`.
  Threads running_;
  Threads finished_;
  size_t threads_ = 0;
  size_t idle_ = 0;
  // Threads in an OutsideWait.
  size_t outside_ = 0;
  // Threads started that have not yet taken `mutex_` in their loop.
  size_t starting_ = 0;
  bool stopping_ = false;
  bool forking_ = false;
  std::condition_variable quiet_;
};

// Runs `work(0)` on the calling thread and `work(1)` … `work(helpers)` on threads of `pool`, and
// returns once every call that started has returned; `work` shares the work out itself. The
// calling thread always takes part, so the work gets done when no helper gets a thread in time (a
// busy pool, or a forked child whose pool has no threads); a helper that starts only after the
// caller is done does nothing. An exception from the caller's own call passes on once the helpers
// are done; a helper's is dropped, so `work` reports its failures itself.
void run_with_helpers(ElasticPool& pool, size_t helpers, const std::function<void(size_t worker)>& work);

// One thread's part of run_in_index_order: the step it runs for each index it takes.
using IndexStep = std::function<Status(uint64_t index)>;

// Works through the indexes below `count` on the calling thread and up to `helpers` threads of
// `pool`, handing them out in order; no index past a failed one is started. So when the work ends
// every index before the first failure in index order has been tried, and that failure is the
// answer, however the threads were scheduled. `start(worker)` prepares a thread's part (worker 0
// is the calling thread) and answers its step; an empty step leaves the indexes to the others.
Status run_in_index_order(ElasticPool& pool, size_t helpers, uint64_t count,
                          const std::function<IndexStep(size_t worker)>& start);

// The helpers worth starting for `items` pieces of work that keep every processor busy: one less
// than the processors and one less than the items (the caller takes a share too).
inline size_t processor_helpers(uint64_t items) {
  // Counted once: each count reads a file of the system, and this is asked before every loop.
  static const size_t processors = std::thread::hardware_concurrency();
  const uint64_t limit = std::min<uint64_t>(items > 0 ? items - 1 : 0, processors > 1 ? processors - 1 : 0);
  return static_cast<size_t>(limit);
}

}  // namespace kestrine
