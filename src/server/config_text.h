// The raw text of JSON objects inside dedicatedserver.cfg: where each member's value stands, so a
// change can replace exactly those bytes and keep every other byte of the user's file, and the
// compact re-writing of a value that a changed settings object gets.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kestrine {

// One member of an object: its decoded name and the byte span [value_start, value_end) of its
// value, without the whitespace around it.
struct JsonMember {
  std::string key;
  size_t value_start = 0;
  size_t value_end = 0;
};

// The members, in text order, of the JSON object that begins at `begin` of `text` (after optional
// whitespace) and runs to the end of `text` (whitespace may follow it). The object is checked
// strictly first (nesting of 127 levels at most); a member repeated is listed each time.
// "not a JSON object" when the text is not one.
Result<std::vector<JsonMember>> json_object_members(std::string_view text, size_t begin = 0);

// A JSON value's text written anew in compact form: no whitespace outside strings, strings with the
// writer's minimal escaping, numbers as the writer writes them. A number the value type cannot
// carry exactly (an integer beyond 64 bits, a decimal past double precision) keeps its own text,
// so re-writing never changes a value. The text must be valid JSON.
std::string compact_json(std::string_view value_text);

}  // namespace kestrine
