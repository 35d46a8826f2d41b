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

// The text that settles the page's promise: "ok:" or "error:", then the answer's JSON. The page
// receives it as the message of the reply's error, the one reply WebKit carries as plain text.
// Invalid UTF-8 is replaced (WebKit would deliver nothing for it); a NUL byte, which no JSON text
// holds unescaped and which would cut the text short, turns the answer into a failure.
std::string page_reply_text(const CommandAnswer& answer);

inline constexpr const char* kAnswerNotSendable = "\"The command's answer could not be sent to the page.\"";

}  // namespace kestrine::shell
