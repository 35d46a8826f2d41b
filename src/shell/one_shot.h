// An answer that is given exactly once, from any thread: later answers are ignored, and an
// answer never given is replaced by a fallback when the last owner lets go.
#pragma once

#include <atomic>
#include <functional>
#include <utility>

namespace kestrine::shell {

template <class Answer>
class OneShot {
 public:
  using Deliver = std::function<void(Answer)>;

  OneShot(Deliver deliver, Answer if_dropped)
      : deliver_(std::move(deliver)), if_dropped_(std::move(if_dropped)) {}
  ~OneShot() { answer(std::move(if_dropped_)); }
  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;

  // False when an answer was given before; this one is then dropped.
  bool answer(Answer value) {
    if (answered_.exchange(true)) return false;
    if (deliver_) deliver_(std::move(value));
    deliver_ = nullptr;  // releases whatever the delivery held (web view references) at once
    return true;
  }

  bool answered() const { return answered_.load(); }

 private:
  std::atomic<bool> answered_{false};
  Deliver deliver_;
  Answer if_dropped_;
};

}  // namespace kestrine::shell
