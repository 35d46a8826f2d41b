// The two record sources: streaming JSON text and a parsed Value.
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <locale.h>

#include <fmt/format.h>

#include "base/json_record.h"
#include "base/text.h"

namespace kestrine::json {

namespace {

// Rust-style debug text of a string, as the "invalid type: string …" message shows it.
std::string debug_string(std::string_view text) {
  // Works byte by byte. Multi-byte UTF-8 passes through unchanged except for the C1 range, and the
  // result carries its own surrounding quotes.
  std::string out = "\"";
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
          // C1 control characters are escaped as well.
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
          // The pair C2 85 encodes U+0085, so the second byte equals the code point. It has just
          // been printed, and this step keeps the loop from emitting it again.
          ++i;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += '"';
  return out;
}

// Decimal text to double, independent of the process locale (the GTK shell sets one).
double c_strtod(const std::string& text) {
  // Created on the first call and kept for the life of the process. With a locale whose decimal
  // mark is a comma, plain strtod would stop at the point and read "1.5" as 1.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return strtod_l(text.c_str(), nullptr, c_locale);
}

// Takes an int rather than a char so that the negative end-of-input result of peek_byte can be
// passed straight in and counts as no digit.
bool is_digit(int b) { return b >= '0' && b <= '9'; }

}  // namespace

// Gives the "found" half of a type or range message, with the value in backquotes, for example
// integer `-5`. Strings go through debug_string, so control characters can't break up the message.
std::string describe(const Scalar& scalar) {
  switch (scalar.type) {
    case Scalar::Type::Null: return "null";
    case Scalar::Type::Bool: return fmt::format("boolean `{}`", scalar.boolean);
    case Scalar::Type::Unsigned: return fmt::format("integer `{}`", scalar.unsigned_value);
    case Scalar::Type::Negative: return fmt::format("integer `{}`", scalar.negative_value);
    case Scalar::Type::Float: return fmt::format("floating point `{}`", float_display(scalar.float_value));
    case Scalar::Type::String: return "string " + debug_string(scalar.text);
  }
  return "null";
}

// One name stands alone, two are joined with "or", and three or more read like: one of `a`, `b`,
// `c`. An empty list would give just "one of ", which is why unknown_field_message deals with that
// case before calling.
std::string expected_fields(const std::vector<std::string_view>& names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

namespace detail {
std::string unknown_field_message(std::string_view key, const std::vector<std::string_view>& names) {
  if (names.empty()) return fmt::format("unknown field `{}`, there are no fields", key);
  return fmt::format("unknown field `{}`, expected {}", key, expected_fields(names));
}
}  // namespace detail

// ---- Source ----

Error Source::invalid_type(const Scalar& found, std::string_view expected) const {
  return error(fmt::format("invalid type: {}, expected {}", describe(found), expected));
}

// For use before the value has been taken: it peeks, and consumes a scalar both to quote it and to
// move the source past it. In text the reported position is therefore the end of the wrong scalar,
// while for an array or object it stays at the opening bracket. If the scalar itself is malformed,
// that syntax error is returned instead.
Error Source::invalid_type(std::string_view expected) {
  auto kind = peek();
  if (!kind) return kind.error();
  if (*kind == Kind::Array) return error(fmt::format("invalid type: sequence, expected {}", expected));
  if (*kind == Kind::Object) return error(fmt::format("invalid type: map, expected {}", expected));
  auto scalar = take_scalar();
  if (!scalar) return scalar.error();
  return invalid_type(*scalar, expected);
}

// ---- TextSource ----

Error TextSource::error_at(size_t index, std::string message) const {
  // Line and column are counted afresh from the start of the text, so the parser has no position
  // bookkeeping to keep up and the cost falls only on errors. Columns count bytes, not characters,
  // and start again at 0 after a newline.
  size_t line = 1;
  size_t column = 0;
  for (size_t i = 0; i < index && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return Error(fmt::format("{} at line {} column {}", message, line, column));
}

// For problems in bytes already consumed: pos_ is just past the offending byte, so the column
// names that byte.
Error TextSource::error(std::string message) const { return error_at(pos_, std::move(message)); }

Error TextSource::peek_error(std::string message) const {
  // For problems with the byte about to be read. The extra 1 includes that byte in the count: in
  // "[1 x" with pos_ at 3, the column is 4, the place of the x. At the end of the text there is no
  // such byte, so pos_ is used as it is.
  return error_at(pos_ < text_.size() ? pos_ + 1 : pos_, std::move(message));
}

void TextSource::skip_whitespace() {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos_;
  }
}

// Classifies the next value by its first byte without consuming it, so "nope" is still reported as
// Null here and is refused only by take_scalar. The call does consume whitespace and a colon owed
// by next_key. Since the flag is cleared on the way, peeking again gives the same kind.
Result<Kind> TextSource::peek() {
  if (colon_pending_) {
    colon_pending_ = false;
    skip_whitespace();
    int b = peek_byte();
    if (b == ':') {
      ++pos_;
    } else if (b < 0) {
      return fail(peek_error("EOF while parsing an object"));
    } else {
      return fail(peek_error("expected `:`"));
    }
  }
  skip_whitespace();
  int b = peek_byte();
  switch (b) {
    case -1: return fail(peek_error("EOF while parsing a value"));
    case 'n': return Kind::Null;
    case 't':
    case 'f': return Kind::Bool;
    case '"': return Kind::String;
    case '[': return Kind::Array;
    case '{': return Kind::Object;
    default:
      if (b == '-' || is_digit(b)) return Kind::Number;
      return fail(peek_error("expected value"));
  }
}

// Matches the rest of a literal whose first letter the caller has consumed. It doesn't look at
// what follows, so the extra letter in "nullx" is left for the next call to refuse.
Status TextSource::expect_ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ >= text_.size()) return fail(error("EOF while parsing a value"));
    char c = text_[pos_++];
    if (c != expected) return fail(error("expected ident"));
  }
  return {};
}

