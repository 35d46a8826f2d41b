#include "base/elastic_pool.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <thread>

namespace kestrine {

namespace {
// The pool whose worker the calling thread is, if any.
thread_local ElasticPool* current_pool = nullptr;
}  // namespace

ElasticPool::ElasticPool(size_t max_threads, std::chrono::milliseconds idle_timeout)
    : max_threads_(max_threads == 0 ? 1 : max_threads), idle_timeout_(idle_timeout) {}

ElasticPool::~ElasticPool() {
  std::unique_lock<std::mutex> lock(mutex_);
  stopping_ = true;
  queue_.clear();
  wake_.notify_all();
  all_done_.wait(lock, [this] { return threads_ == 0; });
  join_finished();
}

ElasticPool& ElasticPool::shared() {
  static ElasticPool* pool = [] {
    static ElasticPool* created = new ElasticPool();
    // A forked child (the crash tests fork) must not inherit the lock taken by a thread that does
    // not exist there: it is held across the fork, and the child starts afresh.
    ::pthread_atfork([] { created->mutex_.lock(); }, [] { created->mutex_.unlock(); },
                     [] { created->restart_in_child(); });
    return created;
  }();
  return *pool;
}

std::optional<pid_t> ElasticPool::fork_when_idle(std::chrono::milliseconds patience) {
  ElasticPool& pool = shared();
  std::unique_lock<std::mutex> lock(pool.mutex_);
  pool.forking_ = true;
  const bool idle = pool.quiet_.wait_for(lock, patience, [&pool] {
    pool.join_finished();
    return pool.idle();
  });
  std::optional<pid_t> forked;
  if (idle) {
    // The fork handlers take the lock again; until then `forking_` keeps every thread waiting.
    lock.unlock();
    forked = ::fork();
    if (*forked == 0) return forked;  // the child's pool was made afresh
    lock.lock();
  }
  pool.forking_ = false;
  // Tasks spawned meanwhile were only queued.
  while (pool.idle_ < pool.queue_.size() && pool.may_start_thread()) pool.start_thread();
  pool.wake_.notify_all();
  return forked;
}

bool ElasticPool::idle() const { return starting_ == 0 && idle_ == threads_ && finished_.empty(); }

void ElasticPool::join_finished() {
  // A finished thread no longer takes `mutex_`, so it is joined under it.
  for (std::thread& thread : finished_) thread.join();
  finished_.clear();
}

void ElasticPool::restart_in_child() {
  // Only the forking thread lives on in the child. The parent's threads, their wait state and
  // their tasks are forgotten (the tasks are never run or destroyed here: they are the parent's
  // work, and a thread handle destroyed unjoined would end the process), and new threads start
  // as tasks come.
  new (&queue_) std::deque<std::function<void()>>();
  new (&running_) Threads();
  new (&finished_) Threads();
  new (&wake_) std::condition_variable();
  new (&all_done_) std::condition_variable();
  new (&quiet_) std::condition_variable();
  threads_ = 0;
  idle_ = 0;
  outside_ = 0;
  starting_ = 0;
  forking_ = false;
  mutex_.unlock();
}

void ElasticPool::start_thread() {
  join_finished();
  ++threads_;
  ++starting_;
  // The thread takes `mutex_` before it looks at its handle, which is in place by then.
  const Threads::iterator self = running_.emplace(running_.end());
  try {
    *self = std::thread([this, self] { worker(self); });
  } catch (...) {
    running_.erase(self);
    --starting_;
    --threads_;
    throw;
  }
}

void ElasticPool::spawn(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(mutex_);
  queue_.push_back(std::move(task));
  // While a fork waits for the threads to be idle the task only waits its turn.
  if (forking_) return;
  // Start a thread unless an idle one will take this task.
  if (idle_ < queue_.size() && may_start_thread()) {
    start_thread();
  } else {
    wake_.notify_one();
  }
}

size_t ElasticPool::thread_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return threads_;
}

size_t ElasticPool::idle_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return idle_;
}

