/*
 * Reads a plug-in call's arguments by key out of one parsed JSON value. The constructors keep the
 * parse result even when it is a failure, and find reports it on the first read, so making the
 * reader needs no check. The typed readers all go through find and word their failures with error;
 * they differ in what an absent or null value means.
 */
#include "shell/plugin_args.h"

#include <fmt/format.h>

#include "base/json_record.h"

namespace kestrine::shell {

PluginArgs::PluginArgs(std::string_view operation, ParsedArguments parsed)
    : operation_(operation), parsed_(std::move(parsed)) {}

PluginArgs::PluginArgs(std::string_view operation, std::string_view args_json)
    : PluginArgs(operation, parse_arguments(args_json)) {}

// The command is the full name as called, so messages say "plugin:path|join" rather than "join".
PluginArgs::PluginArgs(const Invocation& invocation) : PluginArgs(invocation.command, arguments_of(invocation)) {}

Error PluginArgs::error(std::string_view key, std::string_view reason) const {
  return Error(fmt::format("invalid args `{}` for command `{}`: {}", key, operation_, reason));
}

Result<const json::Value*> PluginArgs::find(std::string_view key) const {
  if (!*parsed_) return fail(error(key, parsed_->error().message));
  if (!(*parsed_)->is_object()) return fail(error(key, "the arguments are not a JSON object"));
  // The pointer leads into the parsed value, which lives as long as something shares it; the typed
  // readers hand out copies instead.
  return (*parsed_)->find(key);
}

Result<std::string> PluginArgs::text(std::string_view key) const {
  KS_TRY_ASSIGN(value, find(key));
  // Only an absent key counts as missing; a null goes on to the conversion below.
  if (value == nullptr) return fail(error(key, fmt::format("command {} missing required key {}", operation_, key)));
  auto read = json::from_value<std::string>(*value);
  if (!read) return fail(error(key, read.error().message));
  return std::move(*read);
}

Result<std::optional<std::string>> PluginArgs::optional_text(std::string_view key) const {
  KS_TRY_ASSIGN(value, find(key));
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  auto read = json::from_value<std::string>(*value);
  if (!read) return fail(error(key, read.error().message));
  return std::optional<std::string>(std::move(*read));
}

Result<bool> PluginArgs::flag(std::string_view key, bool fallback) const {
  KS_TRY_ASSIGN(value, find(key));
  if (value == nullptr || value->is_null()) return fallback;
  auto read = json::from_value<bool>(*value);
  // A value that does not convert fails the call; the fallback does not cover it.
  if (!read) return fail(error(key, read.error().message));
  return *read;
}

Result<std::vector<std::string>> PluginArgs::texts(std::string_view key) const {
  KS_TRY_ASSIGN(value, find(key));
  if (value == nullptr) return fail(error(key, fmt::format("command {} missing required key {}", operation_, key)));
  auto read = json::from_value<std::vector<std::string>>(*value);
  if (!read) return fail(error(key, read.error().message));
  return std::move(*read);
}

}  // namespace kestrine::shell
