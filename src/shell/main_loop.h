// Work handed to the GTK main thread. Every GTK and WebKit call of the shell happens there.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <utility>

namespace kestrine::shell::detail {

// Called once by the builder on the thread that will run the main loop.
void remember_main_thread();
bool on_main_thread();

// Queued to the main loop, also when called on the main thread.
void post_to_main(std::function<void()> task);

// Runs `task` on the main thread and returns its result: directly when already there, else as a
// message to the main loop whose answer is awaited.
template <class R>
R call_on_main(std::function<R()> task) {
  if (on_main_thread()) return task();
  auto promise = std::make_shared<std::promise<R>>();
  auto answer = promise->get_future();
  post_to_main([promise, task = std::move(task)] { promise->set_value(task()); });
  return answer.get();
}

}  // namespace kestrine::shell::detail