// The peek settles any pending colon and whitespace, which leaves pos_ on the first byte of the
// value. The cases below rely on that when they step over a letter or a quote.
Result<Scalar> TextSource::take_scalar() {
  KS_TRY_ASSIGN(kind, peek());
  Scalar scalar;
  switch (kind) {
    case Kind::Null:
      ++pos_;
      KS_TRY(expect_ident("ull"));
      // Null returns the scalar just as it was constructed, so it depends on a fresh Scalar having
      // the Null type.
      return scalar;
    case Kind::Bool: {
      bool value = text_[pos_++] == 't';
      KS_TRY(expect_ident(value ? "rue" : "alse"));
      scalar.type = Scalar::Type::Bool;
      scalar.boolean = value;
      return scalar;
    }
    case Kind::Number: return parse_number();
    case Kind::String: {
      ++pos_;
      KS_TRY_ASSIGN(text, parse_string());
      scalar.type = Scalar::Type::String;
      scalar.text = std::move(text);
      return scalar;
    }
    default: break;
  }
  return fail(peek_error("expected value"));
}

Result<Scalar> TextSource::parse_number() {
  // First walks the JSON number grammar to find where the number ends, then converts the slice.
  // The walk is needed because strtod accepts forms that JSON doesn't, such as hexadecimal, "inf"
  // or "1.".
  size_t start = pos_;
  bool negative = peek_byte() == '-';
  if (negative) ++pos_;
  if (peek_byte() == '0') {
    ++pos_;
    // A leading zero must stand alone before any fraction or exponent: "0.5" and "0e1" pass, "01"
    // and "-01" don't.
    if (is_digit(peek_byte())) return fail(peek_error("invalid number"));
  } else if (is_digit(peek_byte())) {
    while (is_digit(peek_byte())) ++pos_;
  } else {
    return fail(peek_error("invalid number"));
  }
  bool is_float = false;
  if (peek_byte() == '.') {
    ++pos_;
    if (!is_digit(peek_byte())) return fail(peek_error("invalid number"));
    while (is_digit(peek_byte())) ++pos_;
    is_float = true;
  }
  if (peek_byte() == 'e' || peek_byte() == 'E') {
    ++pos_;
    if (peek_byte() == '+' || peek_byte() == '-') ++pos_;
    if (!is_digit(peek_byte())) return fail(peek_error("invalid number"));
    while (is_digit(peek_byte())) ++pos_;
    is_float = true;
  }
  // strtod_l needs a terminated string, which a slice from the middle of the input is not, hence
  // the copy.
  std::string lexeme(text_.substr(start, pos_ - start));
  Scalar scalar;
  if (!is_float) {
    // Integers that fit stay integers; larger ones are read as floating point.
    uint64_t magnitude = 0;
    bool overflow = false;
    for (size_t i = negative ? 1 : 0; i < lexeme.size(); ++i) {
      uint64_t digit = static_cast<uint64_t>(lexeme[i] - '0');
      // Tests before multiplying, since unsigned arithmetic would wrap silently. With
      // 1844674407370955161 read so far, a next digit of 5 just reaches the 64-bit maximum and
      // passes, while for 6 the limit drops to 1844674407370955160 and overflow is set.
      if (magnitude > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
        overflow = true;
        break;
      }
      magnitude = magnitude * 10 + digit;
    }
    if (!overflow && !negative) {
      scalar.type = Scalar::Type::Unsigned;
      scalar.unsigned_value = magnitude;
      return scalar;
    }
    constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;
    // Negative integers reach down to -9223372036854775808. One further, -9223372036854775809,
    // exceeds kMinMagnitude and is read as a double below.
    if (!overflow && negative && magnitude != 0 && magnitude <= kMinMagnitude) {
      scalar.type = Scalar::Type::Negative;
      // The lowest int64_t has no positive counterpart, so it can't be made by negating and is
      // given directly.
      scalar.negative_value = magnitude == kMinMagnitude ? std::numeric_limits<int64_t>::min()
                                                         : -static_cast<int64_t>(magnitude);
      return scalar;
    }
    // "-0" falls through: negative zero is a floating-point value.
  }
  double value = c_strtod(lexeme);
  // Only overflow is refused, as for "1e400". A number too small for a double, such as "1e-400",
  // becomes zero and is accepted.
  if (std::isinf(value)) return fail(error("number out of range"));
  scalar.type = Scalar::Type::Float;
  scalar.float_value = value;
  return scalar;
}

