// The arguments of one plug-in operation, read by key from the call's JSON object. A missing or
// mistyped argument fails the operation with
//   "invalid args `{key}` for command `{operation}`: {reason}",
// the same wording the program's own commands use.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "shell/invocation.h"

namespace kestrine::shell {

class PluginArgs {
 public:
  PluginArgs(std::string_view operation, std::string_view args_json);
  // The arguments of a call, read as the shell read them, or now.
  explicit PluginArgs(const Invocation& invocation);

  // The value under `key`: none when absent; fails when the call's text is not a JSON object.
  Result<const json::Value*> find(std::string_view key) const;

  Result<std::string> text(std::string_view key) const;
  // Absent and null both give none.
  Result<std::optional<std::string>> optional_text(std::string_view key) const;
  // Absent and null both give `fallback`.
  Result<bool> flag(std::string_view key, bool fallback) const;
  Result<std::vector<std::string>> texts(std::string_view key) const;

  Error error(std::string_view key, std::string_view reason) const;

 private:
  PluginArgs(std::string_view operation, ParsedArguments parsed);

  std::string operation_;
  ParsedArguments parsed_;
};

}  // namespace kestrine::shell
