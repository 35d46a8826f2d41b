// One call of a named command by the page.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "shell/access_rules.h"
#include "shell/responder.h"
#include "shell/web_view.h"

namespace kestrine::shell {

// The most bytes a call's command name and argument text may hold together; a larger call is
// refused before anything reads its text. The largest argument the page sends is the mod profile
// that write_mod_profile saves: at most 4 MiB as its file holds it, pretty-printed, and less as
// the page's compact text; the rest is room for the other arguments.
inline constexpr std::size_t kMaxCallBytes = 5 * 1024 * 1024;
inline constexpr const char* kCallTooLarge = "The call's arguments exceed the 5 MiB limit.";
// Argument texts up to this size are read where the call is handled, the main thread included;
// a larger one is read beforehand away from it.
inline constexpr std::size_t kArgumentsReadInPlace = 64 * 1024;
// The most bytes of larger argument texts that may wait to be read at once: room for three calls
// at the limit. A call beyond it is refused at once, and the page may send it again later.
inline constexpr std::size_t kLargeCallsWaitingBytes = 16 * 1024 * 1024;
inline constexpr const char* kTooManyLargeCalls =
    "Too many large calls are waiting to be read; try again once they have finished.";

// An argument text read as JSON, shared by whoever reads the call's arguments.
using ParsedArguments = std::shared_ptr<const Result<json::Value>>;

inline ParsedArguments parse_arguments(std::string_view args_json) {
  return std::make_shared<const Result<json::Value>>(json::parse(args_json));
}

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
  // `args_json` already read, when the shell read it away from the main thread (a large text).
  ParsedArguments parsed_args;
};

// The call's arguments read as JSON: the shell's reading when it made one, else one made now.
inline ParsedArguments arguments_of(const Invocation& invocation) {
  return invocation.parsed_args ? invocation.parsed_args : parse_arguments(invocation.args_json);
}

// Takes the call and answers it through its responder, now or later. False: the name is not
// handled, and the shell answers "Command {name} not found".
using CommandHandler = std::function<bool(Invocation)>;

}  // namespace kestrine::shell