// Reads exactly four hex digits in either case, most significant first: "00e9" goes 0, 0, 14, then
// 14 * 16 + 9 = 233. Surrogates are returned as they are, and parse_string pairs them.
Result<uint32_t> TextSource::parse_hex4() {
  uint32_t value = 0;
  for (int k = 0; k < 4; ++k) {
    if (pos_ >= text_.size()) return fail(error("EOF while parsing a string"));
    char c = text_[pos_++];
    uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return fail(error("invalid escape"));
    }
    value = value * 16 + digit;
  }
  return value;
}

// Called after the opening quote.
Result<std::string> TextSource::parse_string() {
  // Copies plain stretches in one go and decodes escapes between them. On success pos_ ends just
  // past the closing quote.
  std::string out;
  for (;;) {
    size_t run_start = pos_;
    while (pos_ < text_.size()) {
      // The unsigned cast matters: with a signed char, UTF-8 bytes from 0x80 up would be negative
      // and count as control characters.
      unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    std::string_view run = text_.substr(run_start, pos_ - run_start);
    // Checking each run separately is enough, because a run ends only at an ASCII byte or the end
    // of the text, and neither falls inside a valid multi-byte sequence.
    if (!is_valid_utf8(run)) return fail(error("invalid unicode code point"));
    out.append(run);
    if (pos_ >= text_.size()) return fail(error("EOF while parsing a string"));
    char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      return out;
    }
    if (c != '\\') return fail(peek_error("control character (\\u0000-\\u001F) found while parsing a string"));
    ++pos_;
    if (pos_ >= text_.size()) return fail(error("EOF while parsing a string"));
    char escape = text_[pos_++];
    switch (escape) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        KS_TRY_ASSIGN(unit, parse_hex4());
        // A low surrogate may only come second in a pair, so one met here has no partner.
        if (unit >= 0xDC00 && unit <= 0xDFFF) return fail(error("lone leading surrogate in hex escape"));
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
            return fail(error("unexpected end of hex escape"));
          }
          pos_ += 2;
          KS_TRY_ASSIGN(low, parse_hex4());
          if (low < 0xDC00 || low > 0xDFFF) return fail(error("lone leading surrogate in hex escape"));
          // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600, a
          // single code point that append_utf8 then writes.
          unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, unit);
        break;
      }
      default: return fail(error("invalid escape"));
    }
  }
}

