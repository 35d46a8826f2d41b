/*
 * Parses a call's JSON text and finds values in it by key, putting every lookup failure into one
 * message form.
 */
#include "app/args.h"

namespace kestrine::app {

CommandArgs CommandArgs::from_json(std::string_view command, std::string_view args_json) {
  return CommandArgs(command, std::make_shared<const Result<json::Value>>(json::parse(args_json)));
}

Result<const json::Value*> CommandArgs::lookup(std::string_view key) const {
  if (bytes_) {
    return fail(argument_error(
        key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command_, key)));
  }
  // A bytes payload leaves parsed_ null, so the bytes_ check has to come before this dereference.
  if (!*parsed_) return fail(argument_error(key, parsed_->error().message));
  return (*parsed_)->find(key);
}

Error CommandArgs::argument_error(std::string_view key, std::string_view reason) const {
  return Error(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason));
}

}  // namespace kestrine::app
