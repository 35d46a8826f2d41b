/*
 * Pins down how a permissions policy is written to and read from JSON. One group fixes the exact
 * file text and checks that decoding and encoding again reproduces it. Another feeds documents
 * with one faulty part to the text reader and compares its messages, then does the same for values
 * that were parsed beforehand, where some rules differ. A last table covers the check for
 * printable text.
 */
#include "staff/permissions_document.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"

namespace kestrine::staff {
namespace {

// A policy document; every part not given is valid.
struct Doc {
  // The members are raw JSON fragments, pasted in without any check, so a case can replace one
  // with malformed text. Since the other parts stay valid, the message that comes back belongs to
  // the replaced part.
  std::string defaults = R"({"remoteOperators": true, "remoteMinimumRank": 50, "unassignedRole": null})";
  std::string role_map = R"({"owner": null, "admin": null, "trusted": null, "guest": null})";
  std::string roles = R"([{"id": "owner", "name": "Owner", "rank": 900, "inherits": [], "allow": ["*"], "deny": []}])";
  std::string assignments = "[]";

  std::string text() const {
    return R"({"format": "kestrine.admin.permissions", "schemaVersion": 1, "defaults": )" + defaults +
           R"(, "gameRoleMap": )" + role_map + R"(, "roles": )" + roles + R"(, "assignments": )" + assignments + "}";
  }
};

// rank is a raw token, so spellings such as 1e2 or -0 reach the reader as written instead of being
// normalised by a C++ number.
std::string role_with_rank(std::string_view rank) {
  return R"([{"id": "a", "name": "A", "rank": )" + std::string(rank) + R"(, "inherits": [], "allow": [], "deny": []}])";
}

// The reader's message without its " at line L column C".
std::string message_of(const Result<Policy>& result) {
  // A text that was unexpectedly accepted yields "(read)", which matches no expected message and
  // so fails its case. Searching from the end cuts off the position even if the message quotes
  // similar words earlier.
  if (result) return "(read)";
  const std::string& message = result.error().message;
  const size_t at = message.rfind(" at line ");
  EXPECT_NE(at, std::string::npos) << message;
  return message.substr(0, at);
}

Policy sample_policy() {
  Policy policy;
  policy.format = "kestrine.admin.permissions";
  policy.schema_version = 1;
  policy.defaults = {true, 50, std::nullopt};
  policy.game_role_map.owner = "owner";
  // The name mixes the kinds of character the writer treats differently: a two-byte and a
  // four-byte letter, punctuation that gets escaped, a backslash, a plain slash, a control
  // character and a tab.
  policy.roles.push_back({"owner", "Owner \xC3\xA9&<\"'+>`\\/ \xF0\x9F\x98\x80\x1B\t", 900, {}, {"*"}, {}});
  policy.roles.push_back({"mod", "Moderator", 100, {"helper"}, {"admin.kick", "chat.*"}, {"admin.ban"}});
  Assignment bare;
  bare.steam_id = "76561197960265728";
  policy.assignments.push_back(bare);
  Assignment full;
  full.steam_id = "76561197960265729";
  full.role = "mod";
  full.deny = {"admin.kick"};
  // These are present but empty, which is not the same as absent. The file drops an empty note and
  // addedBy but keeps an empty expiresUtc, so the three must stay set for the golden text to show
  // the difference.
  full.note = "";
  full.expires_utc = "";
  full.added_by = "";
  full.added_utc = "2026-01-01T00:00:00Z";
  policy.assignments.push_back(full);
  return policy;
}

TEST(PermissionsEncoding, WritesTheGoldenText) {
  const std::string expected =
      "{\n"
      "  \"format\": \"kestrine.admin.permissions\",\n"
      "  \"schemaVersion\": 1,\n"
      "  \"defaults\": {\n"
      "    \"remoteOperators\": true,\n"
      "    \"remoteMinimumRank\": 50,\n"
      "    \"unassignedRole\": null\n"
      "  },\n"
      "  \"gameRoleMap\": {\n"
      "    \"owner\": \"owner\",\n"
      "    \"admin\": null,\n"
      "    \"trusted\": null,\n"
      "    \"guest\": null\n"
      "  },\n"
      "  \"roles\": [\n"
      "    {\n"
      "      \"id\": \"owner\",\n"
      "      \"name\": \"Owner \\u00E9\\u0026\\u003C\\u0022\\u0027\\u002B\\u003E\\u0060\\\\/ "
      "\\uD83D\\uDE00\\u001B\\t\",\n"
      "      \"rank\": 900,\n"
      "      \"inherits\": [],\n"
      "      \"allow\": [\n"
      "        \"*\"\n"
      "      ],\n"
      "      \"deny\": []\n"
      "    },\n"
      "    {\n"
      "      \"id\": \"mod\",\n"
      "      \"name\": \"Moderator\",\n"
      "      \"rank\": 100,\n"
      "      \"inherits\": [\n"
      "        \"helper\"\n"
      "      ],\n"
      "      \"allow\": [\n"
      "        \"admin.kick\",\n"
      "        \"chat.*\"\n"
      "      ],\n"
      "      \"deny\": [\n"
      "        \"admin.ban\"\n"
      "      ]\n"
      "    }\n"
      "  ],\n"
      "  \"assignments\": [\n"
      "    {\n"
      "      \"steamId\": \"76561197960265728\"\n"
      "    },\n"
      "    {\n"
      "      \"steamId\": \"76561197960265729\",\n"
      "      \"role\": \"mod\",\n"
      "      \"deny\": [\n"
      "        \"admin.kick\"\n"
      "      ],\n"
      "      \"expiresUtc\": \"\",\n"
      "      \"addedUtc\": \"2026-01-01T00:00:00Z\"\n"
      "    }\n"
      "  ]\n"
      "}\n";
  const std::string encoded = encode_permissions_json(sample_policy());
  EXPECT_EQ(encoded, expected);
  // The cast matters: where char is signed, a byte such as 0xC3 would be negative and pass the
  // comparison.
  for (char c : encoded) EXPECT_LT(static_cast<unsigned char>(c), 0x80);
}

TEST(PermissionsEncoding, EncodeDecodeEncodeIsStable) {
  const Policy policy = sample_policy();
  const std::string first = encode_permissions_json(policy);
  EXPECT_EQ(encode_permissions_json(policy), first);
  auto decoded = decode_permissions_json(first);
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(decoded->roles[0].name, policy.roles[0].name);
  // The texts are compared rather than the policies, because the decoded policy has lost the empty
  // note and addedBy and so differs from the original.
  EXPECT_EQ(encode_permissions_json(*decoded), first);

  // The file loses an empty note and addedBy; a command result keeps them.
  EXPECT_FALSE(decoded->assignments[1].note.has_value());
  // This writer is compact and puts no space after colons or commas, so the search text must have
  // none either.
  const std::string result = json::to_text(policy);
  EXPECT_NE(result.find(R"("note":"","expiresUtc":"","addedBy":"")"), std::string::npos) << result;
}

TEST(PermissionsEncoding, EmptyListsStayOnTheirKeysLine) {
  Policy policy;
  policy.format = "kestrine.admin.permissions";
  const std::string encoded = encode_permissions_json(policy);
  // The search text runs to the closing brace, so it fixes the order of the last two keys as well
  // as the brackets. The two checks below together demand exactly one final newline.
  EXPECT_NE(encoded.find("  \"roles\": [],\n  \"assignments\": []\n}\n"), std::string::npos) << encoded;
  EXPECT_TRUE(encoded.ends_with("}\n"));
  EXPECT_FALSE(encoded.ends_with("}\n\n"));
}

TEST(PermissionsReader, ReadsEveryFormAndOrder) {
  // Keys in another order, records in array form, an assignment of its SteamID alone.
  const std::string text = R"({"assignments": [["76561197960265728"], {"steamId": "76561197960265729", "role": null}],
      "roles": [["owner", "Owner", 10, [], ["*"], []]], "gameRoleMap": [null, null, null, null],
      "defaults": [true, 50, null], "schemaVersion": 1, "format": "kestrine.admin.permissions"})";
  auto policy = decode_permissions_json(text);
  ASSERT_TRUE(policy) << policy.error().message;
  // Array values are matched by position, here remoteOperators, remoteMinimumRank and
  // unassignedRole. An assignment may stop after its SteamID, and a null role reads the same as no
  // role.
  EXPECT_EQ(policy->defaults, (Defaults{true, 50, std::nullopt}));
  EXPECT_EQ(policy->roles.at(0).rank, 10u);
  ASSERT_EQ(policy->assignments.size(), 2u);
  EXPECT_EQ(policy->assignments[0].steam_id, "76561197960265728");
  EXPECT_FALSE(policy->assignments[1].role.has_value());
  // The input form is not remembered: writing gives objects in the fixed key order, even for
  // records that were read as arrays.
  const std::string encoded = encode_permissions_json(*policy);
  EXPECT_TRUE(encoded.starts_with("{\n  \"format\": ")) << encoded;
  EXPECT_NE(encoded.find("    {\n      \"steamId\": \"76561197960265728\"\n    },"), std::string::npos) << encoded;
}

