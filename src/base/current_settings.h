// Settings a piece of work takes when it starts. The program keeps one for its whole run; a test
// build may replace it while the program runs, so work in progress never sees a half-replaced
// value: it holds on to the value it took.
#pragma once

#include <atomic>
#include <memory>
#include <utility>

namespace kestrine {

template <class T>
class CurrentSettings {
 public:
  explicit CurrentSettings(T settings = {}) : current_(std::make_shared<const T>(std::move(settings))) {}

  std::shared_ptr<const T> current() const { return current_.load(); }
  void replace(T settings) { current_.store(std::make_shared<const T>(std::move(settings))); }

 private:
  std::atomic<std::shared_ptr<const T>> current_;
};

}  // namespace kestrine
