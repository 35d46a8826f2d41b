// The shell's own plug-ins: events, the calling page's window and the path helpers.
#include <atomic>

#include "shell/app_handle.h"
#include "shell/context.h"
#include "shell/path_operations.h"
#include "shell/plugin_args.h"
#include "shell/plugins.h"

namespace kestrine::shell {

// Settles the call either way with JSON text: the written value on success, the error message as a
// quoted JSON string on failure.
void answer_call(const Invocation& invocation, Result<json::Value> result) {
  if (result) {
    invocation.responder->resolve(json::write(*result));
  } else {
    invocation.responder->reject(json::quote(result.error().message));
  }
}

namespace {

// Names the native side and the page share: letters, digits and a few separators.
bool is_event_name(std::string_view name) {
  // "app:tab-closed" passes; "my event", "a.b" and an empty name do not. The explicit ranges keep
  // the test independent of the locale and refuse every non-ASCII byte.
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
              c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// A failure to read the argument is passed on as it is; a name that was read must then also pass
// the character test.
Result<std::string> event_name(const PluginArgs& args) {
  KS_TRY_ASSIGN(name, args.text("event"));
  if (!is_event_name(name)) {
    return fail(args.error("event", "an event name holds only letters, digits, '-', '/', ':' and '_'"));
  }
  return name;
}

// The page keeps its own callbacks: events go to every web view and the page hands each to the
// callbacks of its name. Listening here numbers the listener and holds the call to the rules.
class EventPlugin final : public Plugin {
 public:
  // This is the middle part of the name the page calls, as in "plugin:event|listen".
  std::string_view name() const override { return "event"; }

  // False means the operation is unknown and the call is still unanswered; each known branch
  // answers it before true is returned. The lambdas are called on the spot so that KS_TRY returns
  // its error into answer_call and not out of invoke.
  bool invoke(std::string_view operation, Invocation invocation) override {
    PluginArgs args(invocation);
    if (operation == "listen") {
      answer_call(invocation, [&]() -> Result<json::Value> {
        KS_TRY(event_name(args));
        // fetch_add gives the value before the addition, so the first listener gets 1, the next 2.
        // The counter is shared by all event names.
        return json::Value(next_listener_.fetch_add(1) + 1);
      }());
    } else if (operation == "unlisten") {
      answer_call(invocation, [&]() -> Result<json::Value> {
        // No listener is recorded on this side, so there is nothing to remove; the name is still
        // checked.
        KS_TRY(event_name(args));
        return json::Value();
      }());
    } else if (operation == "emit") {
      answer_call(invocation, [&]() -> Result<json::Value> {
        KS_TRY_ASSIGN(event, event_name(args));
        KS_TRY_ASSIGN(payload, args.find("payload"));
        // A call without a payload sends JSON null.
        invocation.web_view.app().emit(event, payload != nullptr ? json::write(*payload) : "null");
        return json::Value();
      }());
    } else {
      return false;
    }
    return true;
  }

 private:
  std::atomic<std::uint64_t> next_listener_{0};
};

class WindowPlugin final : public Plugin {
 public:
  explicit WindowPlugin(WindowOperationObserver observer) : observer_(std::move(observer)) {}

  std::string_view name() const override { return "window"; }

  // Acts on the window that holds the calling web view, so no label is read from the arguments.
  bool invoke(std::string_view operation, Invocation invocation) override {
    Window window = invocation.web_view.window();
    Result<json::Value> result = json::Value();
    if (operation == "is_maximized") {
      auto maximized = window.is_maximized();
      // A query changes nothing and is not reported to the observer.
      result = maximized ? Result<json::Value>(json::Value(*maximized)) : fail(maximized.error());
    } else if (operation == "minimize") {
      result = done(operation, window.minimize());
    } else if (operation == "toggle_maximize" || operation == "internal_toggle_maximize") {
      // Both names do the same, but the observer is told the one the page used.
      result = done(operation, window.toggle_maximize());
    } else if (operation == "start_dragging") {
      result = done(operation, window.start_dragging());
    } else if (operation == "close") {
      // Told first: closing the last window ends the program.
      if (observer_) observer_(operation);
      // The empty name keeps done from reporting the close a second time.
      result = done({}, window.close());
    } else {
      return false;
    }
    answer_call(invocation, std::move(result));
    return true;
  }

 private:
  // Turns a window status into the call's result and reports the operation only when it succeeded.
  Result<json::Value> done(std::string_view operation, Status status) {
    if (!status) return fail(status.error());
    if (observer_ && !operation.empty()) observer_(operation);
    return json::Value();
  }

  // May be empty; it is tested before each use.
  WindowOperationObserver observer_;
};

class PathPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "path"; }

  bool invoke(std::string_view operation, Invocation invocation) override {
    // Tested before anything is answered, so an unknown name leaves the call open for the caller
    // of invoke.
    if (!is_path_operation(operation)) return false;
    PluginArgs args(invocation);
    answer_call(invocation, run_path_operation(operation, args, invocation.web_view.app().context().identifier));
    return true;
  }
};

}  // namespace

std::unique_ptr<Plugin> event_plugin() { return std::make_unique<EventPlugin>(); }

std::unique_ptr<Plugin> window_plugin(WindowOperationObserver observer) {
  return std::make_unique<WindowPlugin>(std::move(observer));
}

std::unique_ptr<Plugin> path_plugin() { return std::make_unique<PathPlugin>(); }

}  // namespace kestrine::shell
