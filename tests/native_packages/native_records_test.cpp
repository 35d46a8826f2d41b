/*
 * Pins how two small records are read from JSON and written back, down to the exact wording of the
 * error messages. Two helpers turn a read into a string, so an expected refusal is compared like
 * any other value: one reads straight from text, the other parses first and converts the parsed
 * value. The archive file tests send the same inputs through both routes, which accept the same
 * records, while only the text route adds a line and column to its messages.
 */
#include "native_packages/native_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrine {
namespace {

// Gives "(read)" on success, so an input that is accepted unexpectedly shows up as a plain
// mismatch and error() is not called on a result that holds a value.
template <class T>
std::string error_from_text(std::string_view text) {
  auto read = json::from_text<T>(text);
  return read ? std::string("(read)") : read.error().message;
}

template <class T>
std::string error_from_value(std::string_view text) {
  auto value = json::parse(text);
  // The prefix keeps a parser failure apart from a refusal by the record, so a malformed test
  // input cannot match an expected record message.
  if (!value) return "(not JSON) " + value.error().message;
  auto read = json::from_value<T>(*value);
  return read ? std::string("(read)") : read.error().message;
}

TEST(NativeArchiveFile, ReadsBothFormsAndWritesTheObjectInDeclarationOrder) {
  // The size is the largest 64-bit unsigned value. A reader that went through a double would round
  // it up to 18446744073709551616 and fail the comparison.
  const NativeArchiveFile expected{"Kestrine/Mods/Foo/Foo.dll", std::string(64, 'a'), 18446744073709551615ull};
  // The keys start with size, unlike the written form checked below, so the object must be matched
  // by name. The array form has no names and is matched by position.
  const std::string object =
      R"({"size":18446744073709551615,"path":"Kestrine/Mods/Foo/Foo.dll","sha256":")" + expected.sha256 + "\"}";
  const std::string array = R"(["Kestrine/Mods/Foo/Foo.dll",")" + expected.sha256 + R"(",18446744073709551615])";
  for (const std::string& text : {object, array}) {
    auto from_text = json::from_text<NativeArchiveFile>(text);
    ASSERT_TRUE(from_text) << from_text.error().message;
    EXPECT_EQ(*from_text, expected);
    auto from_value = json::from_value<NativeArchiveFile>(*json::parse(text));
    ASSERT_TRUE(from_value) << from_value.error().message;
    EXPECT_EQ(*from_value, expected);
  }
  const std::string written = json::to_text(expected);
  EXPECT_EQ(written, R"({"path":"Kestrine/Mods/Foo/Foo.dll","sha256":")" + expected.sha256 +
                         R"(","size":18446744073709551615})");
  EXPECT_EQ(json::from_text<NativeArchiveFile>(written).value(), expected);
  // The pretty layout itself is not pinned, only that it reads back to an equal record.
  const std::string pretty = json::to_text(expected, json::kPretty);
  EXPECT_EQ(json::from_text<NativeArchiveFile>(pretty).value(), expected);
}

TEST(NativeArchiveFile, RefusesWhatTheRecordDoesNotHold) {
  struct Case {
    const char* text;
    const char* from_text;   // with the position the text reader adds
    const char* from_value;  // a parsed value carries none
  };
  // Columns count from 1 and point at the last character consumed: for the key `Path` that is its
  // closing quote at 7, for `-1` the digit at 34. The four-element array is worded differently by
  // route, because the text reader stops at the fourth element, column 12, while a parsed array
  // already knows its length is 4.
  const Case cases[] = {
      {R"({})", "missing field `path` at line 1 column 2", "missing field `path`"},
      {R"({"path":"a","sha256":"b"})", "missing field `size` at line 1 column 25", "missing field `size`"},
      {R"({"Path":"a"})", "unknown field `Path`, expected one of `path`, `sha256`, `size` at line 1 column 7",
       "unknown field `Path`, expected one of `path`, `sha256`, `size`"},
      {R"({"path":"a","sha256":"b","size":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 34",
       "invalid value: integer `-1`, expected u64"},
      {R"({"path":"a","sha256":"b","size":1.0})", "invalid type: floating point `1.0`, expected u64 at line 1 column 35",
       "invalid type: floating point `1.0`, expected u64"},
      {R"({"path":null,"sha256":"b","size":1})", "invalid type: null, expected a string at line 1 column 12",
       "invalid type: null, expected a string"},
      {R"(["a","b"])", "invalid length 2, expected struct NativeArchiveFile with 3 elements at line 1 column 9",
       "invalid length 2, expected struct NativeArchiveFile with 3 elements"},
      {R"(["a","b",1,2])", "trailing characters at line 1 column 12",
       "invalid length 4, expected fewer elements in array"},
      {R"("a")", "invalid type: string \"a\", expected struct NativeArchiveFile at line 1 column 3",
       "invalid type: string \"a\", expected struct NativeArchiveFile"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_from_text<NativeArchiveFile>(c.text), c.from_text) << c.text;
    EXPECT_EQ(error_from_value<NativeArchiveFile>(c.text), c.from_value) << c.text;
  }
  // The second key is refused as soon as its name is read: column 18 is the closing quote of the
  // second `path`, before its value.
  EXPECT_EQ(error_from_text<NativeArchiveFile>(R"({"path":"a","path":"b"})"), "duplicate field `path` at line 1 column 18");
}

TEST(NativeDependency, NamesItsTwoFieldsInItsMessages) {
  // With two fields the names are joined by "or" instead of listed after "one of". In key order
  // `optional` falls between `id` and `version`, so it is refused after a good `id`.
  EXPECT_EQ(error_from_value<NativeDependency>(R"({"id":"a","version":"1","optional":true})"),
            "unknown field `optional`, expected `id` or `version`");
  // A parsed object is visited in key order: `id` is met before `version`.
  EXPECT_EQ(error_from_value<NativeDependency>(R"({"version":1,"id":2})"), "invalid type: integer `2`, expected a string");
  EXPECT_EQ(error_from_value<NativeDependency>(R"([])"), "invalid length 0, expected struct NativeDependency with 2 elements");
  auto read = json::from_text<NativeDependency>(R"(["kestrine.core","1.2.0"])");
  ASSERT_TRUE(read);
  EXPECT_EQ(json::to_text(*read), R"({"id":"kestrine.core","version":"1.2.0"})");
}

}  // namespace
}  // namespace kestrine
