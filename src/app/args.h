// Argument readers: every command reads its arguments by key from the call's JSON object.
// A missing or mistyped argument fails the command with
//   "invalid args `{key}` for command `{command}`: {reason}".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/json.h"
#include "base/json_record.h"
#include "base/result.h"

namespace kestrine::app {

// The arguments of one call. A call whose body is raw bytes has no object.
class CommandArgs {
 public:
  // The call's text read as JSON. A text that did not parse fails every read with the reader's
  // message as the reason.
  CommandArgs(std::string_view command, std::shared_ptr<const Result<json::Value>> parsed)
      : command_(command), parsed_(std::move(parsed)) {}
  static CommandArgs bytes_payload(std::string_view command) {
    CommandArgs args(command, nullptr);
    args.bytes_ = true;
    return args;
  }
  // Parses the call's JSON text.
  static CommandArgs from_json(std::string_view command, std::string_view args_json);

  std::string_view command() const { return command_; }

  // Reads a required argument of type T.
  template <class T>
  Result<T> read(std::string_view key) const {
    KS_TRY_ASSIGN(value, lookup(key));
    if (value == nullptr) return fail(argument_error(key, fmt::format("command {} missing required key {}", command_, key)));
    auto result = json::from_value<T>(*value);
    if (!result) return fail(argument_error(key, result.error().message));
    return std::move(*result);
  }

  // Reads an optional argument: absent and null both give none.
  template <class T>
  Result<std::optional<T>> read_optional(std::string_view key) const {
    KS_TRY_ASSIGN(value, lookup(key));
    if (value == nullptr || value->is_null()) return std::optional<T>();
    auto result = json::from_value<T>(*value);
    if (!result) return fail(argument_error(key, result.error().message));
    return std::optional<T>(std::move(*result));
  }

 private:
  // The value under `key`, or nullptr when absent; fails for a bytes payload.
  Result<const json::Value*> lookup(std::string_view key) const;
  Error argument_error(std::string_view key, std::string_view reason) const;

  std::string command_;
  std::shared_ptr<const Result<json::Value>> parsed_;
  bool bytes_ = false;
};

}  // namespace kestrine::app
