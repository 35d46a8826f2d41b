#include "shell/responder.h"

#include <utility>

namespace kestrine::shell {

Responder::Responder(Deliver deliver)
    : answer_(std::move(deliver), CommandAnswer{false, kUnansweredCommand}) {}

void Responder::resolve(std::string json_text) { answer_.answer({true, std::move(json_text)}); }

void Responder::reject(std::string json_value_text) {
  answer_.answer({false, std::move(json_value_text)});
}

}  // namespace kestrine::shell
