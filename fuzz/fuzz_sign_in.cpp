// Feeds arbitrary text to the parsers of what the mod site and the user hand the sign-in: base64
// (pasted codes, token claims), form-encoded fields (callback links, answers), callback links,
// access-token claims and answer bodies in any charset. Strict base64 must decode only what
// encodes back to the same text; form fields must survive a round trip; decoded text must be
// valid UTF-8.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/text.h"
#include "base/url.h"
#include "nexus/request_layer.h"
#include "nexus/session_identity.h"
#include "nexus/sign_in.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrine;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  for (auto alphabet : {Base64Alphabet::Standard, Base64Alphabet::UrlSafe}) {
    for (auto padding : {Base64Padding::Canonical, Base64Padding::None}) {
      if (auto bytes = base64_decode(text, alphabet, padding)) check(base64_encode(*bytes, alphabet, padding) == text);
    }
  }

  FormPairs pairs = parse_form_urlencoded(text);
  for (const auto& [name, value] : pairs) check(is_valid_utf8(name) && is_valid_utf8(value));
  check(parse_form_urlencoded(form_urlencode(pairs)) == pairs);

  if (auto fields = nexus::parse_sign_in_callback(text)) {
    for (const auto& [name, value] : *fields) check(is_valid_utf8(name) && is_valid_utf8(value));
  }
  if (auto user = nexus::identity_from_access_token(text)) {
    check(user->user_id >= 1 && user->user_id <= nexus::kLargestUserId);
  }

  // The first line names the Content-Type, the rest is the body.
  size_t newline = text.find('\n');
  std::optional<std::string_view> content_type;
  std::string_view body = text;
  if (newline != std::string_view::npos) {
    content_type = text.substr(0, newline);
    body = text.substr(newline + 1);
  }
  check(is_valid_utf8(nexus::decode_answer_text(body, content_type)));
  return 0;
}