// Fields that accept null must still be present in defaults and gameRoleMap. When several are
// missing, the first in declared order is named: a map without admin and guest reports admin.
// Assignments need only steamId, yet an allow list that is given may not be null.
TEST(PermissionsReader, MessageTable) {
  struct Case {
    std::string text;
    std::string message;
  };
  // The reader stops after the last value it expects, so a surplus array element shows up as
  // trailing characters, not as a wrong length. A rank must be written as a plain integer: 10.0,
  // 1e2 and even -0 count as floating point. 4294967296 is one more than an unsigned 32-bit number
  // can hold, so it is a wrong value, not a wrong type.
  const Case cases[] = {
      {Doc{.defaults = R"({"remoteOperators": true, "remoteMinimumRank": 50})"}.text(),
       "missing field `unassignedRole`"},
      {Doc{.defaults =
               R"({"remoteOperators": true, "remoteMinimumRank": 50, "unassignedRole": null, "remoteOperators": false})"}
           .text(),
       "duplicate field `remoteOperators`"},
      {Doc{.defaults = R"([true, 50])"}.text(), "invalid length 2, expected struct Defaults with 3 elements"},
      {Doc{.defaults = R"([true, 50, null, 1])"}.text(), "trailing characters"},
      {Doc{.defaults = R"([true, 50, null,])"}.text(), "trailing comma"},
      {Doc{.defaults = R"("on")"}.text(), "invalid type: string \"on\", expected struct Defaults"},
      {Doc{.defaults = R"({"remoteOperators": 1, "remoteMinimumRank": 50, "unassignedRole": null})"}.text(),
       "invalid type: integer `1`, expected a boolean"},
      {Doc{.defaults = R"({"remoteOperators": true, "remoteMinimumRank": 50, "unassignedRole": 5})"}.text(),
       "invalid type: integer `5`, expected a string"},
      {Doc{.role_map = R"({"owner": null, "trusted": null})"}.text(), "missing field `admin`"},
      {Doc{.role_map = R"({"owner": null, "admin": null, "trusted": null, "guest": null, "host": null})"}.text(),
       "unknown field `host`, expected one of `owner`, `admin`, `trusted`, `guest`"},
      {Doc{.role_map = R"([null, null, null])"}.text(),
       "invalid length 3, expected struct GameRoleMap with 4 elements"},
      {Doc{.roles = R"([{"id": "a", "name": "A", "rank": 1, "inherits": [], "allow": [], "deny": [], "color": "red"}])"}
           .text(),
       "unknown field `color`, expected one of `id`, `name`, `rank`, `inherits`, `allow`, `deny`"},
      {Doc{.roles = R"([{"id": "a", "name": "A", "name": "B", "rank": 1, "inherits": [], "allow": [], "deny": []}])"}
           .text(),
       "duplicate field `name`"},
      {Doc{.roles = role_with_rank("10.0")}.text(), "invalid type: floating point `10.0`, expected u32"},
      {Doc{.roles = role_with_rank("1e2")}.text(), "invalid type: floating point `100.0`, expected u32"},
      {Doc{.roles = role_with_rank("-0")}.text(), "invalid type: floating point `-0.0`, expected u32"},
      {Doc{.roles = role_with_rank("-1")}.text(), "invalid value: integer `-1`, expected u32"},
      {Doc{.roles = role_with_rank("4294967296")}.text(), "invalid value: integer `4294967296`, expected u32"},
      {Doc{.assignments = R"([{"steamId": "76561197960265728", "allow": null}])"}.text(),
       "invalid type: null, expected a sequence"},
      {Doc{.assignments = "[[]]"}.text(), "invalid length 0, expected struct Assignment with 8 elements"},
      {Doc{.assignments = R"([{"role": "a"}])"}.text(), "missing field `steamId`"},
      {Doc{.assignments = R"([["76561197960265728", null, [], [], null, null, null, null, null]])"}.text(),
       "trailing characters"},
      {"[]", "invalid length 0, expected struct Policy with 6 elements"},
      {"true", "invalid type: boolean `true`, expected struct Policy"},
      {Doc{}.text() + " x", "trailing characters"},
  };
  for (const Case& c : cases) EXPECT_EQ(message_of(decode_permissions_json(c.text)), c.message) << c.text;
  // A valid rank, for contrast with the refused ones.
  EXPECT_TRUE(decode_permissions_json(Doc{.roles = role_with_rank("10")}.text()));
}

