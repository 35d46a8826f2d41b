// Strict JSON: the one JSON component of the program.
//
// Two ways in:
//  - parse() turns text into a generic Value. Objects keep one value per key, ordered by the
//    UTF-8 bytes of their keys; a key repeated in the text keeps its last value unless the
//    caller refuses duplicates.
//  - Records are read straight from text or from a Value through one record description
//    (json_record.h). From text the keys are visited in text order and errors carry
//    " at line L column C"; from a Value they are visited in key order and carry no position.
//
// Nesting: 127 arrays and objects inside one another are accepted, the 128th is refused.
// Whitespace is space, tab, line feed and carriage return only; a byte-order mark is refused.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/result.h"

namespace kestrine::json {

class Value;
using Array = std::vector<Value>;
// std::less<> on std::string compares bytes as unsigned char: UTF-8 byte order.
using Object = std::map<std::string, Value, std::less<>>;

inline constexpr int kMaxDepth = 128;  // the depth that is refused

class Value {
 public:
  enum class Type { Null, Bool, Integer, Float, String, Array, Object };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  Value(I i) {
    if constexpr (std::is_signed_v<I>) {
      if (i < 0) {
        data_ = static_cast<int64_t>(i);
        return;
      }
    }
    data_ = static_cast<uint64_t>(i);
  }
  Value(double d) : data_(d) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(Array a) : data_(std::move(a)) {}
  Value(Object o) : data_(std::move(o)) {}

  Type type() const;
  bool is_null() const { return std::holds_alternative<std::monostate>(data_); }
  bool is_bool() const { return std::holds_alternative<bool>(data_); }
  bool is_integer() const { return std::holds_alternative<int64_t>(data_) || std::holds_alternative<uint64_t>(data_); }
  bool is_float() const { return std::holds_alternative<double>(data_); }
  bool is_string() const { return std::holds_alternative<std::string>(data_); }
  bool is_array() const { return std::holds_alternative<Array>(data_); }
  bool is_object() const { return std::holds_alternative<Object>(data_); }

  // Each returns nullptr when the value is of another type.
  const bool* as_bool() const { return std::get_if<bool>(&data_); }
  const std::string* as_string() const { return std::get_if<std::string>(&data_); }
  const Array* as_array() const { return std::get_if<Array>(&data_); }
  const Object* as_object() const { return std::get_if<Object>(&data_); }
  Array* as_array() { return std::get_if<Array>(&data_); }
  Object* as_object() { return std::get_if<Object>(&data_); }
  // Integers: a negative one is held as int64, any other as uint64.
  const int64_t* as_negative() const { return std::get_if<int64_t>(&data_); }
  const uint64_t* as_unsigned() const { return std::get_if<uint64_t>(&data_); }
  const double* as_float() const { return std::get_if<double>(&data_); }

  // The member `key` of an object, or nullptr (also when this is not an object).
  const Value* find(std::string_view key) const;

  friend bool operator==(const Value&, const Value&) = default;

 private:
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, Array, Object> data_;
};

enum class DuplicateKeys {
  KeepLast,  // the later value replaces the earlier one
  Refuse,    // "duplicate field `k`"
};

struct ParseOptions {
  DuplicateKeys duplicates = DuplicateKeys::KeepLast;
  // Outside input keeps the default. Only the program's own output, re-read, goes deeper.
  int max_depth = kMaxDepth;
};

// Parses one whole JSON text. Errors carry " at line L column C".
Result<Value> parse(std::string_view text, ParseOptions options = {});

// ---- Writing ----

enum class Layout {
  Compact,  // no whitespace at all
  Pretty,   // two spaces per level, "[]" and "{}" for empty containers
};

enum class Escaping {
  // Only '"', '\\' and characters below U+0020 (\b \t \n \f \r, else \u00xx lower-case).
  Minimal,
  // Pure ASCII output: '"' as \u0022, '&' '\'' '+' '<' '>' '`' and U+007F and above as \uXXXX
  // (upper-case, UTF-16 units), controls as \b \t \n \f \r or \u00XX.
  Ascii,
};

struct WriteStyle {
  Layout layout = Layout::Compact;
  Escaping escaping = Escaping::Minimal;
  bool final_newline = false;
};

inline constexpr WriteStyle kCompact{};
inline constexpr WriteStyle kPretty{Layout::Pretty, Escaping::Minimal, false};

// Where a Writer with a sink sends its text, piece by piece as it is written, instead of keeping
// it: a measure of a record's size builds no text.
class Sink {
 public:
  // Takes the next bytes; a failure ends the writing, and the writer drops what follows.
  virtual Status write(std::string_view bytes) = 0;

 protected:
  ~Sink() = default;
};

// A streaming writer. Keys and values are written in the order they are given.
class Writer {
 public:
  explicit Writer(WriteStyle style = kCompact) : style_(style) {}
  // Sends the text to `sink` (which must outlive the writer) as it is written; finish() then
  // sends the final line feed, if the style has one, and answers empty text.
  Writer(WriteStyle style, Sink& sink) : style_(style), sink_(&sink) {}

  // A writer of one value as another writer makes it `depth` levels deep (see depth()): its lines
  // are indented for that place, and the separator before it is left to that writer's raw_value.
  static Writer nested(WriteStyle style, size_t depth) {
    style.final_newline = false;
    Writer writer(style);
    writer.levels_.resize(depth);
    writer.after_key_ = true;
    return writer;
  }

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);

  void null();
  void boolean(bool b);
  void integer(int64_t i);
  void unsigned_integer(uint64_t u);
  void floating(double d);
  void string(std::string_view text);
  void value(const Value& v);

  // How deep the next value goes: the objects and arrays open around it.
  size_t depth() const { return levels_.size(); }
  const WriteStyle& style() const { return style_; }
  // The text of one whole value, as a nested() writer of this depth and style made it.
  void raw_value(std::string_view text);

  // Room for `bytes` of text, for a caller that knows about how long the text will be.
  void reserve(size_t bytes) { out_.reserve(bytes); }
  // Writes into the room `block` already has (its text is dropped), instead of fresh room. For a
  // writer without a sink that has written nothing yet.
  void write_into(std::string block) {
    block.clear();
    out_ = std::move(block);
  }

  // The text written so far, with the final line feed when the style asks for one.
  std::string finish();

  // A value that cannot be written (a field writer found it unrepresentable) fails the whole
  // text: the first such failure, or the sink's, is kept here and later text is not sent on.
  void fail(Error error) {
    if (status_) status_ = tl::unexpected<Error>(std::move(error));
  }
  const Status& status() const { return status_; }

 private:
  // Hands the text written so far to the sink, if there is one.
  void flush_to_sink();
  void before_value();
  void newline_and_indent(size_t depth);
  // Ends the innermost object or array; an empty one stays on its opening line.
  void close(char bracket);

  struct Level {
    bool empty = true;
  };
  WriteStyle style_;
  Sink* sink_ = nullptr;
  Status status_;
  std::string out_;
  std::vector<Level> levels_;
  bool after_key_ = false;
};

std::string write(const Value& value, WriteStyle style = kCompact);

// Text that is not valid UTF-8 is written with U+FFFD in place of each bad sequence.

// The text as a JSON string literal with minimal escaping, quotes included.
std::string quote(std::string_view text);

// A number as the reader's messages show it: "floating point `1.0`" style text of a double (the
// shortest digits that read back to it, never an exponent, ".0" added to whole numbers).
std::string float_display(double d);

}  // namespace kestrine::json
