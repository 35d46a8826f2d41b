// A process-wide object behind a mutex, with a "broken" flag set when a holder failed part-way,
// so later holders can say honestly that an earlier one failed.
#pragma once

#include <exception>
#include <mutex>
#include <utility>

namespace kestrine {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  class Lock {
   public:
    explicit Lock(Guarded& owner)
        : guard_(owner.mutex_), owner_(&owner), exceptions_(std::uncaught_exceptions()) {}
    // A holder left by an exception may have changed the value part-way.
    ~Lock() {
      if (std::uncaught_exceptions() > exceptions_) owner_->broken_ = true;
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }
    // An earlier holder could not finish: the value may be half-changed.
    bool broken() const { return owner_->broken_; }
    void mark_broken() { owner_->broken_ = true; }

   private:
    std::unique_lock<std::mutex> guard_;
    Guarded* owner_;
    int exceptions_;  // in flight when the lock was taken
  };

  Lock lock() { return Lock(*this); }

 private:
  std::mutex mutex_;
  bool broken_ = false;
  T value_{};
};

}  // namespace kestrine
