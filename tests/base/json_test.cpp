/*
 * Checks a JSON library from three sides: reading structs from text, reading them from an already
 * parsed value, and writing both back. Each small struct below has a `json_record` overload that
 * describes its fields, and the reading and writing calls work from that description. Many tests
 * are tables of input and exact error message, run through helpers that turn a result into its
 * message, so wording and position are held fixed. Reading from text reports a line and column and
 * meets keys in document order; reading from a value has no position and meets keys in byte order,
 * so one document can give two different errors.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/json_record.h"

namespace kestrine::json {
namespace {

// ---- Small records with the shapes the program's documents use ----

struct Dependency {
  std::string id;
  std::string version;
  bool operator==(const Dependency&) const = default;
};

// The unnamed argument serves to select the overload by type. The descriptor is a function-local
// static, built on the first call, so the returned reference stays valid for the rest of the run.
// The order of the fields matters: the array form is read by position, and the expected names in
// an error message are listed in this order.
const RecordDesc<Dependency>& json_record(const Dependency&) {
  static const RecordDesc<Dependency> desc{
      "Dependency", {field("id", &Dependency::id), field("version", &Dependency::version)}};
  return desc;
}

struct Defaults {
  bool remoteOperators = false;
  uint32_t remoteMinimumRank = 0;
  std::optional<std::string> unassignedRole;  // key required, null allowed
  bool operator==(const Defaults&) const = default;
};

// None of these fields is marked optional, so a document without `unassignedRole` is an error
// although the member itself can be empty; an explicit null is what empties it.
const RecordDesc<Defaults>& json_record(const Defaults&) {
  static const RecordDesc<Defaults> desc{"Defaults",
                                         {field("remoteOperators", &Defaults::remoteOperators),
                                          field("remoteMinimumRank", &Defaults::remoteMinimumRank),
                                          field("unassignedRole", &Defaults::unassignedRole)}};
  return desc;
}

struct Assignment {
  std::string steamId;
  std::optional<std::string> role;
  std::vector<std::string> allow;
  bool operator==(const Assignment&) const = default;
};

// The three marks are separate permissions: the first lets the key be absent from an object, the
// second lets a trailing element be absent from an array, and the third leaves an empty member out
// when writing. None of them lets `allow` be null, because a list has no null form.
const RecordDesc<Assignment>& json_record(const Assignment&) {
  static const RecordDesc<Assignment> desc{
      "Assignment",
      {field("steamId", &Assignment::steamId),
       field("role", &Assignment::role).optional().optional_in_array().omit_when_empty(),
       field("allow", &Assignment::allow).optional().optional_in_array().omit_when_empty()}};
  return desc;
}

struct Archive {
  std::string name;
  uint64_t size = 0;
  std::vector<Dependency> required;
  bool operator==(const Archive&) const = default;
};

// `size` is 64 bits wide and unsigned, so the largest value it takes is 18446744073709551615. The
// elements of `required` are read through the descriptor of `Dependency`, which lets each element
// choose the object or the array form.
const RecordDesc<Archive>& json_record(const Archive&) {
  static const RecordDesc<Archive> desc{"Archive",
                                        {field("name", &Archive::name), field("size", &Archive::size),
                                         field("required", &Archive::required)}};
  return desc;
}

struct Loose {
  std::string name;
};

// The third argument replaces the default treatment of unknown keys, which in the other records is
// an error.
const RecordDesc<Loose>& json_record(const Loose&) {
  static const RecordDesc<Loose> desc{"Loose", {field("name", &Loose::name)}, UnknownKeys::Ignore};
  return desc;
}

struct Holder {
  Value data;
};

const RecordDesc<Holder>& json_record(const Holder&) {
  static const RecordDesc<Holder> desc{"Holder", {field("data", &Holder::data)}};
  return desc;
}

// A record holding paths as their text.
struct Located {
  std::string path;
  std::optional<std::string> backup;
  bool operator==(const Located&) const = default;
};

// `as_path` changes two things: a value of the wrong type is reported as expecting a path string,
// and the checked writing calls refuse text that is not valid UTF-8.
const RecordDesc<Located>& json_record(const Located&) {
  static const RecordDesc<Located> desc{
      "Located", {field("path", &Located::path).as_path(), field("backup", &Located::backup).optional().as_path()}};
  return desc;
}

struct Single {
  std::string only;
};

const RecordDesc<Single>& json_record(const Single&) {
  static const RecordDesc<Single> desc{"Single", {field("only", &Single::only)}};
  return desc;
}

// Returns the error message, or a marker in angle brackets when reading succeeds. The marker
// equals no expected message, so an input that is accepted by mistake shows up as an ordinary
// mismatch.
template <class T>
std::string text_error(std::string_view text) {
  auto result = from_text<T>(text);
  if (result) return "<read>";
  return result.error().message;
}

// Reading takes two stages here, and the parse stage can fail first. Its message is wrapped so
// that it cannot pass for one from `from_value`.
template <class T>
std::string value_error(std::string_view text) {
  auto value = parse(text);
  if (!value) return "<parse failed: " + value.error().message + ">";
  auto result = from_value<T>(*value);
  if (result) return "<read>";
  return result.error().message;
}

std::string parse_error(std::string_view text, ParseOptions options = {}) {
  auto result = parse(text, options);
  if (result) return "<parsed>";
  return result.error().message;
}

struct ErrorCase {
  std::string_view text;
  std::string_view message;
};

// ---- Reading records from text ----

TEST(JsonRecordText, MessagesCarryTheirPosition) {
  const ErrorCase cases[] = {
      {R"({"id":"a"})", "missing field `version` at line 1 column 10"},
      {R"({})", "missing field `id` at line 1 column 2"},
      {R"({"Id":"a","version":"1"})", "unknown field `Id`, expected `id` or `version` at line 1 column 5"},
      // Keys are visited in text order: the unknown key after a mistyped value is not reached.
      {R"({"id":5,"zzz":1})", "invalid type: integer `5`, expected a string at line 1 column 7"},
      {R"({"zzz":1,"id":5})", "unknown field `zzz`, expected `id` or `version` at line 1 column 6"},
      {R"({"id":"a","id":"b","version":"1"})", "duplicate field `id` at line 1 column 14"},
      {"{\"id\":\"a\",\n \"version\":null}", "invalid type: null, expected a string at line 2 column 15"},
      {R"(["a"])", "invalid length 1, expected struct Dependency with 2 elements at line 1 column 5"},
      {R"([])", "invalid length 0, expected struct Dependency with 2 elements at line 1 column 2"},
      {R"(["a","1","x"])", "trailing characters at line 1 column 10"},
      {R"(["a","1",])", "trailing comma at line 1 column 10"},
      {R"(["a","1")", "EOF while parsing a list at line 1 column 8"},
      {R"("text")", "invalid type: string \"text\", expected struct Dependency at line 1 column 6"},
      {R"({"id":"a","version":"1"} x)", "trailing characters at line 1 column 26"},
      {R"({"id":"a","version":"1"},)", "trailing characters at line 1 column 25"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\xEF\xBB\xBF{\"id\":\"a\",\"version\":\"1\"}", "expected value at line 1 column 1"},
      {R"({"id":"a",})", "trailing comma at line 1 column 11"},
      {R"({"id" "a"})", "expected `:` at line 1 column 7"},
      {R"({"id":"a" "version":"1"})", "expected `,` or `}` at line 1 column 11"},
      {R"({id:1})", "key must be a string at line 1 column 2"},
      {"{\"id\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9"},
      {R"({"id":"\q"})", "invalid escape at line 1 column 9"},
      {R"({"id":"\ud800"})", "unexpected end of hex escape at line 1 column 13"},
      {"{\"id\":\"\xC3\x28\"}", "invalid unicode code point at line 1 column 9"},
      {R"({"id":tru})", "expected ident at line 1 column 10"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_error<Dependency>(c.text), c.message) << c.text;
  }
}

TEST(JsonRecordText, TypesAreStrict) {
  // `Invalid type` means the wrong kind of value and `invalid value` an integer outside the range:
  // -1 and 4294967296, one past the largest 32-bit value, are integers, while 10.0, 1e2 and -0 are
  // floating point by how they are written. 18446744073709551616 no longer fits 64 bits and is
  // read as floating point too. The refused `[]` is reported at column 44, the colon, because its
  // bracket has not yet been consumed, whereas a number is reported at its last character.
  const ErrorCase cases[] = {
      {R"({"remoteOperators":1,"remoteMinimumRank":1,"unassignedRole":null})",
       "invalid type: integer `1`, expected a boolean at line 1 column 20"},
      {R"({"remoteOperators":true,"remoteMinimumRank":10.0,"unassignedRole":null})",
       "invalid type: floating point `10.0`, expected u32 at line 1 column 48"},
      {R"({"remoteOperators":true,"remoteMinimumRank":-1,"unassignedRole":null})",
       "invalid value: integer `-1`, expected u32 at line 1 column 46"},
      {R"({"remoteOperators":true,"remoteMinimumRank":4294967296,"unassignedRole":null})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 54"},
      {R"({"remoteOperators":true,"remoteMinimumRank":1e2,"unassignedRole":null})",
       "invalid type: floating point `100.0`, expected u32 at line 1 column 47"},
      {R"({"remoteOperators":true,"remoteMinimumRank":-0,"unassignedRole":null})",
       "invalid type: floating point `-0.0`, expected u32 at line 1 column 46"},
      {R"({"remoteOperators":true,"remoteMinimumRank":"1","unassignedRole":null})",
       "invalid type: string \"1\", expected u32 at line 1 column 47"},
      {R"({"remoteOperators":true,"remoteMinimumRank":[],"unassignedRole":null})",
       "invalid type: sequence, expected u32 at line 1 column 44"},
      {R"({"remoteOperators":true,"remoteMinimumRank":1})", "missing field `unassignedRole` at line 1 column 46"},
      {R"([true,50])", "invalid length 2, expected struct Defaults with 3 elements at line 1 column 9"},
      {R"([true,50,null,1])", "trailing characters at line 1 column 15"},
      {R"({"name":"a","size":18446744073709551616,"required":[]})",
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 39"},
  };
  for (const auto& c : cases) {
    // One table serves two records: a case whose text or message contains `size` is read as an
    // `Archive`, and the rest as `Defaults`. A new case for `Defaults` must therefore not contain
    // that word.
    std::string message = c.message.find("size") != std::string_view::npos || c.text.find("size") != std::string_view::npos
                              ? text_error<Archive>(c.text)
                              : text_error<Defaults>(c.text);
    EXPECT_EQ(message, c.message) << c.text;
  }
}

TEST(JsonRecordText, BothFormsAndNestedListsRead) {
  auto defaults = from_text<Defaults>("[true, 50, null]");
  ASSERT_TRUE(defaults) << defaults.error().message;
  EXPECT_EQ(*defaults, (Defaults{true, 50, std::nullopt}));

  // Trailing fields marked optional in the array form may be left out.
  auto assignment = from_text<Assignment>(R"(["76561198000000000"])");
  ASSERT_TRUE(assignment) << assignment.error().message;
  EXPECT_EQ(assignment->steamId, "76561198000000000");
  EXPECT_EQ(text_error<Assignment>("[]"), "invalid length 0, expected struct Assignment with 3 elements at line 1 column 2");
  // Optional means that the key may be absent, not that it may be null.
  EXPECT_EQ(text_error<Assignment>(R"({"steamId":"1","allow":null})"),
            "invalid type: null, expected a sequence at line 1 column 27");

  // A list element may itself use either form.
  auto archive = from_text<Archive>(R"({"size":18446744073709551615,"required":[["a","1"],{"version":"2","id":"b"}],"name":"n"})");
  ASSERT_TRUE(archive) << archive.error().message;
  EXPECT_EQ(archive->size, 18446744073709551615u);
  EXPECT_EQ(archive->required, (std::vector<Dependency>{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(text_error<Archive>(R"({"name":"n","size":1,"required":[5]})"),
            "invalid type: integer `5`, expected struct Dependency at line 1 column 34");
}

TEST(JsonRecordText, IgnorePolicySkipsUnknownKeys) {
  auto loose = from_text<Loose>(R"({"extra":{"deep":[1,2,{"x":null}]},"name":"n","more":true})");
  ASSERT_TRUE(loose) << loose.error().message;
  EXPECT_EQ(loose->name, "n");
}

// ---- Reading records from a parsed value ----

TEST(JsonRecordValue, MessagesHaveNoPositionAndFollowKeyOrder) {
  // Here the order of the keys in the text is lost. `{"zzz":1,"id":5}` therefore fails on `id`,
  // while reading the same text directly fails on `zzz`. The length of an array is known
  // beforehand as well, so three elements are reported as a wrong length and not as trailing
  // characters.
  const ErrorCase cases[] = {
      {R"({"id":"a"})", "missing field `version`"},
      // Keys are examined in byte order: "Id" < "id" < "version" < "zzz".
      {R"({"zzz":1,"id":5})", "invalid type: integer `5`, expected a string"},
      {R"({"version":5,"Id":"a"})", "unknown field `Id`, expected `id` or `version`"},
      {R"({"version":1,"id":2})", "invalid type: integer `2`, expected a string"},
      {R"({"id":"a","version":"1","zzz":1})", "unknown field `zzz`, expected `id` or `version`"},
      // Any unknown key wins over a missing one.
      {R"({"zzz":1})", "unknown field `zzz`, expected `id` or `version`"},
      {R"(["a"])", "invalid length 1, expected struct Dependency with 2 elements"},
      {R"(["a","1","x"])", "invalid length 3, expected fewer elements in array"},
      {R"(null)", "invalid type: null, expected struct Dependency"},
      {R"(true)", "invalid type: boolean `true`, expected struct Dependency"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value_error<Dependency>(c.text), c.message) << c.text;
  }
  EXPECT_EQ(value_error<Defaults>(R"({"remoteOperators":true,"remoteMinimumRank":1.5,"unassignedRole":null})"),
            "invalid type: floating point `1.5`, expected u32");
}

TEST(JsonRecordValue, RepeatedKeyKeepsTheLaterValue) {
  // `parse` keeps the last of two equal keys unless told otherwise, so the duplicate is gone
  // before the record is read. `from_text` on such a document reports a duplicate field instead.
  auto value = parse(R"({"id":"first","version":"1","id":"second"})");
  ASSERT_TRUE(value);
  auto dependency = from_value<Dependency>(*value);
  ASSERT_TRUE(dependency);
  EXPECT_EQ(dependency->id, "second");
}

// ---- Generic parsing ----

std::string nested(int depth, std::string_view open, std::string_view close) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += open;
  for (int i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(JsonParse, DepthLimitAccepts127AndRefuses128) {
  EXPECT_TRUE(parse(nested(127, "[", "]")));
  EXPECT_EQ(parse_error(nested(128, "[", "]")), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int i = 0; i < 127; ++i) objects += "{\"a\":";
  objects += "1";
  for (int i = 0; i < 127; ++i) objects += "}";
  EXPECT_TRUE(parse(objects));
  // Each `{"a":` takes five characters, so 127 outer levels fill 635 columns and the brace of
  // level 128 is at column 636. In the record case below, the record itself is level 1 and its
  // prefix takes five columns, so the last of the 127 brackets is level 128 at column 132.
  EXPECT_EQ(parse_error("{\"a\":" + objects + "}"), "recursion limit exceeded at line 1 column 636");
  // Records read from text obey the same limit inside ignored values.
  EXPECT_EQ(text_error<Loose>("{\"x\":" + nested(127, "[", "]") + "}"), "recursion limit exceeded at line 1 column 132");
}

TEST(JsonParse, DuplicatePolicies) {
  auto last = parse(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(last);
  EXPECT_EQ(*last->find("a"), Value(3));
  EXPECT_EQ(parse_error(R"({"a":1,"b":2,"a":3})", {DuplicateKeys::Refuse}), "duplicate field `a` at line 1 column 16");
}

TEST(JsonParse, NumbersAreTypedByTheirLexeme) {
  struct NumberCase {
    std::string_view text;
    Value::Type type;
    std::string_view written;
  };
  // The way a number is written decides its type. A fraction, an exponent or a minus before zero
  // makes it floating point, the last because an integer cannot keep the sign of zero. Whole
  // numbers stay integers from -9223372036854775808 to 18446744073709551615, and one step beyond
  // either end they become floating point and lose exactness. Writing uses an exponent for the
  // very large and very small values here, unlike the error messages, which spell the digits out.
  const NumberCase cases[] = {
      {"0", Value::Type::Integer, "0"},
      {"-1", Value::Type::Integer, "-1"},
      {"1.0", Value::Type::Float, "1.0"},
      {"-0", Value::Type::Float, "-0.0"},
      {"1e2", Value::Type::Float, "100.0"},
      {"18446744073709551615", Value::Type::Integer, "18446744073709551615"},
      {"18446744073709551616", Value::Type::Float, "1.8446744073709552e19"},
      {"-9223372036854775808", Value::Type::Integer, "-9223372036854775808"},
      {"-9223372036854775809", Value::Type::Float, "-9.223372036854776e18"},
      {"0.000001", Value::Type::Float, "1e-6"},
      {"0.5", Value::Type::Float, "0.5"},
  };
  for (const auto& c : cases) {
    auto value = parse(c.text);
    ASSERT_TRUE(value) << c.text;
    EXPECT_EQ(value->type(), c.type) << c.text;
    EXPECT_EQ(write(*value), c.written) << c.text;
  }
  EXPECT_EQ(parse_error("01"), "invalid number at line 1 column 2");
  EXPECT_EQ(parse_error("1."), "invalid number at line 1 column 2");
  EXPECT_EQ(parse_error("-"), "invalid number at line 1 column 1");
  EXPECT_EQ(parse_error("1e400"), "number out of range at line 1 column 5");
  EXPECT_EQ(parse_error(".5"), "expected value at line 1 column 1");
}

TEST(JsonParse, StringsDecodeEscapesAndSurrogatePairs) {
  // The raw literal passes the backslashes to the parser unchanged. The pair d83d and de00
  // combines to U+1F600, whose UTF-8 bytes are F0 9F 98 80.
  auto value = parse(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")");
  ASSERT_TRUE(value);
  EXPECT_EQ(*value->as_string(), "a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(parse_error(R"("\udc00")"), "lone leading surrogate in hex escape at line 1 column 7");
  EXPECT_EQ(parse_error(R"("abc)"), "EOF while parsing a string at line 1 column 4");
}

TEST(JsonParse, OnlyJsonWhitespaceMayFollow) {
  EXPECT_TRUE(parse(" \t\r\n{} \t\r\n"));
  EXPECT_EQ(parse_error("{}\f"), "trailing characters at line 1 column 3");
  EXPECT_EQ(parse_error("{}\n\n  x"), "trailing characters at line 3 column 3");
  EXPECT_EQ(parse_error("[1 2]"), "expected `,` or `]` at line 1 column 4");
}

// ---- Writing ----

TEST(JsonWrite, PrettyLayoutIsByteExact) {
  Archive archive{"pack", 7, {{"a", "1"}, {"b", "2"}}};
  EXPECT_EQ(to_text(archive, kPretty),
            "{\n"
            "  \"name\": \"pack\",\n"
            "  \"size\": 7,\n"
            "  \"required\": [\n"
            "    {\n"
            "      \"id\": \"a\",\n"
            "      \"version\": \"1\"\n"
            "    },\n"
            "    {\n"
            "      \"id\": \"b\",\n"
            "      \"version\": \"2\"\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(to_text(Archive{"x", 0, {}}, kPretty), "{\n  \"name\": \"x\",\n  \"size\": 0,\n  \"required\": []\n}");
  EXPECT_EQ(to_text(archive), R"({"name":"pack","size":7,"required":[{"id":"a","version":"1"},{"id":"b","version":"2"}]})");
  EXPECT_EQ(write(Value(Object{}), kPretty), "{}");
}

TEST(JsonWrite, OptionalFieldsAreOmittedOrNull) {
  // The `role` and `allow` members vanish when empty because of their mark, while `unassignedRole`
  // has no such mark and is written as null, which its required key needs to be read back.
  EXPECT_EQ(to_text(Assignment{"1", std::nullopt, {}}, kPretty), "{\n  \"steamId\": \"1\"\n}");
  EXPECT_EQ(to_text(Defaults{true, 50, std::nullopt}), R"({"remoteOperators":true,"remoteMinimumRank":50,"unassignedRole":null})");
}

TEST(JsonWrite, MinimalEscaping) {
  std::string text = "q\" b\\ t\t u\x01 / \x7F \xC3\xA9 \xF0\x9F\x98\x80";
  EXPECT_EQ(quote(text), "\"q\\\" b\\\\ t\\t u\\u0001 / \x7F \xC3\xA9 \xF0\x9F\x98\x80\"");
}

TEST(JsonWrite, AsciiEscapingWithFinalNewline) {
  WriteStyle ascii{Layout::Pretty, Escaping::Ascii, true};
  Dependency dependency{"q\" b\\ \x1B & ' + < > ` / \x7F \xC3\xA9 \xD6\x89 \xF0\x9F\x98\x80", "\b\f\n\r\t"};
  std::string text = to_text(dependency, ascii);
  EXPECT_EQ(text,
            "{\n"
            "  \"id\": \"q\\u0022 b\\\\ \\u001B \\u0026 \\u0027 \\u002B \\u003C \\u003E \\u0060 / \\u007F \\u00E9 \\u0589 \\uD83D\\uDE00\",\n"
            "  \"version\": \"\\b\\f\\n\\r\\t\"\n"
            "}\n");
  auto back = from_text<Dependency>(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, dependency);
}

TEST(JsonWrite, EachTextIsEscapedOnItsOwn) {
  // Texts that hold a single character one escaping changes, beside texts neither changes.
  struct Case {
    std::string_view text;
    std::string_view minimal;
    std::string_view ascii;
  };
  const Case cases[] = {
      {"plain/Path_1.dll", R"("plain/Path_1.dll")", R"("plain/Path_1.dll")"},
      {"", R"("")", R"("")"},
      {"a&b", R"("a&b")", R"("a\u0026b")"},
      {"'", R"("'")", R"("\u0027")"},
      {"1+1", R"("1+1")", R"("1\u002B1")"},
      {"<x>", R"("<x>")", R"("\u003Cx\u003E")"},
      {"`", R"("`")", R"("\u0060")"},
      {"\x7F", "\"\x7F\"", R"("\u007F")"},
      {"say \"hi\"", R"("say \"hi\"")", R"("say \u0022hi\u0022")"},
      {"C:\\Games", R"("C:\\Games")", R"("C:\\Games")"},
      {"tab\t", R"("tab\t")", R"("tab\t")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(write(Value(c.text)), c.minimal) << c.text;
    EXPECT_EQ(write(Value(c.text), WriteStyle{Layout::Compact, Escaping::Ascii, false}), c.ascii) << c.text;
  }
  EXPECT_EQ(write(Value(std::numeric_limits<int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(write(Value(Array{Value(0), Value(-1), Value(std::numeric_limits<uint64_t>::max())})),
            "[0,-1,18446744073709551615]");
}

TEST(JsonWrite, InvalidUtf8IsWrittenAsReplacementCharacters) {
  // A text taken from outside (a path's bytes) must never make a document the reader refuses.
  Dependency dependency{"a\xFF\xC3", "\xED\xA0\x80"};
  // Each byte that fits no valid sequence becomes one replacement character, U+FFFD.
  // `\xED\xA0\x80` is a surrogate in UTF-8 form, which is not allowed, so it counts as three bad
  // bytes and comes back as three replacements, whatever the style.
  for (WriteStyle style : {kCompact, kPretty, WriteStyle{Layout::Pretty, Escaping::Ascii, true}}) {
    auto back = from_text<Dependency>(to_text(dependency, style));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->id, "a\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(back->version, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  }
}

TEST(JsonWrite, ValueFormOfARecordHoldingADeepValue) {
  auto deep = parse(nested(127, "[", "]"));
  ASSERT_TRUE(deep);
  Holder holder{*deep};
  EXPECT_FALSE(parse(to_text(holder)));  // 128 levels: refused as outside input
  Object expected;
  expected.emplace("data", *deep);
  // `to_value` must build the value directly. Going through text and `parse` would fail, because
  // the record adds a level to the 127 that `parse` accepts.
  EXPECT_EQ(to_value(holder), Value(expected));
}

TEST(JsonWrite, RoundTripsToIdenticalBytes) {
  // The texts are already in the exact layout the writer produces, so reading and writing must
  // return the same bytes. The first covers escapes, multi-byte text, an unescaped slash and the
  // largest 64-bit size; the second covers empty members.
  const std::string_view golden[] = {
      "{\n  \"name\": \"\xC3\xA9t\xC3\xA9 \\\"q\\\"\",\n  \"size\": 18446744073709551615,\n  \"required\": [\n    {\n      \"id\": \"\\u0001\",\n      \"version\": \"a/b\"\n    }\n  ]\n}",
      "{\n  \"name\": \"\",\n  \"size\": 0,\n  \"required\": []\n}",
  };
  for (std::string_view text : golden) {
    auto archive = from_text<Archive>(text);
    ASSERT_TRUE(archive) << archive.error().message;
    EXPECT_EQ(to_text(*archive, kPretty), text);
    // Through the value form as well.
    auto value = parse(text);
    ASSERT_TRUE(value);
    auto again = from_value<Archive>(*value);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *archive);
  }
  const std::string_view generic = R"({"a":[1,-2,1.5,true,null,"x"],"b":{}})";
  auto value = parse(generic);
  ASSERT_TRUE(value);
  EXPECT_EQ(write(*value), generic);
}

TEST(JsonWrite, ValueObjectsAreWrittenInByteOrder) {
  auto value = parse("{\"b\":1,\"\xC3\xA9\":2,\"B\":3,\"a\":4}");
  ASSERT_TRUE(value);
  EXPECT_EQ(write(*value), "{\"B\":3,\"a\":4,\"b\":1,\"\xC3\xA9\":2}");
}

// Keeps what it is sent, in the pieces it was sent, and refuses once full.
class PieceSink final : public Sink {
 public:
  explicit PieceSink(size_t capacity) : capacity_(capacity) {}
  Status write(std::string_view bytes) override {
    // A piece is taken whole or refused whole, so the text never grows past the capacity.
    if (text.size() + bytes.size() > capacity_) return fail("full");
    text += bytes;
    ++pieces;
    return {};
  }
  std::string text;
  size_t pieces = 0;

 private:
  size_t capacity_;
};

TEST(JsonWrite, SendsItsTextToASinkAsItIsWritten) {
  const Archive archive{"name", 5, {{"a", "1"}, {"b", "2"}}};
  for (WriteStyle style : {kCompact, kPretty, WriteStyle{Layout::Pretty, Escaping::Minimal, true}}) {
    PieceSink sink(1 << 20);
    Writer writer(style, sink);
    write_field(writer, archive);
    EXPECT_EQ(writer.finish(), "");
    EXPECT_TRUE(writer.status());
    EXPECT_EQ(sink.text, to_text(archive, style));
    EXPECT_GT(sink.pieces, 10u);  // piece by piece, not one text built whole
  }
  // The first failure is kept and nothing more is sent.
  PieceSink small(10);
  Writer writer(kCompact, small);
  write_field(writer, archive);
  writer.finish();
  ASSERT_FALSE(writer.status());
  EXPECT_EQ(writer.status().error().message, "full");
  EXPECT_LE(small.text.size(), 10u);
  // The kept text has to be a prefix of the full one. A writer that went on after the refusal
  // could slip in a later, shorter piece and break this.
  EXPECT_EQ(small.text, to_text(archive).substr(0, small.text.size()));
}

TEST(JsonRecordPaths, ReadAsPathStringsAndRefuseTextThatIsNotUtf8) {
  EXPECT_EQ(value_error<Located>(R"({"path":1})"), "invalid type: integer `1`, expected path string");
  EXPECT_EQ(text_error<Located>(R"({"path":"a","backup":[]})"), "invalid type: sequence, expected path string at line 1 column 21");
  auto read = from_text<Located>(R"(["a\\b",null])");
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, (Located{"a\\b", std::nullopt}));
  EXPECT_EQ(to_checked_text(*read).value(), R"({"path":"a\\b","backup":null})");

  // Plain writing replaces bad bytes, which would make a path name a different file. The checked
  // calls refuse instead, whether the bad byte is in the required or the optional field.
  for (Located bad : {Located{"a\xFF", std::nullopt}, Located{"a", "b\xC0"}}) {
    EXPECT_EQ(to_checked_text(bad).error().message, "path contains invalid UTF-8 characters");
    EXPECT_EQ(to_checked_value(bad).error().message, "path contains invalid UTF-8 characters");
  }
  EXPECT_EQ(value_error<Single>("[]"), "invalid length 0, expected struct Single with 1 element");
}

TEST(JsonDescribe, FloatsShowLikeTheReaderMessages) {
  // These texts go into error messages, so they use plain decimal digits: 1e-7 is shown as
  // 0.0000001 here, while the writer uses an exponent for small values.
  EXPECT_EQ(float_display(1.0), "1.0");
  EXPECT_EQ(float_display(-0.0), "-0.0");
  EXPECT_EQ(float_display(1.5), "1.5");
  EXPECT_EQ(float_display(1e-7), "0.0000001");
  EXPECT_EQ(float_display(1e21), "1000000000000000000000.0");
}

}  // namespace
}  // namespace kestrine::json
