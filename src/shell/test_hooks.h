// Test builds only (KESTRINE_TEST_HOOKS): what end-to-end tests need to see and steer inside the
// running program. A release build has none of it.
//
// The "test-hooks" plug-in offers two operations to the page:
//   script_dialogs {answers} - from now on dialogs take their answers from this list, in order,
//     instead of asking a person: null cancels, a path (or a list of paths) is picked or named,
//     true or false answers a message box; an empty list cancels;
//   window_operations -> the window operations carried out so far, by name, in order (under a
//     virtual display without a window manager they change nothing that could be observed);
//   shown_messages -> the message boxes the page asked for so far, in order, each {title, message};
//   page_text_bytes_read -> how many bytes of text the shell has copied out of the page's calls;
// and any operation the program adds with add_operation().
#pragma once

#if KESTRINE_TEST_HOOKS

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "shell/dialogs.h"
#include "shell/plugin.h"
#include "shell/plugin_args.h"

namespace kestrine::shell {

// Counted where the shell copies a call's texts out of the page's message.
std::uint64_t page_text_bytes_read();

class TestHooks {
 public:
  TestHooks();

  // Answers from the script once a test has armed it; asks `real` until then.
  std::unique_ptr<DialogProvider> dialogs(std::unique_ptr<DialogProvider> real);
  std::function<void(std::string_view)> window_observer();
  std::unique_ptr<Plugin> plugin();

  // One more operation; it runs on the main thread and answers with its result.
  using Operation = std::function<Result<json::Value>(const PluginArgs&)>;
  void add_operation(std::string name, Operation operation);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kestrine::shell

#endif
