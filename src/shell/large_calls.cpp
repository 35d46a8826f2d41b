#include "shell/large_calls.h"

#include <algorithm>

namespace kestrine::shell {

LargeCallBudget::Hold LargeCallBudget::take(std::size_t bytes) {
  {
    std::lock_guard lock(mutex_);
    if (held_ != 0 && bytes > limit_ - std::min(held_, limit_)) return nullptr;
    held_ += bytes;
  }
  // Only the deleter matters: it gives the bytes back when the last copy goes.
  return Hold(this, [bytes](LargeCallBudget* budget) { budget->give_back(bytes); });
}

std::size_t LargeCallBudget::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

void LargeCallBudget::give_back(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  held_ -= bytes;
}

}  // namespace kestrine::shell
