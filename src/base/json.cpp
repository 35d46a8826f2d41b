/*
 * Turns JSON text into a Value tree and writes values back as text. Parsing is handed to a
 * TextSource, while writing goes through Writer, whose calls append to out_ and then offer that
 * text to the sink. Separators are settled in before_value() from two pieces of shared state: the
 * stack of open levels and the flag that a key was just written. Callers must therefore pair begin
 * and end calls and follow each key with one value. Doubles are first split into shortest digits
 * and a decimal point position, which the two number formats then lay out differently.
 */
#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "base/json_record.h"
#include "base/text.h"

namespace kestrine::json {

// ---- Value ----

Value::Type Value::type() const {
  // The numbers are positions in the variant data_, so reordering its alternatives means changing
  // this switch too. Positions 2 and 3 are the signed and unsigned forms of one integer type.
  switch (data_.index()) {
    case 0: return Type::Null;
    case 1: return Type::Bool;
    case 2:
    case 3: return Type::Integer;
    case 4: return Type::Float;
    case 5: return Type::String;
    case 6: return Type::Array;
    default: return Type::Object;
  }
}

const Value* Value::find(std::string_view key) const {
  const Object* object = as_object();
  if (object == nullptr) return nullptr;
  // The map's transparent comparison looks up the view directly, without building a std::string.
  auto it = object->find(key);
  return it == object->end() ? nullptr : &it->second;
}

Result<Value> parse(std::string_view text, ParseOptions options) {
  TextSource source(text, options.max_depth);
  Value value;
  KS_TRY(read_any(source, value, options.duplicates));
  // Must come after the value is read: it refuses text such as "1 2", where a complete value is
  // followed by more.
  KS_TRY(source.finish());
  return value;
}

// ---- Numbers as text ----

namespace {

// The shortest decimal digits that read back to `d`, and the exponent of the first digit:
// d = 0.D1D2D3… × 10^(point). Sign is returned separately.
struct Digits {
  bool negative = false;
  std::string digits;
  int point = 0;
};

// Lets to_chars choose the digits, then takes its scientific form apart. For -123.45 the text is
// "-1.2345e+02", giving negative, digits "12345" and point 3, since 0.12345 × 10^3 is 123.45. The
// input must be finite, as "inf" and "nan" have no exponent to find. Zero gives digits "0" and
// point 1.
Digits shortest_digits(double d) {
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<size_t>(result.ptr - buffer));  // "-1.2345e+02"
  Digits out;
  if (!text.empty() && text.front() == '-') {
    out.negative = true;
    text.remove_prefix(1);
  }
  size_t e = text.find('e');
  for (char c : text.substr(0, e)) {
    if (c != '.') out.digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = text.substr(e + 1);
  // from_chars accepts a minus sign but not a plus, and would leave the exponent at 0.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  out.point = exponent + 1;
  return out;
}

}  // namespace

std::string float_display(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  Digits parts = shortest_digits(d);
  std::string out = parts.negative ? "-" : "";
  const std::string& digits = parts.digits;
  int n = static_cast<int>(digits.size());
  // The point lies before the digits: 0.001 has digits "1" and point -2, so two zeros follow "0.".
  if (parts.point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-parts.point), '0');
    out += digits;
  } else if (parts.point >= n) {
    out += digits;
    out.append(static_cast<size_t>(parts.point - n), '0');
    out += ".0";
  } else {
    out += digits.substr(0, static_cast<size_t>(parts.point));
    out += '.';
    out += digits.substr(static_cast<size_t>(parts.point));
  }
  return out;
}

