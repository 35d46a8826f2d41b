// Records read from JSON text or from a parsed Value through one description.
//
// A record is read from an object (the object form: keys are field names) or from an array (the
// array form: the field values in declaration order). Any other value is refused with
// "invalid type: …, expected struct Name". The messages follow one table:
//   "unknown field `k`, expected one of `a`, `b`, `c`"  ("`a` or `b`" for two fields)
//   "duplicate field `k`"           (text only: a parsed object holds each key once)
//   "missing field `k`"             (the first absent required field in declaration order)
//   "invalid length n, expected struct Name with N elements"
//   "invalid type: <found>, expected <expected>"
//   "invalid value: integer `n`, expected u32"
// An array form with more values than fields reads from text as "trailing characters" (or
// "trailing comma"), from a Value as "invalid length n, expected fewer elements in array".
//
// A record type T opts in by declaring, in its own namespace,
//   const kestrine::json::RecordDesc<T>& json_record(const T&);
// returning a description built once (a function-local static).
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/result.h"

namespace kestrine::json {

// What the next value is, without consuming it.
enum class Kind { Null, Bool, Number, String, Array, Object };

// A consumed scalar.
struct Scalar {
  enum class Type { Null, Bool, Unsigned, Negative, Float, String } type = Type::Null;
  bool boolean = false;
  uint64_t unsigned_value = 0;
  int64_t negative_value = 0;
  double float_value = 0;
  std::string text;
};

// "null", "boolean `true`", "integer `5`", "floating point `1.0`", "string \"x\"".
std::string describe(const Scalar& scalar);

// Where a record is read from: JSON text (streaming, with positions) or a parsed Value.
class Source {
 public:
  virtual ~Source() = default;

  virtual Result<Kind> peek() = 0;
  // Consumes the next value, which must be a scalar (peek() said so).
  virtual Result<Scalar> take_scalar() = 0;

  virtual Status enter_array() = 0;
  // True when another element follows; the element is then the next value.
  virtual Result<bool> next_element() = 0;
  // After next_element() answered false.
  virtual Status leave_array() = 0;
  // After the last field of a record's array form: refuses remaining elements.
  virtual Status leave_record_array() = 0;

  virtual Status enter_object() = 0;
  // The next key, whose value is then the next value; nullopt at the end of the object.
  virtual Result<std::optional<std::string>> next_key() = 0;
  virtual Status leave_object() = 0;

  // Consumes the next value whatever it is.
  virtual Status skip() = 0;

  // An error at the current place (text adds " at line L column C").
  virtual Error error(std::string message) const = 0;

  // "invalid type: <the next value>, expected <expected>", consuming the value when it is a scalar.
  Error invalid_type(std::string_view expected);
  Error invalid_type(const Scalar& found, std::string_view expected) const;
};

// Reads JSON text. Keys come in text order; errors carry positions.
class TextSource final : public Source {
 public:
  explicit TextSource(std::string_view text, int max_depth = kMaxDepth) : text_(text), remaining_depth_(max_depth) {}

  Result<Kind> peek() override;
  Result<Scalar> take_scalar() override;
  Status enter_array() override;
  Result<bool> next_element() override;
  Status leave_array() override;
  Status leave_record_array() override;
  Status enter_object() override;
  Result<std::optional<std::string>> next_key() override;
  Status leave_object() override;
  Status skip() override;
  Error error(std::string message) const override;

  // After the top-level value: only whitespace may follow ("trailing characters").
  Status finish();

 private:
  struct Frame {
    bool first = true;
  };
  int peek_byte() const { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1; }
  void skip_whitespace();
  // An error at the next byte (syntax errors point at the offending character).
  Error peek_error(std::string message) const;
  Error error_at(size_t index, std::string message) const;
  Status enter();
  Result<std::string> parse_string();
  Result<Scalar> parse_number();
  Status expect_ident(std::string_view rest);
  Result<uint32_t> parse_hex4();

  std::string_view text_;
  size_t pos_ = 0;
  int remaining_depth_;
  bool colon_pending_ = false;  // a key was read; its colon comes before the value
  std::vector<Frame> frames_;
};

// Reads a parsed Value, which stays with the caller. Keys come in byte order; no positions.
class ValueSource final : public Source {
 public:
  explicit ValueSource(const Value& root) : next_(&root) {}

