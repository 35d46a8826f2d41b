/*
 * Builds JSON texts by hand and checks how parse_server_requirements reads or refuses them and how
 * format_server_requirements lays out the result. The helpers assemble a text and reduce the
 * outcome to one string, so a case can be a plain pair of input and message. Refusals are covered
 * by kind: values that break a rule, JSON that cannot be read, and sizes at the 64 KiB edge. Two
 * lengths are limited, that of the given text and that of its indented form, and the size tests
 * keep them apart.
 */
#include "community/server_requirements.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace kestrine::community {
namespace {

std::string package(std::string_view id, std::string_view version = "1.0.0", std::string_view loader = "kestrine") {
  return fmt::format(R"({{"loader": "{}", "id": "{}", "version": "{}"}})", loader, id, version);
}

// Both name and head go in unescaped. A JSON escape in the name therefore reaches the parser as an
// escape, and head must itself be valid member text because it follows the opening brace directly.
std::string document(const std::vector<std::string>& packages, std::string_view name = "Community server",
                     std::string_view head = R"("format": "kestrine.server-requirements", "schemaVersion": 1)") {
  std::string list;
  for (const std::string& p : packages) list += (list.empty() ? "" : ", ") + p;
  return fmt::format(R"({{{}, "name": "{}", "packages": [{}]}})", head, name, list);
}

// An accepted text gives "(read)", so one table can hold accepted and refused inputs, and a failed
// comparison prints the unexpected message.
std::string error_of(std::string_view text) {
  auto read = parse_server_requirements(text);
  return read ? "(read)" : read.error().message;
}

std::string text_rule(std::string_view label, int max) {
  return fmt::format(
      "{} must contain 1 to {} characters, without control characters or leading or trailing whitespace.", label, max);
}

TEST(ServerRequirements, AnswersTheDocumentExactlyAsGiven) {
  const std::string text =
      document({package("Zeta.Mod", "2.0 beta"), package("alpha", "1.0.0")}, "  Mixed\xC3\xA4 Name");
  auto read = parse_server_requirements(
      document({package("Zeta.Mod", "2.0 beta"), package("alpha", "1.0.0")}, "Mixed\xC3\xA4 Name \\u00e9"));
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(json::to_text(*read),
            "{\"format\":\"kestrine.server-requirements\",\"schemaVersion\":1,\"name\":\"Mixed\xC3\xA4 Name \xC3\xA9\","
            "\"packages\":[{\"loader\":\"kestrine\",\"id\":\"Zeta.Mod\",\"version\":\"2.0 beta\"},"
            "{\"loader\":\"kestrine\",\"id\":\"alpha\",\"version\":\"1.0.0\"}]}");
  // A leading space is not trimmed away: the name is refused.
  EXPECT_EQ(error_of(text), text_rule("Name", 120));
}

TEST(ServerRequirements, RefusalsInStepOrder) {
  const std::string name_120(120, 'n');
  struct Case {
    std::string text;
    std::string message;
  };
  std::vector<std::string> many;
  for (int i = 0; i < 129; ++i) many.push_back(package("p" + std::to_string(i)));
  // Limits are tried on both sides, such as names of 120 and 121 characters. The loader is
  // compared exactly, while IDs are compared with case folded, beyond ASCII too. The duplicate
  // message quotes the later spelling, mod.a rather than Mod.A.
  const Case cases[] = {
      {document({package("a")}, name_120), "(read)"},
      {document({package("a")}, name_120 + "n"), text_rule("Name", 120)},
      {document({package("a")}, "Trailing "), text_rule("Name", 120)},
      {document({package("a")}, ""), text_rule("Name", 120)},
      {document({package("a")}, "Tab\\there"), text_rule("Name", 120)},
      {document({package("a")}, "C1\\u0085"), text_rule("Name", 120)},
      {document({package("a")}, "n", R"("format": "Kestrine.server-requirements", "schemaVersion": 1)"),
       "Expected kestrine.server-requirements with schemaVersion 1."},
      {document({package("a")}, "n", R"("format": "kestrine.server-requirements", "schemaVersion": 2)"),
       "Expected kestrine.server-requirements with schemaVersion 1."},
      {document({}), "Server requirements must list between 1 and 128 packages."},
      {document(many), "Server requirements must list between 1 and 128 packages."},
      {document({package("a", "1.0", "KESTRINE")}), "Only the kestrine native package loader is supported."},
      {document({package(" a")}), text_rule("Package ID", 256)},
      {document({package(std::string(257, 'i'))}), text_rule("Package ID", 256)},
      {document({package(std::string(256, 'i'))}), "(read)"},
      {document({package("a", std::string(129, 'v'))}), text_rule("Package version", 128)},
      {document({package("a", "")}), text_rule("Package version", 128)},
      {document({package("Mod.A", "1"), package("b"), package("mod.a", "2")}),
       "Duplicate package ID (case-insensitive): mod.a"},
      {document({package("\xC3\x84gir"), package("\xC3\xA4GIR")}),
       "Duplicate package ID (case-insensitive): \xC3\xA4GIR"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.text), c.message) << c.text.substr(0, 200);
}

TEST(ServerRequirements, ReadingFailuresNameTheMember) {
  struct Case {
    std::string text;
    std::string explanation;
  };
  // Three of these texts also have an empty package list, which the count rule would refuse.
  // Expecting the reading failure instead shows that the JSON is read in full before the rules are
  // applied.
  const Case cases[] = {
      {R"({"format": "kestrine.server-requirements", "schemaVersion": 1, "packages": []})", "missing field `name`"},
      {R"({"format": "kestrine.server-requirements", "schemaVersion": 1, "name": "n", "packages": [], "url": ""})",
       "unknown field `url`, expected one of `format`, `schemaVersion`, `name`, `packages`"},
      {document({R"({"loader": "kestrine", "id": "a", "version": "1", "hash": "x"})"}),
       "unknown field `hash`, expected one of `loader`, `id`, `version`"},
      {R"({"format": "kestrine.server-requirements", "format": "x", "schemaVersion": 1, "name": "n", "packages": []})",
       "duplicate field `format`"},
      {document({package("a")}) + " []", "trailing characters"},
      {"", "EOF while parsing a value"},
  };
  for (const Case& c : cases) {
    const std::string message = error_of(c.text);
    EXPECT_TRUE(message.starts_with("Invalid server requirements JSON: " + c.explanation + " at line "))
        << c.text << "\n"
        << message;
  }
}

TEST(ServerRequirements, SizeLimits) {
  // The text itself: 64 KiB is read, one byte more is refused before parsing.
  std::string text = document({package("a")});
  // Whitespace after the JSON value is allowed, so padding with spaces reaches exactly 65536 bytes
  // without changing the content.
  text += std::string(65536 - text.size(), ' ');
  EXPECT_EQ(error_of(text), "(read)");
  EXPECT_EQ(error_of(text + " "), "Server requirements must be at most 64 KiB of UTF-8 JSON.");
  EXPECT_EQ(error_of(std::string(65537, '{')), "Server requirements must be at most 64 KiB of UTF-8 JSON.");

  // The indented form is longer than the compact one: 128 packages whose compact text fits can
  // still be refused.
  std::string version;
  for (int i = 0; i < 64; ++i) version += "\xC3\xA4v";  // 128 characters, 192 bytes
  std::vector<std::string> packages;
  for (int i = 0; i < 128; ++i) {
    // Each ID has 253 + 3 = 256 characters, the longest allowed. A package takes 490 bytes here,
    // and the whole compact text 62,931. Indenting adds 34 bytes per package, 4,352 for 128 of
    // them, which carries the formatted form past 65,536.
    packages.push_back(
        fmt::format(R"({{"loader":"kestrine","id":"{}{:03}","version":"{}"}})", std::string(253, 'i'), i, version));
  }
  std::string compact = R"({"format":"kestrine.server-requirements","schemaVersion":1,"name":"n","packages":[)";
  for (size_t i = 0; i < packages.size(); ++i) compact += (i == 0 ? "" : ",") + packages[i];
  compact += "]}";
  ASSERT_LE(compact.size(), 65536u);
  // Reading the JSON directly skips the formatted-size check, which gives a value whose indented
  // length can be measured.
  auto read = json::from_text<ServerRequirements>(compact);
  ASSERT_TRUE(read);
  ASSERT_GT(format_server_requirements(*read).size(), 65535u);
  EXPECT_EQ(error_of(compact), "The formatted requirements exceed 64 KiB. Use a smaller package list.");
}

// A document whose indented form is exactly `formatted_size` bytes: long two-byte IDs, then the
// versions grown one ASCII byte at a time (each byte counts once in either form).
ServerRequirements document_formatted_at(size_t formatted_size) {
  ServerRequirements document{"kestrine.server-requirements", 1, "n", {}};
  std::string id_stem;
  // An ID becomes 250 two-byte characters and three digits: 503 bytes but only 253 characters,
  // within the limit of 256 because that counts characters.
  for (int i = 0; i < 250; ++i) id_stem += "\xC3\xA4";
  // A package adds about 580 formatted bytes. Stopping within 1000 bytes of the target therefore
  // never overshoots it, and the unsigned subtraction below cannot wrap.
  while (format_server_requirements(document).size() + 1000 < formatted_size) {
    document.packages.push_back({"kestrine", fmt::format("{}{:03}", id_stem, document.packages.size()), "v"});
  }
  size_t gap = formatted_size - format_server_requirements(document).size();
  for (RequirementPackage& package : document.packages) {
    // A version starts as one character, so 127 more bring it to its limit of 128. A gap of at
    // most 1000 bytes is used up by the first eight packages.
    const size_t add = std::min<size_t>(gap, 127);
    package.version += std::string(add, 'v');
    gap -= add;
  }
  EXPECT_EQ(gap, 0u);
  EXPECT_EQ(format_server_requirements(document).size(), formatted_size);
  return document;
}

TEST(ServerRequirements, TheFormattedLimitIsInclusive) {
  for (size_t formatted_size : {65535u, 65536u}) {
    const std::string compact = json::to_text(document_formatted_at(formatted_size));
    ASSERT_LE(compact.size(), 65536u);
    // The compact text is known to fit by now, so a refusal can only come from the indented form:
    // 65,535 bytes pass and 65,536 do not.
    EXPECT_EQ(error_of(compact), formatted_size == 65535u
                                     ? "(read)"
                                     : "The formatted requirements exceed 64 KiB. Use a smaller package list.");
  }
}

TEST(ServerRequirements, FormattedFormIsIndentedWithoutAFinalLineFeed) {
  auto read = parse_server_requirements(document({package("a")}, "n"));
  ASSERT_TRUE(read);
  EXPECT_EQ(format_server_requirements(*read),
            "{\n  \"format\": \"kestrine.server-requirements\",\n  \"schemaVersion\": 1,\n  \"name\": \"n\",\n"
            "  \"packages\": [\n    {\n      \"loader\": \"kestrine\",\n      \"id\": \"a\",\n"
            "      \"version\": \"1.0.0\"\n    }\n  ]\n}");
}

}  // namespace
}  // namespace kestrine::community