namespace {

// Shortest round-trip text in the usual JSON style: "1.0", "0.001", "1e300", "1.5e-7".
std::string float_json(double d) {
  // JSON has no spelling for NaN or the infinities, so they read back as null, not as a number.
  if (!std::isfinite(d)) return "null";
  Digits parts = shortest_digits(d);
  std::string out = parts.negative ? "-" : "";
  const std::string& digits = parts.digits;
  int n = static_cast<int>(digits.size());
  int k = parts.point;
  // Plain notation covers k from -4 to 16. So 1e15 (k = 16) is written out with its zeros and ".0"
  // while 1e16 becomes "1e16", and 1e-5 (k = -4) becomes "0.00001" while 1e-6 becomes "1e-6".
  if (n <= k && k <= 16) {
    out += digits;
    out.append(static_cast<size_t>(k - n), '0');
    out += ".0";
  } else if (0 < k && k <= 16) {
    out += digits.substr(0, static_cast<size_t>(k));
    out += '.';
    out += digits.substr(static_cast<size_t>(k));
  } else if (-5 < k && k <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-k), '0');
    out += digits;
  } else {
    out += digits.substr(0, 1);
    if (n > 1) {
      out += '.';
      out += digits.substr(1);
    }
    // One digit now stands before the point, not none as in Digits, so the exponent is one less
    // than k.
    out += fmt::format("e{}", k - 1);
  }
  return out;
}

// The unit must fit in 16 bits: the width of 4 is only a minimum, and a larger number would print
// more digits and break the escape.
void append_u_escape(std::string& out, unsigned unit, bool upper) {
  out += upper ? fmt::format("\\u{:04X}", unit) : fmt::format("\\u{:04x}", unit);
}

// Printable ASCII other than the quote and the backslash: never escaped by the minimal escaping.
bool is_plain_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte < 0x7F && c != '"' && c != '\\';
  });
}

void write_string(std::string& out, std::string_view text, Escaping escaping) {
  // Most of what the program writes (names, paths, digests) needs no escape and no check.
  if (is_plain_ascii(text) && (escaping == Escaping::Minimal || text.find_first_of("&'+<>`") == std::string_view::npos)) {
    out.push_back('"');
    out.append(text);
    out.push_back('"');
    return;
  }
  // Text that is not UTF-8 would make a document this reader refuses: write U+FFFD instead.
  std::string valid;
  if (!is_valid_utf8(text)) {
    valid = lossy_utf8(text);
    // The view now points into `valid`, which has to live until the text is written.
    text = valid;
  }
  out.push_back('"');
  if (escaping == Escaping::Minimal) {
    for (size_t i = 0; i < text.size(); ++i) {
      // Runs that need no escape are copied whole.
      size_t run = i;
      // The cast matters where char is signed: UTF-8 bytes from 0x80 up would otherwise compare as
      // negative and end the run as if they were control characters.
      while (run < text.size() && static_cast<unsigned char>(text[run]) >= 0x20 && text[run] != '"' &&
             text[run] != '\\') {
        ++run;
      }
      out.append(text, i, run - i);
      if (run == text.size()) break;
      i = run;
      const char c = text[i];
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
          if (static_cast<unsigned char>(c) < 0x20) {
            append_u_escape(out, static_cast<unsigned char>(c), false);
          } else {
            out.push_back(c);
          }
      }
    }
  } else {
    // There is no step in the loop header because next_scalar() moves i past the character it
    // returns.
    for (size_t i = 0; i < text.size();) {
      char32_t c = next_scalar(text, i);
      switch (c) {
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        case '"': case '&': case '\'': case '+': case '<': case '>': case '`':
          append_u_escape(out, static_cast<unsigned>(c), true);
          break;
        default:
          if (c < 0x20 || (c >= 0x7F && c < 0x10000)) {
            append_u_escape(out, static_cast<unsigned>(c), true);
          } else if (c >= 0x10000) {
            // Characters above U+FFFF need a surrogate pair. For U+1F600, v is 0xF600: its high
            // bits 0x3D give D83D and its low ten bits 0x200 give DE00.
            char32_t v = c - 0x10000;
            append_u_escape(out, 0xD800 + static_cast<unsigned>(v >> 10), true);
            append_u_escape(out, 0xDC00 + static_cast<unsigned>(v & 0x3FF), true);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
    }
  }
  out.push_back('"');
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  write_string(out, text, Escaping::Minimal);
  return out;
}

// ---- Writer ----

void Writer::flush_to_sink() {
  if (sink_ == nullptr || out_.empty()) return;
  // After a failure nothing more is sent, yet the text is still cleared below so that it does not
  // pile up.
  if (status_) status_ = sink_->write(out_);
  out_.clear();
}

void Writer::newline_and_indent(size_t depth) {
  out_.push_back('\n');
  out_.append(depth * 2, ' ');
}

void Writer::before_value() {
  // key() has already placed the comma and indentation, so its value follows directly. A nested()
  // writer starts with this flag set, which keeps its first value free of a separator.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (levels_.empty()) return;
  Level& level = levels_.back();
  if (!level.empty) out_.push_back(',');
  level.empty = false;
  if (style_.layout == Layout::Pretty) newline_and_indent(levels_.size());
}

void Writer::begin_object() {
  // Runs before the new level is pushed, so that the comma and indentation are those of the
  // enclosing container.
  before_value();
  out_.push_back('{');
  levels_.push_back({});
  flush_to_sink();
}

void Writer::close(char bracket) {
  // Needs an open level, and does not check that the bracket matches the one that opened it. The
  // level is popped before indenting, which lines the closing bracket up with the line that opened
  // the container.
  bool empty = levels_.back().empty;
  levels_.pop_back();
  if (!empty && style_.layout == Layout::Pretty) newline_and_indent(levels_.size());
  out_.push_back(bracket);
  flush_to_sink();
}

void Writer::end_object() { close('}'); }

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  levels_.push_back({});
  flush_to_sink();
}

