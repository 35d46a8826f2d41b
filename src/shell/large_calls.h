// The bytes of large page calls that wait to be read at once.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>

namespace kestrine::shell {

// Large argument texts wait for the one lane that reads them; a page that posts many at once
// would otherwise hold every one of them in memory. A hold keeps its bytes counted until its last
// copy is dropped; the budget outlives every hold it gives.
class LargeCallBudget {
 public:
  using Hold = std::shared_ptr<void>;

  explicit LargeCallBudget(std::size_t limit) : limit_(limit) {}
  LargeCallBudget(const LargeCallBudget&) = delete;
  LargeCallBudget& operator=(const LargeCallBudget&) = delete;

  // A hold on `bytes`, or none when they do not fit beside the bytes held now. A call that waits
  // alone always fits.
  Hold take(std::size_t bytes);
  std::size_t held() const;

 private:
  void give_back(std::size_t bytes);

  mutable std::mutex mutex_;
  const std::size_t limit_;
  std::size_t held_ = 0;
};

}  // namespace kestrine::shell
