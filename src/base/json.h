// Strict JSON: the one reader and writer of the program (being written; quote() is usable now).
#pragma once

#include <string>
#include <string_view>

namespace kestrine::json {

// The text as a compact JSON string literal, quotes included; escapes only '"', '\\' and
// control characters.
std::string quote(std::string_view text);

}  // namespace kestrine::json