TEST(PermissionsReader, MessagesCarryThePosition) {
  auto result = decode_permissions_json("{\n  \"format\": 1\n}");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "invalid type: integer `1`, expected a string at line 2 column 13");
}

TEST(PermissionsReader, PolicyArgumentReadsParsedValues) {
  // The command argument: a repeated key keeps its later value, no positions, and an array form
  // with too many values names its length.
  auto value = json::parse(
      Doc{.defaults =
              R"({"remoteOperators": true, "remoteMinimumRank": 50, "unassignedRole": null, "remoteMinimumRank": 7})"}
          .text());
  ASSERT_TRUE(value);
  auto policy = json::from_value<Policy>(*value);
  ASSERT_TRUE(policy) << policy.error().message;
  // The later 7 has replaced 50 during parsing, before the policy is read. decode_permissions_json
  // works on the text and refuses such a repeat as a duplicate field.
  EXPECT_EQ(policy->defaults.remote_minimum_rank, 7u);

  struct Case {
    std::string text;
    std::string message;
  };
  // The surplus fourth value is reported by length here, because the whole array is known in
  // advance. The message names alpha although zeta comes first in the text, so the order of
  // unknown keys in the source does not decide which one is reported.
  const Case cases[] = {
      {Doc{.defaults = R"([true, 50, null, 1])"}.text(), "invalid length 4, expected fewer elements in array"},
      {Doc{.defaults =
               R"({"zeta": 1, "alpha": 2, "remoteOperators": true, "remoteMinimumRank": 50, "unassignedRole": null})"}
           .text(),
       "unknown field `alpha`, expected one of `remoteOperators`, `remoteMinimumRank`, `unassignedRole`"},
      {Doc{.defaults = R"(null)"}.text(), "invalid type: null, expected struct Defaults"},
  };
  for (const Case& c : cases) {
    auto parsed = json::parse(c.text);
    // The parse has to succeed, so that the failure checked below comes from turning the value
    // into a Policy.
    ASSERT_TRUE(parsed) << c.text;
    auto read = json::from_value<Policy>(*parsed);
    ASSERT_FALSE(read) << c.text;
    // No position follows the message, so it is compared whole and not passed through message_of.
    EXPECT_EQ(read.error().message, c.message) << c.text;
  }
}

TEST(PrintableText, Table) {
  struct Case {
    std::string text;
    size_t max;
    bool expected;
  };
  const std::string two_byte = "\xC3\xA4";
  std::string forty_eight;
  for (int i = 0; i < 48; ++i) forty_eight += two_byte;
  // The maximum counts characters: 48 two-byte letters are 96 bytes and pass, and one more letter
  // fails. Empty and all-space texts are refused, but a leading space is allowed and counted, so "
  // abcde" just fits a maximum of 6. Control characters are refused in their two-byte form too, as
  // U+0085 shows.
  const Case cases[] = {
      {"", 48, false},
      {"   ", 48, false},
      {"a\tb", 48, false},
      {"a\xC2\x85", 48, false},  // U+0085
      {"a\x7F", 48, false},
      {"a\xC2\xA0", 48, true},  // a no-break space at the end is white space, not a control
      {std::string(49, 'a'), 48, false},
      {forty_eight, 48, true},
      {forty_eight + "a", 48, false},
      {" abcde", 6, true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_printable_text(c.text, c.max), c.expected) << c.text;
}

}  // namespace
}  // namespace kestrine::staff
