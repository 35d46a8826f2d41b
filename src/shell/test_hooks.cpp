/*
 * Lets a test answer dialogs from a script and read back what the program did. The dialog
 * provider, the plug-in and the window observer each hold the same shared state, so what the page
 * sends through the plug-in reaches the next dialog, and what dialogs and windows record can be
 * read by a later call. Its mutex guards each access. Dialogs reach the real provider until a
 * script arrives; from then on they are answered at once, within the call that opens them.
 */
#include "shell/test_hooks.h"

#if KESTRINE_TEST_HOOKS

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "shell/plugin_args.h"
#include "shell/plugins.h"

namespace kestrine::shell {

struct TestHooks::State {
  std::mutex mutex;
  // Set by the first script and never cleared, so running out of answers does not bring the real
  // dialogs back.
  bool scripted = false;
  std::deque<json::Value> answers;
  std::vector<std::string> window_operations;
  json::Array shown_messages;
  std::map<std::string, TestHooks::Operation, std::less<>> operations;

  // The next scripted answer, or none when no script was armed.
  std::optional<json::Value> next_answer() {
    std::lock_guard lock(mutex);
    if (!scripted) return std::nullopt;
    // A used-up script yields null, which cancels: after answers ["/a", true], a file dialog picks
    // /a, a message box is confirmed and a third dialog is cancelled.
    if (answers.empty()) return json::Value();
    json::Value answer = std::move(answers.front());
    answers.pop_front();
    return answer;
  }
};

namespace {

class ScriptedDialogs final : public DialogProvider {
 public:
  ScriptedDialogs(std::shared_ptr<TestHooks::State> state, std::unique_ptr<DialogProvider> real)
      : state_(std::move(state)), real_(std::move(real)) {}

  void open(const OpenDialog& dialog, std::function<void(std::vector<std::string>)> answer) override {
    auto scripted = state_->next_answer();
    if (!scripted) return real_->open(dialog, std::move(answer));
    std::vector<std::string> picked;
    if (const std::string* one = scripted->as_string()) picked.push_back(*one);
    if (const json::Array* many = scripted->as_array()) {
      // Entries that are not strings are skipped: ["/a", 3, "/b"] picks /a and /b.
      for (const json::Value& path : *many) {
        if (const std::string* text = path.as_string()) picked.push_back(*text);
      }
    }
    answer(std::move(picked));
  }

  void save(const SaveDialog& dialog, std::function<void(std::optional<std::string>)> answer) override {
    auto scripted = state_->next_answer();
    if (!scripted) return real_->save(dialog, std::move(answer));
    const std::string* named = scripted->as_string();
    answer(named != nullptr ? std::optional<std::string>(*named) : std::nullopt);
  }

  void message(const MessageDialog& dialog, std::function<void(bool)> answer) override {
    {
      // Recorded whether or not a script is armed. The block ends before next_answer(), which
      // takes the same non-recursive mutex and would otherwise deadlock.
      std::lock_guard lock(state_->mutex);
      json::Object shown;
      shown["title"] = json::Value(dialog.title);
      shown["message"] = json::Value(dialog.message);
      state_->shown_messages.emplace_back(std::move(shown));
    }
    auto scripted = state_->next_answer();
    if (!scripted) return real_->message(dialog, std::move(answer));
    const bool* confirmed = scripted->as_bool();
    // Anything but a literal true counts as declined, null and strings included.
    answer(confirmed != nullptr && *confirmed);
  }

 private:
  std::shared_ptr<TestHooks::State> state_;
  std::unique_ptr<DialogProvider> real_;
};

class TestHooksPlugin final : public Plugin {
 public:
  explicit TestHooksPlugin(std::shared_ptr<TestHooks::State> state) : state_(std::move(state)) {}

  std::string_view name() const override { return "test-hooks"; }

  bool invoke(std::string_view operation, Invocation invocation) override {
    if (operation == "script_dialogs") {
      PluginArgs args(invocation);
      auto answers = args.find("answers");
      if (!answers || *answers == nullptr || !(*answers)->is_array()) {
        answer_call(invocation, fail(args.error("answers", "expected a list")));
        return true;
      }
      // The flag and the answers change under one lock, so no dialog finds the script armed but
      // not yet filled. A second script is appended to what is left of the first.
      std::lock_guard lock(state_->mutex);
      state_->scripted = true;
      for (const json::Value& answer : *(*answers)->as_array()) state_->answers.push_back(answer);
      answer_call(invocation, json::Value());
      return true;
    }
    if (operation == "window_operations") {
      std::lock_guard lock(state_->mutex);
      answer_call(invocation,
                  json::Value(json::Array(state_->window_operations.begin(), state_->window_operations.end())));
      return true;
    }
    if (operation == "shown_messages") {
      std::lock_guard lock(state_->mutex);
      answer_call(invocation, json::Value(state_->shown_messages));
      return true;
    }
    if (operation == "page_text_bytes_read") {
      answer_call(invocation, json::Value(static_cast<double>(page_text_bytes_read())));
      return true;
    }
    TestHooks::Operation added;
    {
      // Copied out so that the operation runs without the lock and may itself use this state, for
      // instance through add_operation().
      std::lock_guard lock(state_->mutex);
      auto found = state_->operations.find(operation);
      // False tells the caller that the name is unknown. The built-in names are compared first, so
      // an added operation of the same name is never reached.
      if (found == state_->operations.end()) return false;
      added = found->second;
    }
    answer_call(invocation, added(PluginArgs(invocation)));
    return true;
  }

 private:
  std::shared_ptr<TestHooks::State> state_;
};

}  // namespace

TestHooks::TestHooks() : state_(std::make_shared<State>()) {}

std::unique_ptr<DialogProvider> TestHooks::dialogs(std::unique_ptr<DialogProvider> real) {
  return std::make_unique<ScriptedDialogs>(state_, std::move(real));
}

std::function<void(std::string_view)> TestHooks::window_observer() {
  // Captures the shared state rather than `this`, so the observer stays valid after the TestHooks
  // object is gone.
  return [state = state_](std::string_view operation) {
    std::lock_guard lock(state->mutex);
    state->window_operations.emplace_back(operation);
  };
}

void TestHooks::add_operation(std::string name, Operation operation) {
  std::lock_guard lock(state_->mutex);
  // Adding a name again replaces the earlier operation.
  state_->operations.insert_or_assign(std::move(name), std::move(operation));
}

std::unique_ptr<Plugin> TestHooks::plugin() { return std::make_unique<TestHooksPlugin>(state_); }

}  // namespace kestrine::shell

#endif