// Shared by arrays and objects once peek has confirmed the bracket. The depth is lowered before
// the test, so a remaining depth of 1 already refuses, which bounds the recursion of read_any on
// nested text. Each successful call must be matched by a leave call, which pops the frame and
// gives the level back.
Status TextSource::enter() {
  if (--remaining_depth_ == 0) return fail(peek_error("recursion limit exceeded"));
  ++pos_;
  frames_.push_back({});
  return {};
}

Status TextSource::enter_array() {
  KS_TRY_ASSIGN(kind, peek());
  if (kind != Kind::Array) return fail(invalid_type("a sequence"));
  return enter();
}

Status TextSource::enter_object() {
  KS_TRY_ASSIGN(kind, peek());
  if (kind != Kind::Object) return fail(invalid_type("a map"));
  return enter();
}

// Returns true with the source placed before an element, which the caller must read before asking
// again. On "]" it returns false and leaves the bracket for leave_array to consume.
Result<bool> TextSource::next_element() {
  skip_whitespace();
  int b = peek_byte();
  if (b < 0) return fail(peek_error("EOF while parsing a list"));
  if (b == ']') return false;
  Frame& frame = frames_.back();
  // The first element has no comma before it. A stray one, as in "[,1]", is therefore left in
  // place and refused when the value is peeked.
  if (frame.first) {
    frame.first = false;
    return true;
  }
  if (b != ',') return fail(peek_error("expected `,` or `]`"));
  ++pos_;
  skip_whitespace();
  b = peek_byte();
  if (b == ']') return fail(peek_error("trailing comma"));
  if (b < 0) return fail(peek_error("EOF while parsing a value"));
  return true;
}

// Can also be called before the elements run out, as when a reader wants a fixed number of them.
// Leaving "[1,2]" after the 1 finds a comma with a value behind it and fails with "trailing
// characters".
Status TextSource::leave_array() {
  skip_whitespace();
  int b = peek_byte();
  if (b == ']') {
    ++pos_;
    frames_.pop_back();
    ++remaining_depth_;
    return {};
  }
  if (b == ',') {
    ++pos_;
    skip_whitespace();
    if (peek_byte() == ']') return fail(peek_error("trailing comma"));
    return fail(peek_error("trailing characters"));
  }
  if (b < 0) return fail(peek_error("EOF while parsing a list"));
  return fail(peek_error("trailing characters"));
}

// Text needs no separate length check, as leave_array already fails on leftover elements.
Status TextSource::leave_record_array() { return leave_array(); }

Result<std::optional<std::string>> TextSource::next_key() {
  // Gives the next key, or an empty optional on "}", which stays unread for leave_object. After a
  // key the caller must read or skip the value before asking again, since the colon is consumed
  // only by peek.
  skip_whitespace();
  int b = peek_byte();
  if (b < 0) return fail(peek_error("EOF while parsing an object"));
  if (b == '}') return std::optional<std::string>();
  Frame& frame = frames_.back();
  if (frame.first) {
    frame.first = false;
    if (b != '"') return fail(peek_error("key must be a string"));
  } else if (b == ',') {
    ++pos_;
    skip_whitespace();
    b = peek_byte();
    if (b == '}') return fail(peek_error("trailing comma"));
    if (b < 0) return fail(peek_error("EOF while parsing a value"));
    if (b != '"') return fail(peek_error("key must be a string"));
  } else {
    return fail(peek_error("expected `,` or `}`"));
  }
  ++pos_;
  KS_TRY_ASSIGN(key, parse_string());
  // The colon is read with the value, so that a refused key is reported right after itself.
  colon_pending_ = true;
  return std::optional<std::string>(std::move(key));
}

Status TextSource::leave_object() {
  skip_whitespace();
  int b = peek_byte();
  if (b == '}') {
    ++pos_;
    frames_.pop_back();
    ++remaining_depth_;
    return {};
  }
  if (b == ',') return fail(peek_error("trailing comma"));
  if (b < 0) return fail(peek_error("EOF while parsing an object"));
  return fail(peek_error("trailing characters"));
}