  Result<Kind> peek() override;
  Result<Scalar> take_scalar() override;
  Status enter_array() override;
  Result<bool> next_element() override;
  Status leave_array() override;
  Status leave_record_array() override;
  Status enter_object() override;
  Result<std::optional<std::string>> next_key() override;
  Status leave_object() override;
  Status skip() override;
  Error error(std::string message) const override;

 private:
  struct Frame {
    const Value* container;
    size_t index = 0;
    Object::const_iterator it;
  };
  const Value* next_;
  std::vector<Frame> frames_;
};

// ---- Field value readers and writers ----

// Reads any JSON value (used for fields that hold free-form JSON, and by parse()).
Status read_any(Source& source, Value& out, DuplicateKeys duplicates = DuplicateKeys::KeepLast);

Status read_field(Source& source, std::string& out);
Status read_field(Source& source, bool& out);
Status read_field(Source& source, uint16_t& out);
Status read_field(Source& source, uint32_t& out);
Status read_field(Source& source, uint64_t& out);
Status read_field(Source& source, int32_t& out);
Status read_field(Source& source, int64_t& out);
// Any JSON number, integers included, as the nearest double.
Status read_field(Source& source, double& out);
Status read_field(Source& source, Value& out);

void write_field(Writer& writer, const std::string& value);
void write_field(Writer& writer, bool value);
void write_field(Writer& writer, uint16_t value);
void write_field(Writer& writer, uint32_t value);
void write_field(Writer& writer, uint64_t value);
void write_field(Writer& writer, int32_t value);
void write_field(Writer& writer, int64_t value);
void write_field(Writer& writer, double value);
void write_field(Writer& writer, const Value& value);

// A path held as its text: read from a JSON string (anything else "…, expected path string"),
// written as that text. A path whose text is not UTF-8 has no JSON form: writing it fails the
// writer with "path contains invalid UTF-8 characters".
inline constexpr std::string_view kInvalidPathText = "path contains invalid UTF-8 characters";
Status read_path_text(Source& source, std::string& out);
void write_path_text(Writer& writer, std::string_view path);

template <class T>
struct RecordDesc;

template <class T>
concept JsonRecord = requires(const T& t) {
  { json_record(t) } -> std::same_as<const RecordDesc<T>&>;
};

template <JsonRecord T>
Status read_field(Source& source, T& out);
template <JsonRecord T>
void write_field(Writer& writer, const T& value);

// Lists: a JSON array; null is no empty list.
template <class E>
Status read_field(Source& source, std::vector<E>& out) {
  KS_TRY_ASSIGN(kind, source.peek());
  if (kind != Kind::Array) return fail(source.invalid_type("a sequence"));
  KS_TRY(source.enter_array());
  out.clear();
  for (;;) {
    KS_TRY_ASSIGN(more, source.next_element());
    if (!more) break;
    E element{};
    KS_TRY(read_field(source, element));
    out.push_back(std::move(element));
  }
  return source.leave_array();
}

template <class E>
void write_field(Writer& writer, const std::vector<E>& values) {
  writer.begin_array();
  for (const E& element : values) write_field(writer, element);
  writer.end_array();
}

// Optional values: null means none.
template <class E>
Status read_field(Source& source, std::optional<E>& out) {
  KS_TRY_ASSIGN(kind, source.peek());
  if (kind == Kind::Null) {
    KS_TRY(source.take_scalar());
    out.reset();
    return {};
  }
  E value{};
  KS_TRY(read_field(source, value));
  out = std::move(value);
  return {};
}

template <class E>
void write_field(Writer& writer, const std::optional<E>& value) {
  if (value) {
    write_field(writer, *value);
  } else {
    writer.null();
  }
}

// ---- Record descriptions ----

enum class UnknownKeys { Refuse, Ignore };

template <class T>
struct Field {
  std::string_view name;
  bool required = true;           // object form: absence fails with "missing field"
  bool optional_in_array = false; // array form: may be left out at the end
  std::function<Status(Source&, T&)> read;
  std::function<void(Writer&, const T&)> write;
  std::function<bool(const T&)> omit;  // when set and true, the key is not written
};

template <class T>
struct RecordDesc {
  std::string_view name;  // "NativeArchive": shown as "struct NativeArchive"
  std::vector<Field<T>> fields;
  UnknownKeys unknown_keys = UnknownKeys::Refuse;
};

// Builder for one field bound to a data member.
template <class T, class M>
class FieldBuilder {
 public:
  FieldBuilder(std::string_view name, M T::*member) : member_(member) {
    field_.name = name;
    field_.read = [member](Source& source, T& record) { return read_field(source, record.*member); };
    field_.write = [member](Writer& writer, const T& record) { write_field(writer, record.*member); };
  }
  // Absent from an object is allowed; the member keeps its default.
  FieldBuilder&& optional() && {
    field_.required = false;
    return std::move(*this);
  }
  // May be left out at the end of the array form.
  FieldBuilder&& optional_in_array() && {
    field_.optional_in_array = true;
    return std::move(*this);
  }
  // Not written when the member holds no value (std::optional) or is empty (a list or text).
  FieldBuilder&& omit_when_empty() && {
    field_.omit = [member = member_](const T& record) {
      if constexpr (requires { (record.*member).has_value(); }) {
        return !(record.*member).has_value();
      } else {
        return (record.*member).empty();
      }
    };
    return std::move(*this);
  }
  // The member (a std::string, or a std::optional of one with null for none) holds a path's text.
  FieldBuilder&& as_path() && {
    field_.read = [member = member_](Source& source, T& record) -> Status {
      if constexpr (requires { (record.*member).has_value(); }) {
        KS_TRY_ASSIGN(kind, source.peek());
        if (kind == Kind::Null) {
          KS_TRY(source.take_scalar());
          (record.*member).reset();
          return {};
        }
        std::string text;
        KS_TRY(read_path_text(source, text));
        record.*member = std::move(text);
        return {};
      } else {
        return read_path_text(source, record.*member);
      }
    };
    field_.write = [member = member_](Writer& writer, const T& record) {
      if constexpr (requires { (record.*member).has_value(); }) {
        if (!(record.*member).has_value()) return writer.null();
        write_path_text(writer, *(record.*member));
      } else {
        write_path_text(writer, record.*member);
      }
    };
    return std::move(*this);
  }
  // Written by `write` instead of the member's own writer.
  FieldBuilder&& write_with(void (*write)(Writer&, const M&)) && {
    field_.write = [member = member_, write](Writer& writer, const T& record) { write(writer, record.*member); };
    return std::move(*this);
  }
  operator Field<T>() && { return std::move(field_); }

