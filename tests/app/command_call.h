// One call of the page to the dispatcher, with the answer it gets.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "app/dispatcher.h"

namespace kestrine::testing {

struct Call {
  // Declared before the future because members initialise in this order and get_future() needs the
  // promise. It is shared so that the responder can own it too.
  std::shared_ptr<std::promise<shell::CommandAnswer>> promise = std::make_shared<std::promise<shell::CommandAnswer>>();
  std::future<shell::CommandAnswer> answer = promise->get_future();
  shell::Invocation invocation;

  Call(std::string command, std::string args_json) {
    invocation.command = std::move(command);
    invocation.args_json = std::move(args_json);
    // The responder captures its own copy of the shared pointer, so an answer that arrives after
    // this object is gone still finds a live promise. A promise takes one value, so a second
    // answer would throw.
    invocation.responder = std::make_shared<shell::Responder>(
        [promise = promise](shell::CommandAnswer a) { promise->set_value(std::move(a)); });
  }
  // Call it once for each object, since get() empties the future.
  shell::CommandAnswer wait() {
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    return answer.get();
  }
  bool answered_now() { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
};

// Dispatches the command and waits for its answer.
inline shell::CommandAnswer call_command(const app::Dispatcher& dispatcher, std::string command, std::string args_json) {
  Call call(std::move(command), std::move(args_json));
  EXPECT_TRUE(dispatcher.dispatch(call.invocation));
  return call.wait();
}

}  // namespace kestrine::testing
