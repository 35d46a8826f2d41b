/*
 * Checks parse_vdf, which turns quoted keys, quoted values and braces into a tree of VdfBlock, and
 * the lookups on that tree. Accepted texts are walked with find_block and find_text; refused ones
 * must give an exact message with the place of the fault. Nesting depth is limited too.
 */
#include "platform/vdf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrine::platform {
namespace {

TEST(Vdf, ReadsNestedBlocksWithEscapes) {
  // Two layers of escapes: four backslashes here are two in the VDF text and one in the parsed
  // value.
  const std::string text =
      "\"Registry\"\n{\n\t\"HKCU\"\n\t{\n\t\t\"Software\"\n\t\t{\n\t\t\t\"Valve\"\n\t\t\t{\n"
      "\t\t\t\t\"Steam\"\n\t\t\t\t{\n\t\t\t\t\t\"SourceModInstallPath\"\t\t\"C:\\\\Steam\\\\sourcemods\"\n"
      "\t\t\t\t\t\"Quote\"\t\"say \\\"hi\\\"\\n\\t\\r\"\n\t\t\t\t\t\"empty\"\t\"\"\n"
      "\t\t\t\t}\n\t\t\t}\n\t\t}\n\t}\n}\r\n";
  auto document = parse_vdf(text);
  ASSERT_TRUE(document) << document.error().message;
  const VdfBlock* steam = document->find_block("registry");
  // Names differ in case from the text on purpose, as lookups ignore case. The pointer is checked
  // before each step because find_block returns null for an absent block.
  for (const char* name : {"hkcu", "SOFTWARE", "valve", "steam"}) {
    ASSERT_NE(steam, nullptr) << name;
    steam = steam->find_block(name);
  }
  ASSERT_NE(steam, nullptr);
  ASSERT_EQ(steam->entries.size(), 3u);
  EXPECT_EQ(*steam->find_text("sourcemodinstallpath"), "C:\\Steam\\sourcemods");
  EXPECT_EQ(*steam->find_text("Quote"), "say \"hi\"\n\t\r");
  EXPECT_EQ(*steam->find_text("empty"), "");
  // The key exists but holds text, so it is no block; an empty text above is still found, unlike a
  // missing key.
  EXPECT_EQ(steam->find_block("empty"), nullptr);
  EXPECT_EQ(steam->find_text("missing"), nullptr);
}

TEST(Vdf, RepeatedKeysAreKeptAndTheFirstIsFound) {
  auto document = parse_vdf("\"a\" \"1\" \"A\" \"2\" \"b\" {} ");
  ASSERT_TRUE(document);
  // a and A count as the same key for lookups, yet both stay as entries next to b.
  ASSERT_EQ(document->entries.size(), 3u);
  EXPECT_EQ(*document->find_text("a"), "1");
  EXPECT_TRUE(document->find_block("b")->entries.empty());
  EXPECT_TRUE(parse_vdf("")->entries.empty());
}

TEST(Vdf, RefusesAnythingButQuotedTokensAndBraces) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Lines and columns count from 1. An unclosed quote is reported just past the text: "k" "v
  // without its last quote has 6 characters, so column 7. A bad escape is reported at its
  // backslash. Text that is not UTF-8 has no position.
  const std::vector<Case> cases = {
      {"key \"v\"", "unexpected character at line 1 column 1"},
      {"\"k\"\n  // comment\n", "unexpected character at line 2 column 3"},
      {"\"k\" \"v", "end of text inside quotes at line 1 column 7"},
      {"\"k\" \"a\nb\"", "control character inside quotes at line 1 column 7"},
      {"\"k\" \"\\q\"", "unknown escape at line 1 column 6"},
      {"\"k\" { \"a\" \"b\"", "end of text inside a block at line 1 column 14"},
      {"\"k\" \"v\" }", "closing brace without a block at line 1 column 9"},
      {"{ \"a\" \"b\" }", "expected a quoted key at line 1 column 1"},
      {"\"k\"", "expected a quoted value or a block at line 1 column 4"},
      {"\"k\" }", "expected a quoted value or a block at line 1 column 5"},
      {"\"k\" \"\xff\"", "text that is not UTF-8"},
  };
  for (const Case& c : cases) {
    auto document = parse_vdf(c.text);
    ASSERT_FALSE(document) << c.text;
    EXPECT_EQ(document.error().message, c.message) << c.text;
  }
}

TEST(Vdf, NestingIsBounded) {
  // A depth of 2 gives "k" { "k" { } }, so depth is the number of blocks open at once.
  auto nested = [](int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += "\"k\" { ";
    for (int i = 0; i < depth; ++i) text += "} ";
    return text;
  };
  // The last accepted depth is one below the constant; the constant itself is already refused.
  EXPECT_TRUE(parse_vdf(nested(kVdfMaxDepth - 1)));
  auto deep = parse_vdf(nested(kVdfMaxDepth));
  ASSERT_FALSE(deep);
  EXPECT_TRUE(deep.error().message.starts_with("blocks nested too deeply")) << deep.error().message;
}

}  // namespace
}  // namespace kestrine::platform
