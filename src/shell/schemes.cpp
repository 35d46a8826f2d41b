// Custom URI schemes on the web context: the page origin and the asynchronous handlers.
#include "shell/gtk_state.h"
#include "shell/main_loop.h"
#include "shell/page_origin.h"

namespace kestrine::shell::detail {

namespace {

struct SchemeEntry {
  // Weak, because the entry lives as long as the scheme's registration and must not keep the
  // application alive for that time.
  std::weak_ptr<AppState> app;
  AsyncSchemeHandler handler;
};

// Hands the answer to WebKit and drops the references created here. The caller's reference on the
// request is left alone; make_responder's callback releases it afterwards.
void finish(WebKitURISchemeRequest* request, const SchemeResponse& answer) {
  // Copies the body, so the stream does not depend on `answer`, which goes away with the posted
  // callback.
  GBytes* body = g_bytes_new(answer.body.data(), answer.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
  if (!answer.content_type.empty()) {
    webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
  }
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (!answer.content_type.empty()) soup_message_headers_replace(headers, "Content-Type", answer.content_type.c_str());
  // Appended rather than replaced, so a handler can give the same header name more than once.
  for (const auto& [name, value] : answer.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(body);
}

std::shared_ptr<SchemeResponder> make_responder(WebKitURISchemeRequest* request) {
  // Keeps the request alive after on_request returns, since the answer may come much later. The
  // posted callback releases it, once, because the responder delivers a single answer.
  g_object_ref(request);
  return std::make_shared<SchemeResponder>([request](SchemeResponse answer) {
    // A handler may answer from any thread, but the WebKit request is finished and released on the
    // main thread only.
    post_to_main([request, answer = std::move(answer)] {
      finish(request, answer);
      g_object_unref(request);
    });
  });
}

// Copies everything into owned strings, so a handler can use the request after on_request has
// returned. Null texts become empty strings.
SchemeRequest read_request(WebKitURISchemeRequest* request) {
  auto text = [](const char* chars) { return chars != nullptr ? std::string(chars) : std::string(); };
  SchemeRequest read{text(webkit_uri_scheme_request_get_uri(request)),
                     text(webkit_uri_scheme_request_get_path(request)),
                     text(webkit_uri_scheme_request_get_http_method(request)),
                     {}};
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request); headers != nullptr) {
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, headers);
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&iter, &name, &value)) read.headers.emplace_back(name, value);
  }
  return read;
}

void on_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* entry = static_cast<SchemeEntry*>(data);
  auto app = entry->app.lock();
  // Made before the application is checked: if it is gone, returning drops the only responder, and
  // the page gets the 500 answer instead of waiting.
  auto responder = make_responder(request);
  if (!app) return;  // the dropped responder answers

  // The label stays empty when none of the application's web views is the one asking.
  SchemeRequestContext context{AppHandle(app), {}};
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  for (const auto& web_view : app->web_views) {
    if (web_view->view == view) context.web_view_label = web_view->label;
  }
  // The last reference to the responder moves into the handler, so a handler that lets go of it
  // without answering still produces the 500.
  entry->handler(std::move(context), read_request(request), std::move(responder));
}

void add_scheme(const std::shared_ptr<AppState>& app, const std::string& scheme, AsyncSchemeHandler handler) {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(app->web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  // Owned by the web context from the registration on; the callback given with it deletes the
  // entry.
  auto* entry = new SchemeEntry{app, std::move(handler)};
  webkit_web_context_register_uri_scheme(app->web_context, scheme.c_str(), on_request, entry,
                                         [](gpointer data) { delete static_cast<SchemeEntry*>(data); });
}

}  // namespace

void register_schemes(const std::shared_ptr<AppState>& app,
                      std::vector<std::pair<std::string, AsyncSchemeHandler>> schemes) {
  // Page files are served through the same path as the other schemes. This handler answers before
  // it returns, yet the reply still goes through post_to_main.
  add_scheme(app, std::string(kPageScheme), [](SchemeRequestContext context, SchemeRequest request,
                                                std::shared_ptr<SchemeResponder> responder) {
    responder->respond(serve_page_file(context.app.context(), request.path));
  });
  for (auto& [scheme, handler] : schemes) add_scheme(app, scheme, std::move(handler));
}

}  // namespace kestrine::shell::detail
