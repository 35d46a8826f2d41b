#include "app/args.h"

namespace kestrine::app {

CommandArgs CommandArgs::from_json(std::string_view command, std::string_view args_json) {
  auto parsed = json::parse(args_json);
  if (parsed) return CommandArgs(command, std::move(*parsed));
  CommandArgs args(command, json::Value());
  args.parse_error_ = parsed.error().message;
  return args;
}

Result<const json::Value*> CommandArgs::lookup(std::string_view key) const {
  if (bytes_) {
    return fail(argument_error(
        key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command_, key)));
  }
  if (parse_error_) return fail(argument_error(key, *parse_error_));
  return object_.find(key);
}

Error CommandArgs::argument_error(std::string_view key, std::string_view reason) const {
  return Error(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason));
}

}  // namespace kestrine::app
