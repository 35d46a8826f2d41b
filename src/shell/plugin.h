// A shell plug-in: a family of page operations called as "plugin:<name>|<operation>".
#pragma once

#include <string_view>

#include "base/result.h"
#include "shell/invocation.h"

namespace kestrine::shell {

class Plugin {
 public:
  virtual ~Plugin() = default;

  virtual std::string_view name() const = 0;

  // Once, on the main thread, after the windows exist and before the setup hook.
  virtual Status initialize(AppHandle) { return {}; }

  // Same contract as a CommandHandler, for the operation after "plugin:<name>|".
  virtual bool invoke(std::string_view operation, Invocation invocation) = 0;
};

}  // namespace kestrine::shell
