// Page calls ("invoke"), events to every web view and per-call channels; all of them only with
// web views that show one of the application's own pages.
#include <fmt/format.h>

#include <atomic>
#include <charconv>

#include "base/elastic_pool.h"
#include "base/json.h"
#include "shell/channel.h"
#include "shell/gtk_state.h"
#include "shell/large_calls.h"
#include "shell/main_loop.h"
#include "shell/page_origin.h"
#include "shell/test_hooks.h"

namespace kestrine::shell {

namespace detail {

namespace {

constexpr std::string_view kPluginPrefix = "plugin:";

// The page's promise settles with the reply's error message, whose text the page reads as "ok:"
// or "error:" and the answer's JSON. The reply carries that text without any script value: a
// reply value would have to be made in the script context WebKit reads its replies in, which
// WebKit drops and replaces when it likes, and a value made in any other context is freed through
// the wrong JavaScript machine. Nothing here holds a script value or context past the call.
void answer_page(WebKitScriptMessageReply* reply, const CommandAnswer& answer) {
  std::string text = page_reply_text(answer);
  webkit_script_message_reply_return_error_message(reply, text.c_str());
}

std::shared_ptr<Responder> make_responder(WebKitScriptMessageReply* reply) {
  webkit_script_message_reply_ref(reply);
  return std::make_shared<Responder>([reply](CommandAnswer answer) {
    // Always queued: the reply belongs to the main thread.
    post_to_main([reply, answer = std::move(answer)] {
      answer_page(reply, answer);
      webkit_script_message_reply_unref(reply);
    });
  });
}

// The call's command name and argument text as the page posted them. A text is copied out of the
// script value only once its length shows that the call may be within the limit.
struct PostedCall {
  std::optional<std::string> command;
  std::optional<std::string> args;
  bool too_large = false;
};

#if KESTRINE_TEST_HOOKS
std::atomic<std::uint64_t> text_bytes_read{0};
#endif

std::string string_of(JSCValue* value) {
  gchar* chars = jsc_value_to_string(value);
  std::string text = chars != nullptr ? chars : "";
  g_free(chars);
#if KESTRINE_TEST_HOOKS
  text_bytes_read += text.size();
#endif
  return text;
}

// Every value made here belongs to the context the message came in, and is dropped before the
// signal returns.
PostedCall read_posted_call(JSCValue* message) {
  PostedCall call;
  if (!jsc_value_is_object(message)) return call;
  JSCValue* command = jsc_value_object_get_property(message, "command");
  JSCValue* args = jsc_value_object_get_property(message, "args");
  if (jsc_value_is_string(command) && jsc_value_is_string(args)) {
    // Script strings count UTF-16 code units, and the UTF-8 form of a text has at least as many
    // bytes as it has units: a call with more units than the limit is refused without a copy.
    JSCValue* measure =
        jsc_context_evaluate(jsc_value_get_context(message), "(function (a, b) { return a.length + b.length; })", -1);
    JSCValue* units = jsc_value_function_call(measure, JSC_TYPE_VALUE, command, JSC_TYPE_VALUE, args, G_TYPE_NONE);
    double length = units != nullptr && jsc_value_is_number(units) ? jsc_value_to_double(units) : -1;
    if (units != nullptr) g_object_unref(units);
    g_object_unref(measure);
    if (length < 0 || length > static_cast<double>(kMaxCallBytes)) {
      call.too_large = length >= 0;
    } else {
      call.command = string_of(command);
      call.args = string_of(args);
      call.too_large = call.command->size() + call.args->size() > kMaxCallBytes;
    }
  }
  g_object_unref(args);
  g_object_unref(command);
  return call;
}

// Who is calling: the window and web view, and whether the page is the application's own.
Caller caller_of(const WebViewState* web_view) {
  Caller caller;
  if (web_view == nullptr) return caller;
  caller.window = web_view->window->label;
  caller.web_view = web_view->label;
  const char* uri = web_view->view != nullptr ? webkit_web_view_get_uri(web_view->view) : nullptr;
  caller.page_url = uri != nullptr ? uri : "";
  caller.local = is_page_url(caller.page_url);
  return caller;
}

// Hands the call to the plug-in it names, or to the command handler. False: nobody took it.
// Only calls from the application's own pages get here; plug-in calls then pass the page's
// access rules as well.
bool route(AppState& app, Invocation invocation) {
  std::string_view name = invocation.command;
  if (name.starts_with(kPluginPrefix)) {
    auto scopes = app.access_rules->authorize(name, caller_of(invocation.web_view.internal().get()));
    if (!scopes) {
      invocation.responder->reject(json::quote(scopes.error().message));
      return true;
    }
    invocation.scopes = std::move(*scopes);
    name.remove_prefix(kPluginPrefix.size());
    size_t bar = name.find('|');
    if (bar == std::string_view::npos) return false;
    for (const auto& plugin : app.plugins) {
      if (plugin->name() == name.substr(0, bar)) {
        // Copied first: `name` points into the invocation that is moved into the call.
        std::string operation(name.substr(bar + 1));
        return plugin->invoke(operation, std::move(invocation));
      }
    }
    return false;
  }
  return app.invoke_handler && app.invoke_handler(std::move(invocation));
}

// Routes the call; a name nobody handles is answered "Command {} not found". The responder is
// kept until the handler has said whether it took the call, so such a name is not answered as a
// dropped call.
void route_or_refuse(AppState& app, Invocation invocation) {
  std::shared_ptr<Responder> responder = invocation.responder;
  std::string command = invocation.command;
  if (!route(app, std::move(invocation))) responder->reject(json::quote(fmt::format("Command {} not found", command)));
}

ElasticPool& large_argument_lane() {
  // Never destroyed, like the shared pool: the process ends without joining its threads.
  static ElasticPool* lane = new ElasticPool(1);
  return *lane;
}

LargeCallBudget& large_call_budget() {
  static LargeCallBudget* budget = new LargeCallBudget(kLargeCallsWaitingBytes);
  return *budget;
}

gboolean on_invoke(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
  auto* state = static_cast<WebViewState*>(data);
  auto responder = make_responder(reply);

  PostedCall call = read_posted_call(message);
  auto app = state->app.lock();
  if (call.too_large) {
    responder->reject(json::quote(kCallTooLarge));
    return TRUE;
  }
  if (!call.command || !call.args || !app) {
    responder->reject(json::quote("The page sent a call the shell cannot read."));
    return TRUE;
  }

  std::shared_ptr<WebViewState> caller;
  for (const auto& web_view : app->web_views) {
    if (web_view.get() == state) caller = web_view;
  }
  // Any page the web view shows can post to the handler; only the program's own may call it.
  if (!caller || !caller_of(caller.get()).local) {
    responder->reject(json::quote(kForeignCallerMessage));
    return TRUE;
  }
  Invocation invocation{std::move(*call.command), std::move(*call.args), false, WebView(caller), responder, {}, {}};
  if (invocation.args_json.size() <= kArgumentsReadInPlace) {
    route_or_refuse(*app, std::move(invocation));
    return TRUE;
  }
  // A large text is read on a lane of its own, one text at a time however many the page sends,
  // and the window never waits for it; the call is then routed from the main thread like any
  // other, with the value read. Its bytes count against the large calls waiting until then.
  LargeCallBudget::Hold hold = large_call_budget().take(invocation.args_json.size());
  if (!hold) {
    responder->reject(json::quote(kTooManyLargeCalls));
    return TRUE;
  }
  large_argument_lane().spawn([app = state->app, invocation = std::move(invocation), hold = std::move(hold)]() mutable {
    invocation.parsed_args = parse_arguments(invocation.args_json);
    post_to_main([app = std::move(app), invocation = std::move(invocation), hold = std::move(hold)]() mutable {
      if (auto running = app.lock()) route_or_refuse(*running, std::move(invocation));
    });
  });
  return TRUE;
}

}  // namespace

void connect_invoke_handler(WebKitUserContentManager* manager, WebViewState* web_view) {
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "invoke", nullptr);
  g_signal_connect(manager, "script-message-with-reply-received::invoke", G_CALLBACK(on_invoke), web_view);
}

}  // namespace detail