 private:
  M T::*member_;
  Field<T> field_;
};

template <class T, class M>
FieldBuilder<T, M> field(std::string_view name, M T::*member) {
  return FieldBuilder<T, M>(name, member);
}

// "one of `a`, `b`, `c`", "`a` or `b`", "`a`".
std::string expected_fields(const std::vector<std::string_view>& names);

namespace detail {
std::string unknown_field_message(std::string_view key, const std::vector<std::string_view>& names);
}  // namespace detail

template <class T>
Status read_record_object(Source& source, const RecordDesc<T>& desc, T& out) {
  KS_TRY(source.enter_object());
  std::vector<bool> seen(desc.fields.size(), false);
  for (;;) {
    KS_TRY_ASSIGN(key, source.next_key());
    if (!key) break;
    size_t index = desc.fields.size();
    for (size_t i = 0; i < desc.fields.size(); ++i) {
      if (desc.fields[i].name == *key) {
        index = i;
        break;
      }
    }
    if (index == desc.fields.size()) {
      if (desc.unknown_keys == UnknownKeys::Ignore) {
        KS_TRY(source.skip());
        continue;
      }
      std::vector<std::string_view> names;
      for (const auto& f : desc.fields) names.push_back(f.name);
      return fail(source.error(detail::unknown_field_message(*key, names)));
    }
    if (seen[index]) return fail(source.error(fmt::format("duplicate field `{}`", *key)));
    seen[index] = true;
    KS_TRY(desc.fields[index].read(source, out));
  }
  // Missing fields are reported after the closing brace, as the whole object has been seen.
  KS_TRY(source.leave_object());
  for (size_t i = 0; i < desc.fields.size(); ++i) {
    if (!seen[i] && desc.fields[i].required) {
      return fail(source.error(fmt::format("missing field `{}`", desc.fields[i].name)));
    }
  }
  return {};
}

template <class T>
Status read_record_array(Source& source, const RecordDesc<T>& desc, T& out) {
  KS_TRY(source.enter_array());
  for (size_t i = 0; i < desc.fields.size(); ++i) {
    KS_TRY_ASSIGN(more, source.next_element());
    if (!more) {
      KS_TRY(source.leave_array());
      if (desc.fields[i].optional_in_array) return {};
      return fail(source.error(fmt::format("invalid length {}, expected struct {} with {} element{}", i, desc.name,
                                           desc.fields.size(), desc.fields.size() == 1 ? "" : "s")));
    }
    KS_TRY(desc.fields[i].read(source, out));
  }
  return source.leave_record_array();
}

// Reads a record in either form. The record is filled only as far as reading got: callers
// return no record on failure.
template <class T>
Status read_record(Source& source, const RecordDesc<T>& desc, T& out) {
  KS_TRY_ASSIGN(kind, source.peek());
  if (kind == Kind::Object) return read_record_object(source, desc, out);
  if (kind == Kind::Array) return read_record_array(source, desc, out);
  return fail(source.invalid_type(fmt::format("struct {}", desc.name)));
}

template <class T>
void write_record(Writer& writer, const RecordDesc<T>& desc, const T& record) {
  writer.begin_object();
  for (const auto& f : desc.fields) {
    if (f.omit && f.omit(record)) continue;
    writer.key(f.name);
    f.write(writer, record);
  }
  writer.end_object();
}

template <JsonRecord T>
Status read_field(Source& source, T& out) {
  return read_record(source, json_record(out), out);
}

template <JsonRecord T>
void write_field(Writer& writer, const T& value) {
  write_record(writer, json_record(value), value);
}

// ---- Entry points ----

// Reads a T from a whole JSON text: only whitespace may follow it.
template <class T>
Result<T> from_text(std::string_view text) {
  TextSource source(text);
  T out{};
  KS_TRY(read_field(source, out));
  KS_TRY(source.finish());
  return out;
}

// Reads a T from a parsed value, which is left unchanged.
template <class T>
Result<T> from_value(const Value& value) {
  ValueSource source(value);
  T out{};
  KS_TRY(read_field(source, out));
  return out;
}

template <class T>
std::string to_text(const T& value, WriteStyle style = kCompact) {
  Writer writer(style);
  write_field(writer, value);
  return writer.finish();
}

// to_text for values whose writing can fail (a path that is not UTF-8): the first failure.
// `expected_length` only sizes the first block of the text.
// `block`, when given, is the room the text is written into (see Writer::write_into).
template <class T>
Result<std::string> to_checked_text(const T& value, WriteStyle style = kCompact, size_t expected_length = 0,
                                    std::string block = {}) {
  Writer writer(style);
  writer.write_into(std::move(block));
  writer.reserve(expected_length);
  write_field(writer, value);
  KS_TRY(writer.status());
  return writer.finish();
}

// The value form of a record whose writing can fail.
template <class T>
Result<Value> to_checked_value(const T& value) {
  KS_TRY_ASSIGN(text, to_checked_text(value));
  return parse(text, ParseOptions{DuplicateKeys::KeepLast, 4 * kMaxDepth});
}

// The value form of a record (its keys then kept in byte order).
template <class T>
Value to_value(const T& value) {
  // Our own compact text is valid UTF-8 JSON; only its depth may pass the limit for outside input
  // (a free-form value inside a record), so it is read back with room to spare.
  auto parsed = parse(to_text(value), ParseOptions{DuplicateKeys::KeepLast, 4 * kMaxDepth});
  return parsed ? std::move(*parsed) : Value();
}

}  // namespace kestrine::json