// Skipped text still has to be parsed to find its end, so a malformed value fails even under a key
// nobody reads, and nesting counts towards the depth limit.
Status TextSource::skip() {
  Value ignored;
  return read_any(*this, ignored);
}

// To be called after the top-level value. Only whitespace may follow it, so "1 2" is refused here.
Status TextSource::finish() {
  skip_whitespace();
  if (pos_ < text_.size()) return fail(peek_error("trailing characters"));
  return {};
}

// ---- ValueSource ----

Result<Kind> ValueSource::peek() {
  // Integer and Float both map to Number, as in text, and the readers tell them apart from the
  // scalar. Nothing is consumed: next_ moves only in next_element and next_key.
  switch (next_->type()) {
    case Value::Type::Null: return Kind::Null;
    case Value::Type::Bool: return Kind::Bool;
    case Value::Type::Integer:
    case Value::Type::Float: return Kind::Number;
    case Value::Type::String: return Kind::String;
    case Value::Type::Array: return Kind::Array;
    case Value::Type::Object: return Kind::Object;
  }
  return Kind::Null;
}

// Null matches none of the accessors and leaves the scalar as constructed. An array or object
// would also come out that way, so callers check the kind with peek first.
Result<Scalar> ValueSource::take_scalar() {
  Scalar scalar;
  const Value& v = *next_;
  if (const bool* b = v.as_bool()) {
    scalar.type = Scalar::Type::Bool;
    scalar.boolean = *b;
  } else if (const uint64_t* u = v.as_unsigned()) {
    scalar.type = Scalar::Type::Unsigned;
    scalar.unsigned_value = *u;
  } else if (const int64_t* i = v.as_negative()) {
    scalar.type = Scalar::Type::Negative;
    scalar.negative_value = *i;
  } else if (const double* d = v.as_float()) {
    scalar.type = Scalar::Type::Float;
    scalar.float_value = *d;
  } else if (const std::string* s = v.as_string()) {
    scalar.type = Scalar::Type::String;
    scalar.text = *s;
  }
  return scalar;
}

Status ValueSource::enter_array() {
  if (!next_->is_array()) return fail(invalid_type("a sequence"));
  // The frame points at the container inside the caller's Value tree, so that tree must stay alive
  // and unchanged while it is being read.
  frames_.push_back({next_, 0, {}});
  return {};
}

Result<bool> ValueSource::next_element() {
  Frame& frame = frames_.back();
  const Array& array = *frame.container->as_array();
  if (frame.index >= array.size()) return false;
  // Aims next_ at the element and advances the index together, so an element the caller doesn't
  // read is simply passed over by the next call.
  next_ = &array[frame.index++];
  return true;
}

// Elements not yet visited are ignored here, unlike in leave_record_array. next_ still points at
// the last value visited, so the enclosing container must be advanced before another read.
Status ValueSource::leave_array() {
  frames_.pop_back();
  return {};
}

// The strict form for arrays read as a fixed list of fields: index counts the elements handed out,
// so taking 2 of 3 gives "invalid length 3".
Status ValueSource::leave_record_array() {
  const Frame& frame = frames_.back();
  size_t length = frame.container->as_array()->size();
  if (frame.index < length) {
    return fail(error(fmt::format("invalid length {}, expected fewer elements in array", length)));
  }
  frames_.pop_back();
  return {};
}

Status ValueSource::enter_object() {
  if (!next_->is_object()) return fail(invalid_type("a map"));
  frames_.push_back({next_, 0, next_->as_object()->begin()});
  return {};
}

Result<std::optional<std::string>> ValueSource::next_key() {
  Frame& frame = frames_.back();
  if (frame.it == frame.container->as_object()->end()) return std::optional<std::string>();
  // Both the value pointer and the key are taken from the entry before the iterator moves on, as
  // afterwards it refers to the next entry.
  next_ = &frame.it->second;
  std::string key = frame.it->first;
  ++frame.it;
  return std::optional<std::string>(std::move(key));
}

Status ValueSource::leave_object() {
  frames_.pop_back();
  return {};
}

// Nothing to do: the next call to next_key or next_element repositions next_ whether or not this
// value was read.
Status ValueSource::skip() { return {}; }

