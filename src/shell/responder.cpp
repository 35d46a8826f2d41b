/*
 * Hands a command's result or failure to a one-shot channel, and builds the text that settles the
 * page's promise from whichever answer came first.
 */
#include "shell/responder.h"

#include <utility>

#include "base/text.h"

namespace kestrine::shell {

Responder::Responder(Deliver deliver)
    : answer_(std::move(deliver), CommandAnswer{false, kUnansweredCommand}) {}

void Responder::resolve(std::string json_text) { answer_.answer({true, std::move(json_text)}); }

void Responder::reject(std::string json_value_text) {
  answer_.answer({false, std::move(json_value_text)});
}

std::string page_reply_text(const CommandAnswer& answer) {
  std::string_view prefix = answer.success ? "ok:" : "error:";
  std::string_view json = answer.json;
  // Checked before the prefix is written, because a success must still be able to turn into
  // "error:" here.
  if (json.find('\0') != std::string_view::npos) {
    prefix = "error:";
    json = kAnswerNotSendable;
  }
  std::string text;
  if (is_valid_utf8(json)) {
    text.reserve(prefix.size() + json.size());
    text.append(prefix).append(json);
  } else {
    text.append(prefix).append(lossy_utf8(json));
  }
  return text;
}

}  // namespace kestrine::shell
