/*
 * Checks two JSON text helpers: one rewrites a document compactly without losing digits of a
 * number, the other lists an object's members with the positions of their values, so a caller can
 * cut each value out of the original text.
 */
#include "server/config_text.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrine {
namespace {

TEST(CompactJsonTest, RewritesCompactlyButNeverChangesANumber) {
  const struct {
    const char* before;
    const char* after;
  } cases[] = {
      {"{ \"a\" : [1, 2.50, -0, 1E+2],\n \"b\": \"\\u0041\\/\\n\" }", "{\"a\":[1,2.5,-0.0,100.0],\"b\":\"A/\\n\"}"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      // Beyond what the value type carries exactly: kept as written.
      {"[123456789012345678901234567890, 18446744073709551616]", "[123456789012345678901234567890,18446744073709551616]"},
      {"0.12345678901234567890123", "0.12345678901234567890123"},
      {"1e-400", "1e-400"},
      // Carried exactly, so written as the writer writes it.
      {"0.100", "0.1"},
      {"1e20", "1e20"},
      {"100000000000000000000", "1e20"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    EXPECT_EQ(compact_json(c.before), c.after);
  }
}

TEST(JsonObjectMembersTest, MembersInTextOrderWithTheirSpans) {
  const std::string text = "  {\"b\": {\"x\": \"}\"} , \"a\":[1,2],\"b\":null}  ";
  auto members = json_object_members(text);
  ASSERT_TRUE(members) << members.error().message;
  ASSERT_EQ(members->size(), 3u);
  // Both members named "b" are expected, so a duplicate key is reported and not merged. The brace
  // inside the string must not end the first value.
  const char* expected[][2] = {{"b", "{\"x\": \"}\"}"}, {"a", "[1,2]"}, {"b", "null"}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*members)[i].key, expected[i][0]);
    // value_end is one past the last character: the first value runs from 8 to 18, which gives its
    // 10 characters.
    EXPECT_EQ(text.substr((*members)[i].value_start, (*members)[i].value_end - (*members)[i].value_start),
              expected[i][1]);
  }
  // An empty object is a success with no members, unlike the two failures before it.
  EXPECT_FALSE(json_object_members("[1]"));
  EXPECT_FALSE(json_object_members("{\"a\":1,}"));
  EXPECT_TRUE(json_object_members("{}")->empty());
}

}  // namespace
}  // namespace kestrine
