// The shell's page plug-ins. Each is called as "plugin:<name>|<operation>" once the page's access
// rules have let the call through, with the scopes the rules gave it.
//
// The event, window and path plug-ins are the shell's own and always present; the program adds
// the dialog, file-system, HTTP fetch and shell-open plug-ins.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/http.h"
#include "base/json.h"
#include "base/result.h"
#include "platform/shell_open.h"
#include "shell/dialogs.h"
#include "shell/invocation.h"
#include "shell/plugin.h"

namespace kestrine::shell {

// Answers the call with the value as JSON, or rejects it with the message.
void answer_call(const Invocation& invocation, Result<json::Value> result);

// listen {event} -> listener id; unlisten {event, eventId} -> null; emit {event,
// payload} -> null (sent to every web view).
std::unique_ptr<Plugin> event_plugin();

// Told of every window operation the page has carried out, by its name ("minimize", "close", ...).
using WindowOperationObserver = std::function<void(std::string_view operation)>;

// The calling page's own window: minimize, toggle_maximize, internal_toggle_maximize (a double
// click on a drag region), close, start_dragging, is_maximized.
std::unique_ptr<Plugin> window_plugin(WindowOperationObserver observer = {});

// Known folders and path helpers; see path_operations.h.
std::unique_ptr<Plugin> path_plugin();

// message {title?, message, kind?, okLabel?, cancelLabel?} -> bool; open {title?, defaultPath?,
// directory?, multiple?, recursive?, filters?} -> null, a path or a list of paths; save {title?,
// defaultPath?, filters?} -> null or a path. Picked paths become reachable by the file-system
// plug-in for the rest of the process.
std::unique_ptr<Plugin> dialog_plugin(std::unique_ptr<DialogProvider> provider);

// See fs_operations.h; the work runs on the shared pool.
std::unique_ptr<Plugin> fs_plugin();

// The page's HTTP fetch: fetch, fetch_send, fetch_read_body, fetch_cancel, fetch_cancel_body
// (see http_fetch.h), held to the URL scopes of the page's access rules. `settings` is read as
// each request is sent.
std::unique_ptr<Plugin> http_plugin(std::function<http::ClientSettings()> settings);

// open {path}: an http, https, mailto or tel link with the desktop's default program.
std::unique_ptr<Plugin> shell_open_plugin(platform::ShellOpener& opener);

}  // namespace kestrine::shell
