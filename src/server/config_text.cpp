/*
 * Walks JSON text byte by byte to find where values begin and end, and re-writes values in compact
 * form. json_object_members has the strict parser accept the text first, because the skip helpers
 * only count quotes and brackets and rely on valid input. compact_json makes no such check and
 * leaves validity to its caller. Its numbers pass through rewritten_number, which keeps the
 * writer's form only when decimal_value finds both texts equal.
 */
#include "server/config_text.h"

#include <cstdint>
#include <optional>
#include <tuple>

#include "base/json.h"

namespace kestrine {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skip_space(std::string_view text, size_t i) {
  while (i < text.size() && is_space(text[i])) ++i;
  return i;
}

// Past the string that opens at `i`; the text is valid JSON.
size_t skip_string(std::string_view text, size_t i) {
  for (++i; i < text.size() && text[i] != '"'; ++i) {
    // A backslash takes the next byte with it, so an escaped quote does not end the string: "a\"b"
    // is skipped whole.
    if (text[i] == '\\') ++i;
  }
  return i + 1;
}

bool is_number_byte(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

// Past the value that starts at `i`; the text is valid JSON.
size_t skip_value(std::string_view text, size_t i) {
  if (i >= text.size()) return text.size();
  if (text[i] == '"') return skip_string(text, i);
  if (text[i] == '{' || text[i] == '[') {
    size_t depth = 0;
    for (; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '"') {
        // Strings are jumped over so that brackets inside them do not count, as in {"a":"}"}. The
        // 1 is taken off because the loop's own step adds it back.
        i = skip_string(text, i) - 1;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
    }
    return text.size();
  }
  while (i < text.size() && !is_space(text[i]) && text[i] != ',' && text[i] != '}' && text[i] != ']') ++i;
  return i;
}

// A number's exact decimal value: its sign, its significant digits and where the decimal point
// stands before them. None for text that is no number.
using DecimalValue = std::tuple<bool, std::string, int64_t>;

// Two spellings of one number give equal tuples: 1.50e3 collects the digits 150 with the point at
// 1 + 3 = 4, and 1500 has it at 4 too; both end as 15 with point 4.
std::optional<DecimalValue> decimal_value(std::string_view number) {
  size_t i = 0;
  const bool negative = i < number.size() && number[i] == '-';
  if (negative) ++i;
  std::string digits;
  int64_t point = 0;
  for (; i < number.size() && number[i] >= '0' && number[i] <= '9'; ++i, ++point) digits += number[i];
  if (i < number.size() && number[i] == '.') {
    for (++i; i < number.size() && number[i] >= '0' && number[i] <= '9'; ++i) digits += number[i];
  }
  if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
    ++i;
    const bool down = i < number.size() && number[i] == '-';
    if (i < number.size() && (number[i] == '-' || number[i] == '+')) ++i;
    int64_t exponent = 0;
    for (; i < number.size() && number[i] >= '0' && number[i] <= '9'; ++i) {
      // Far beyond any double; only equality matters, and such a number never equals one.
      if (exponent < (int64_t{1} << 40)) exponent = exponent * 10 + (number[i] - '0');
    }
    point += down ? -exponent : exponent;
  }
  if (i != number.size() || digits.empty()) return std::nullopt;
  const size_t first = digits.find_first_not_of('0');
  // Zeros are equal whatever their exponent, but the sign is kept, so -0 and 0 differ.
  if (first == std::string::npos) return DecimalValue{negative, "", 0};
  // Each leading zero dropped moves the point: 0.05 has digits 005 and point 1, which become 5 and
  // -1, the same as 5e-2. Trailing zeros go without touching it.
  point -= static_cast<int64_t>(first);
  digits.erase(0, first);
  digits.erase(digits.find_last_not_of('0') + 1);
  return DecimalValue{negative, digits, point};
}

// The writer's text of a number when it stands for exactly the same value, else the number's own.
std::string rewritten_number(std::string_view number) {
  auto value = json::parse(number);
  if (!value) return std::string(number);
  std::string written = json::write(*value);
  const auto before = decimal_value(number);
  // Compared as decimal text, since comparing parsed doubles would hide the digits that parsing
  // had already rounded away.
  if (!before || before != decimal_value(written)) return std::string(number);
  return written;
}

}  // namespace

Result<std::vector<JsonMember>> json_object_members(std::string_view text, size_t begin) {
  auto refuse = [] { return fail("not a JSON object"); };
  if (begin > text.size()) return refuse();
  auto parsed = json::parse(text.substr(begin));
  if (!parsed) return fail(parsed.error());
  if (!parsed->is_object()) return refuse();

  std::vector<JsonMember> members;
  // Offsets count from the start of `text`, not from `begin`. In {"a": 1, "b": 2} the values get
  // the spans [6, 7) and [14, 15).
  size_t i = skip_space(text, begin) + 1;
  i = skip_space(text, i);
  if (i < text.size() && text[i] == '}') return members;
  while (i < text.size() && text[i] == '"') {
    const size_t key_end = skip_string(text, i);
    // The name is decoded, so one written with escapes compares equal to its plain spelling.
    auto key = json::parse(text.substr(i, key_end - i));
    if (!key || !key->is_string()) return refuse();
    i = skip_space(text, key_end);
    if (i >= text.size() || text[i] != ':') return refuse();
    const size_t value_start = skip_space(text, i + 1);
    const size_t value_end = skip_value(text, value_start);
    members.push_back(JsonMember{*key->as_string(), value_start, value_end});
    i = skip_space(text, value_end);
    if (i >= text.size() || text[i] != ',') break;
    i = skip_space(text, i + 1);
  }
  if (i >= text.size() || text[i] != '}') return refuse();
  return members;
}

std::string compact_json(std::string_view value_text) {
  std::string out;
  out.reserve(value_text.size());
  for (size_t i = 0; i < value_text.size();) {
    const char c = value_text[i];
    if (is_space(c)) {
      ++i;
    } else if (c == '"') {
      const size_t end = skip_string(value_text, i);
      const std::string_view literal = value_text.substr(i, end - i);
      auto decoded = json::parse(literal);
      out += decoded && decoded->is_string() ? json::quote(*decoded->as_string()) : std::string(literal);
      i = end;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      // The number is taken as one run, as its digits can't be re-written one at a time. The e in
      // true or false never gets here, because a run starts only at a digit or a minus sign.
      size_t end = i;
      while (end < value_text.size() && is_number_byte(value_text[end])) ++end;
      out += rewritten_number(value_text.substr(i, end - i));
      i = end;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

}  // namespace kestrine