// A parsed tree has no text position, so the message goes out without the line and column that
// TextSource adds.
Error ValueSource::error(std::string message) const { return Error(std::move(message)); }

// ---- Field readers ----

Status read_any(Source& source, Value& out, DuplicateKeys duplicates) {
  // Builds a Value recursively from either source, applying the same duplicate rule at each level.
  // `out` is assigned only once the whole value has been read, so a failure leaves it as it was.
  KS_TRY_ASSIGN(kind, source.peek());
  if (kind == Kind::Array) {
    KS_TRY(source.enter_array());
    Array array;
    for (;;) {
      KS_TRY_ASSIGN(more, source.next_element());
      if (!more) break;
      Value element;
      KS_TRY(read_any(source, element, duplicates));
      array.push_back(std::move(element));
    }
    KS_TRY(source.leave_array());
    out = Value(std::move(array));
    return {};
  }
  if (kind == Kind::Object) {
    KS_TRY(source.enter_object());
    Object object;
    for (;;) {
      KS_TRY_ASSIGN(key, source.next_key());
      if (!key) break;
      // Checked before the value is read, so in text the error position is right after the
      // repeated key. Without Refuse the later entry wins: {"a":1,"a":2} yields 2.
      if (duplicates == DuplicateKeys::Refuse && object.count(*key) > 0) {
        return fail(source.error(fmt::format("duplicate field `{}`", *key)));
      }
      Value member;
      KS_TRY(read_any(source, member, duplicates));
      object.insert_or_assign(std::move(*key), std::move(member));
    }
    KS_TRY(source.leave_object());
    out = Value(std::move(object));
    return {};
  }
  KS_TRY_ASSIGN(scalar, source.take_scalar());
  switch (scalar.type) {
    case Scalar::Type::Null: out = Value(); break;
    case Scalar::Type::Bool: out = Value(scalar.boolean); break;
    case Scalar::Type::Unsigned: out = Value(scalar.unsigned_value); break;
    case Scalar::Type::Negative: out = Value(scalar.negative_value); break;
    case Scalar::Type::Float: out = Value(scalar.float_value); break;
    case Scalar::Type::String: out = Value(std::move(scalar.text)); break;
  }
  return {};
}

Status read_field(Source& source, Value& out) { return read_any(source, out); }

Status read_field(Source& source, std::string& out) {
  KS_TRY_ASSIGN(kind, source.peek());
  // The kind is tested before taking the value, because invalid_type needs it still unread to
  // describe it. The typed readers below follow the same order.
  if (kind != Kind::String) return fail(source.invalid_type("a string"));
  KS_TRY_ASSIGN(scalar, source.take_scalar());
  out = std::move(scalar.text);
  return {};
}

// Same steps as the string reader. Only the expected text in the error differs.
Status read_path_text(Source& source, std::string& out) {
  KS_TRY_ASSIGN(kind, source.peek());
  if (kind != Kind::String) return fail(source.invalid_type("path string"));
  KS_TRY_ASSIGN(scalar, source.take_scalar());
  out = std::move(scalar.text);
  return {};
}

void write_path_text(Writer& writer, std::string_view path) {
  // There is no status to return, so a path that isn't UTF-8 is reported through the writer, and
  // whoever owns the writer has to check it for failure.
  if (!is_valid_utf8(path)) writer.fail(Error(std::string(kInvalidPathText)));
  writer.string(path);
}

Status read_field(Source& source, bool& out) {
  KS_TRY_ASSIGN(kind, source.peek());
  if (kind != Kind::Bool) return fail(source.invalid_type("a boolean"));
  KS_TRY_ASSIGN(scalar, source.take_scalar());
  out = scalar.boolean;
  return {};
}