#if KESTRINE_TEST_HOOKS
std::uint64_t page_text_bytes_read() { return detail::text_bytes_read; }
#endif

void AppHandle::emit(std::string_view event, std::string_view payload_json) const {
  if (!state_) return;
  std::string script = fmt::format("window.__KESTRINE_IPC__&&window.__KESTRINE_IPC__.event({},{})",
                                   json::quote(event), json::quote(payload_json.empty() ? "null" : payload_json));
  for (const auto& web_view : state_->web_views) detail::run_script(web_view, script);
}

std::optional<std::uint64_t> Channel::id_from_marker(std::string_view marker) {
  constexpr std::string_view kPrefix = "__CHANNEL__:";
  if (!marker.starts_with(kPrefix)) return std::nullopt;
  marker.remove_prefix(kPrefix.size());
  std::uint64_t id = 0;
  auto [end, error] = std::from_chars(marker.data(), marker.data() + marker.size(), id);
  if (error != std::errc() || end != marker.data() + marker.size() || marker.empty()) return std::nullopt;
  return id;
}

void Channel::send(std::string_view message_json) const {
  if (!web_view_.internal()) return;
  detail::run_script(web_view_.internal(),
                     fmt::format("window.__KESTRINE_IPC__&&window.__KESTRINE_IPC__.channel({},{})", id_,
                                 json::quote(message_json)));
}

}  // namespace kestrine::shell
