// One call of a named command by the page.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "shell/access_rules.h"
#include "shell/responder.h"
#include "shell/web_view.h"

namespace kestrine::shell {

struct Invocation {
  std::string command;  // as called, compared byte for byte
  std::string args_json;  // the JSON text of the argument object
  // A raw byte body in place of JSON. Never set here: WebKit's message channel turns byte arrays
  // into plain objects, and no command of this program takes a byte body.
  bool bytes_payload = false;
  WebView web_view;  // the caller; gives the application handle and its window
  std::shared_ptr<Responder> responder;
  // A plug-in call: the scopes the page's access rules gave it. Empty for the program's commands.
  CallScopes scopes;
};

// Takes the call and answers it through its responder, now or later. False: the name is not
// handled, and the shell answers "Command {name} not found".
using CommandHandler = std::function<bool(Invocation)>;

}  // namespace kestrine::shell