void Writer::end_array() { close(']'); }

void Writer::key(std::string_view name) {
  // A key takes the member's separator here; the flag set below then stops the value from adding a
  // second one.
  before_value();
  write_string(out_, name, style_.escaping);
  out_ += style_.layout == Layout::Pretty ? ": " : ":";
  after_key_ = true;
  flush_to_sink();
}

void Writer::null() {
  before_value();
  out_ += "null";
  flush_to_sink();
}

void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  flush_to_sink();
}

void Writer::integer(int64_t i) {
  before_value();
  const fmt::format_int digits(i);
  out_.append(digits.data(), digits.size());
  flush_to_sink();
}

void Writer::unsigned_integer(uint64_t u) {
  before_value();
  const fmt::format_int digits(u);
  out_.append(digits.data(), digits.size());
  flush_to_sink();
}

void Writer::floating(double d) {
  before_value();
  out_ += float_json(d);
  flush_to_sink();
}

void Writer::string(std::string_view text) {
  before_value();
  write_string(out_, text, style_.escaping);
  flush_to_sink();
}

void Writer::raw_value(std::string_view text) {
  // Only the separator is added. The text goes in unchecked and unindented, so it must already be
  // valid JSON laid out for this depth.
  before_value();
  out_ += text;
  flush_to_sink();
}

void Writer::value(const Value& v) {
  switch (v.type()) {
    case Value::Type::Null: null(); break;
    case Value::Type::Bool: boolean(*v.as_bool()); break;
    case Value::Type::Integer:
      // Integers keep their two forms, so values above the int64 range, up to
      // 18446744073709551615, are written exactly.
      if (const int64_t* negative = v.as_negative()) {
        integer(*negative);
      } else {
        unsigned_integer(*v.as_unsigned());
      }
      break;
    case Value::Type::Float: floating(*v.as_float()); break;
    case Value::Type::String: string(*v.as_string()); break;
    case Value::Type::Array:
      begin_array();
      for (const Value& element : *v.as_array()) value(element);
      end_array();
      break;
    case Value::Type::Object:
      begin_object();
      // Members come out in the map's byte order of keys, whatever order they had in the text.
      // Each nested container is one more recursive call.
      for (const auto& [name, member] : *v.as_object()) {
        key(name);
        value(member);
      }
      end_object();
      break;
  }
}

std::string Writer::finish() {
  // With a sink the result is empty whether or not writing succeeded; status() tells which.
  // Without one, text is returned even after fail(), so callers whose values can fail check
  // status() first.
  if (sink_ != nullptr) {
    if (style_.final_newline) out_.push_back('\n');
    flush_to_sink();
    return {};
  }
  std::string text = std::move(out_);
  out_.clear();
  if (style_.final_newline) text.push_back('\n');
  return text;
}

std::string write(const Value& value, WriteStyle style) {
  Writer writer(style);
  writer.value(value);
  return writer.finish();
}

}  // namespace kestrine::json