ElasticPool::OutsideWait::OutsideWait() : pool_(current_pool) {
  if (pool_ == nullptr) return;
  std::lock_guard<std::mutex> lock(pool_->mutex_);
  ++pool_->outside_;
  if (pool_->forking_ || pool_->idle_ >= pool_->queue_.size() || !pool_->may_start_thread()) return;
  try {
    pool_->start_thread();
  } catch (...) {
    // No thread could start: the queued tasks wait for one that ends its task.
  }
}

ElasticPool::OutsideWait::~OutsideWait() {
  if (pool_ == nullptr) return;
  std::lock_guard<std::mutex> lock(pool_->mutex_);
  --pool_->outside_;
}

void ElasticPool::worker(Threads::iterator self) {
  current_pool = this;
  std::unique_lock<std::mutex> lock(mutex_);
  --starting_;
  for (;;) {
    if (queue_.empty() || forking_) {
      if (stopping_) break;
      ++idle_;
      if (forking_) quiet_.notify_all();
      bool woke = wake_.wait_for(lock, idle_timeout_, [this] { return stopping_ || (!queue_.empty() && !forking_); });
      --idle_;
      // A thread does not end while a fork waits: ending is not idle.
      if (!woke && !forking_) break;
      continue;
    }
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    // A task that throws must not end the process; its command answers through its responder,
    // whose destructor reports the failure if the task never did.
    try {
      task();
    } catch (...) {
    }
    task = nullptr;
    lock.lock();
  }
  --threads_;
  finished_.splice(finished_.end(), running_, self);
  if (forking_) quiet_.notify_all();
  if (threads_ == 0) all_done_.notify_all();
}

void run_with_helpers(ElasticPool& pool, size_t helpers, const std::function<void(size_t worker)>& work) {
  // Shared with the helpers' tasks, which may outlive this call when they start late.
  struct Helpers {
    std::mutex mutex;
    std::condition_variable idle;
    const std::function<void(size_t)>* work = nullptr;
    size_t running = 0;
    bool closed = false;
  };
  auto shared = std::make_shared<Helpers>();
  shared->work = &work;
  for (size_t worker = 1; worker <= helpers; ++worker) {
    pool.spawn([shared, worker] {
      {
        std::lock_guard lock(shared->mutex);
        if (shared->closed) return;
        ++shared->running;
      }
      try {
        (*shared->work)(worker);
      } catch (...) {
      }
      std::lock_guard lock(shared->mutex);
      if (--shared->running == 0) shared->idle.notify_all();
    });
  }
  auto close_and_wait = [&shared] {
    std::unique_lock lock(shared->mutex);
    shared->closed = true;
    shared->idle.wait(lock, [&shared] { return shared->running == 0; });
  };
  try {
    work(0);
  } catch (...) {
    close_and_wait();
    throw;
  }
  close_and_wait();
}

Status run_in_index_order(ElasticPool& pool, size_t helpers, uint64_t count,
                          const std::function<IndexStep(size_t worker)>& start) {
  std::atomic<uint64_t> next{0};
  std::atomic<uint64_t> first_failed{count};
  std::mutex failure_mutex;
  std::optional<Error> failure;
  // A step that throws fails at its index like one that answers a failure, and its exception
  // passes on from here as it would have had the indexes run in turn: a helper's is not lost.
  std::exception_ptr thrown;
  run_with_helpers(pool, helpers, [&](size_t worker) {
    const IndexStep step = start(worker);
    if (!step) return;
    for (;;) {
      const uint64_t index = next.fetch_add(1);
      if (index >= count || index > first_failed.load()) return;
      Status done;
      std::exception_ptr raised;
      try {
        done = step(index);
      } catch (...) {
        raised = std::current_exception();
      }
      if (done && !raised) continue;
      std::lock_guard lock(failure_mutex);
      if (index < first_failed.load()) {
        first_failed.store(index);
        // One answer per loop: the exception, or else the failure.
        thrown = raised;
        failure.reset();
        if (!raised) failure = std::move(done).error();
      }
    }
  });
  if (thrown) std::rethrow_exception(thrown);
  if (failure) return fail(std::move(*failure));
  return {};
}

}  // namespace kestrine
