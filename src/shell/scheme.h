// Custom URI schemes: a request, its answer and the one-shot responder that carries it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "shell/app_handle.h"
#include "shell/one_shot.h"

namespace kestrine::shell {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct SchemeRequest {
  std::string uri;
  std::string path;  // as sent, not decoded
  std::string method;
  HeaderList headers;
};

struct SchemeResponse {
  int status = 200;
  std::string content_type;
  HeaderList headers;
  std::string body;
};

// Who asked: the application and the label of the requesting web view.
struct SchemeRequestContext {
  AppHandle app;
  std::string web_view_label;
};

// Thread-safe; the first answer wins. Dropped unanswered, it answers 500 itself.
class SchemeResponder {
 public:
  using Deliver = std::function<void(SchemeResponse)>;
  explicit SchemeResponder(Deliver deliver)
      : answer_(std::move(deliver), SchemeResponse{500, "text/plain", {}, "Internal Server Error"}) {}

  void respond(SchemeResponse response) { answer_.answer(std::move(response)); }

 private:
  OneShot<SchemeResponse> answer_;
};

// Called on the main thread for every request of its scheme; must return at once and may answer
// later from any thread.
using AsyncSchemeHandler = std::function<void(SchemeRequestContext, SchemeRequest,
                                              std::shared_ptr<SchemeResponder>)>;

}  // namespace kestrine::shell
