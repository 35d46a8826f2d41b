/* The baseline of the start-up benchmark: a bare WebKitGTK window that serves a page's built
 * files from a folder over a custom scheme (as the application does, minus everything else) and
 * shows itself when the page has finished loading.
 *
 *   bare_webview <page build folder>
 */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

/* Points into argv, so it stays valid for the whole run. main sets it before the page load starts,
   and the scheme handler then joins it with the path of each request. */
static const char *page_folder;

/* The first matching suffix decides, and case counts: "a.js" gets text/javascript, while "a.JS"
   falls through to the plain binary type. */
static const char *content_type(const char *path) {
  if (g_str_has_suffix(path, ".html")) return "text/html";
  if (g_str_has_suffix(path, ".js")) return "text/javascript";
  if (g_str_has_suffix(path, ".css")) return "text/css";
  if (g_str_has_suffix(path, ".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

/* Finishes the request exactly once, either with an error or with the file's bytes. */
static void serve(WebKitURISchemeRequest *request, gpointer unused) {
  (void)unused;
  const char *path = webkit_uri_scheme_request_get_path(request);
  char *file = g_build_filename(page_folder, path, NULL);
  char *bytes = NULL;
  gsize size = 0;
  GError *error = NULL;
  /* The ".." test runs first, so such a path is refused before any read and leaves error NULL; the
     next line then makes the error that the finish call needs. */
  if (strstr(path, "..") != NULL || !g_file_get_contents(file, &bytes, &size, &error)) {
    if (error == NULL) error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  } else {
    /* The stream takes over bytes and releases them with g_free. The unref below drops only this
       function's reference, as the request holds its own. */
    GInputStream *stream = g_memory_input_stream_new_from_data(bytes, (gssize)size, g_free);
    webkit_uri_scheme_request_finish(request, stream, (gint64)size, content_type(path));
    g_object_unref(stream);
  }
  g_free(file);
}

/* WebKit also reports a finished load after a failed one, so the window appears in that case too. */
static void on_load_changed(WebKitWebView *view, WebKitLoadEvent event, gpointer window) {
  (void)view;
  if (event == WEBKIT_LOAD_FINISHED) gtk_widget_show(GTK_WIDGET(window));
}

int main(int argc, char **argv) {
  if (argc != 2) {
    g_printerr("usage: bare_webview <page build folder>\n");
    return 2;
  }
  page_folder = argv[1];
  gtk_init(NULL, NULL);

  WebKitWebContext *context = webkit_web_context_get_default();
  WebKitSecurityManager *security = webkit_web_context_get_security_manager(context);
  /* The scheme's registrations come before the load, whose first request already depends on them. */
  webkit_security_manager_register_uri_scheme_as_secure(security, "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
  webkit_web_context_register_uri_scheme(context, "app", serve, NULL, NULL);

  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare-webview");
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
  GtkWidget *view = webkit_web_view_new_with_context(context);
  gtk_container_add(GTK_CONTAINER(window), view);
  /* Showing the window later does not show its children, so the view is made visible here. */
  gtk_widget_show(view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), window);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "app://localhost/index.html");
  gtk_main();
  return 0;
}
