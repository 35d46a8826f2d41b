// Base64 (RFC 4648) in the two alphabets and the two padding rules the program meets: bytes
// travelling inside JSON text (standard, padded), PKCE values and token claims (URL-safe, no
// padding), codes the user pastes (any of the four). Decoding is strict: a character outside the alphabet, padding where the rule forbids or lacks it, and
// leftover bits that are not zero all refuse the text, so one text never decodes two ways.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrine {

enum class Base64Alphabet {
  Standard,  // A-Z a-z 0-9 + /
  UrlSafe,   // A-Z a-z 0-9 - _
};

enum class Base64Padding {
  Canonical,  // '=' fills the last group to four characters, exactly as an encoder writes it
  None,       // no '=' at all
};

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet = Base64Alphabet::Standard,
                          Base64Padding padding = Base64Padding::Canonical);

// The bytes, or none when the text is not exactly what the encoder would have written.
std::optional<std::string> base64_decode(std::string_view text, Base64Alphabet alphabet, Base64Padding padding);

}  // namespace kestrine