namespace {

// Reads an integer and checks it against [min, max]; `name` is "u32", "u64" or "i64".
Result<Scalar> read_integer(Source& source, std::string_view name, int64_t min, uint64_t max) {
  KS_TRY_ASSIGN(kind, source.peek());
  if (kind != Kind::Number) return fail(source.invalid_type(name));
  KS_TRY_ASSIGN(scalar, source.take_scalar());
  // Any Float is refused, even one with a whole value like 1.0. In text this also catches "-0" and
  // integers beyond 64 bits, which parse_number turns into doubles. The scalar is already taken,
  // so it is passed along, as the one-argument form would peek at whatever comes next.
  if (scalar.type == Scalar::Type::Float) return fail(source.invalid_type(scalar, name));
  // Each sign is compared with one bound in its own type, which avoids mixing signed and unsigned.
  // For i32, 2147483648 fails against max, and a negative number is tested only against min.
  bool in_range = scalar.type == Scalar::Type::Unsigned ? scalar.unsigned_value <= max : scalar.negative_value >= min;
  if (!in_range) return fail(source.error(fmt::format("invalid value: {}, expected {}", describe(scalar), name)));
  return scalar;
}

}  // namespace

Status read_field(Source& source, uint32_t& out) {
  KS_TRY_ASSIGN(scalar, read_integer(source, "u32", 0, std::numeric_limits<uint32_t>::max()));
  // The minimum of 0 has turned away values below zero, so unsigned_value is the member in use and
  // the cast can't lose bits. The u16 and u64 readers depend on the same bound.
  out = static_cast<uint32_t>(scalar.unsigned_value);
  return {};
}

Status read_field(Source& source, uint16_t& out) {
  KS_TRY_ASSIGN(scalar, read_integer(source, "u16", 0, std::numeric_limits<uint16_t>::max()));
  out = static_cast<uint16_t>(scalar.unsigned_value);
  return {};
}

Status read_field(Source& source, uint64_t& out) {
  KS_TRY_ASSIGN(scalar, read_integer(source, "u64", 0, std::numeric_limits<uint64_t>::max()));
  out = scalar.unsigned_value;
  return {};
}

Status read_field(Source& source, int32_t& out) {
  KS_TRY_ASSIGN(scalar, read_integer(source, "i32", std::numeric_limits<int32_t>::min(),
                                     static_cast<uint64_t>(std::numeric_limits<int32_t>::max())));
  // Non-negative numbers arrive as Unsigned even for a signed target, so the value must be picked
  // by type. The range check has already made both casts exact.
  out = scalar.type == Scalar::Type::Unsigned ? static_cast<int32_t>(scalar.unsigned_value)
                                              : static_cast<int32_t>(scalar.negative_value);
  return {};
}

Status read_field(Source& source, int64_t& out) {
  KS_TRY_ASSIGN(scalar, read_integer(source, "i64", std::numeric_limits<int64_t>::min(),
                                     static_cast<uint64_t>(std::numeric_limits<int64_t>::max())));
  out = scalar.type == Scalar::Type::Unsigned ? static_cast<int64_t>(scalar.unsigned_value) : scalar.negative_value;
  return {};
}

// Accepts integers as well as floats, so "3" reads as 3.0. Integers above 2^53 may be rounded to a
// nearby double.
Status read_field(Source& source, double& out) {
  KS_TRY_ASSIGN(kind, source.peek());
  if (kind != Kind::Number) return fail(source.invalid_type("f64"));
  KS_TRY_ASSIGN(scalar, source.take_scalar());
  switch (scalar.type) {
    case Scalar::Type::Unsigned: out = static_cast<double>(scalar.unsigned_value); break;
    case Scalar::Type::Negative: out = static_cast<double>(scalar.negative_value); break;
    default: out = scalar.float_value; break;
  }
  return {};
}

void write_field(Writer& writer, const std::string& value) { writer.string(value); }
// Among these overloads a string literal would choose this one, because pointer to bool is a
// standard conversion and ranks above building a std::string. Pass text as a std::string.
void write_field(Writer& writer, bool value) { writer.boolean(value); }
void write_field(Writer& writer, uint16_t value) { writer.unsigned_integer(value); }
void write_field(Writer& writer, uint32_t value) { writer.unsigned_integer(value); }
void write_field(Writer& writer, uint64_t value) { writer.unsigned_integer(value); }
// Signed types go to integer() and unsigned ones to unsigned_integer(), so a uint64_t above the
// int64_t maximum isn't forced through a signed type.
void write_field(Writer& writer, int32_t value) { writer.integer(value); }
void write_field(Writer& writer, int64_t value) { writer.integer(value); }
void write_field(Writer& writer, double value) { writer.floating(value); }
void write_field(Writer& writer, const Value& value) { writer.value(value); }

}  // namespace kestrine::json
