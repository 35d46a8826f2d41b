// The one-shot answer channel of one page call.
#pragma once

#include <functional>
#include <string>

#include "shell/one_shot.h"

namespace kestrine::shell {

struct CommandAnswer {
  bool success = false;
  // Success: the result as JSON text. Failure: a JSON value, for this program a JSON string.
  std::string json;
};

// Thread-safe; the first answer wins. Dropped without an answer, it answers the page with
// kUnansweredCommand itself, so no promise in the page waits forever.
class Responder {
 public:
  using Deliver = std::function<void(CommandAnswer)>;

  explicit Responder(Deliver deliver);

  void resolve(std::string json_text);
  void reject(std::string json_value_text);
  bool answered() const { return answer_.answered(); }

 private:
  OneShot<CommandAnswer> answer_;
};

// The failure a dropped responder answers, as a JSON string.
inline constexpr const char* kUnansweredCommand = "\"The command ended without an answer.\"";

}  // namespace kestrine::shell
