/*
 * Builds staff policies in memory and pins the exact text and order of the problems and warnings
 * that validation reports for them. Most tests start from valid_policy(), change the part under
 * test and hand the result to problems_of(), which runs validate_policy without a permission
 * catalogue. Whole lists are usually compared, so an extra, repeated or reordered message fails a
 * test just as a missing one does. Validation goes on after a finding: one bad policy yields the
 * findings for its roles, the role for unassigned players, the game role map and the assignments,
 * in that order.
 */
#include "staff/policy_validation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrine::staff {
namespace {

using Texts = std::vector<std::string>;

// These are the two ends of the accepted SteamID64 range. SteamIdsAndTimes accepts both and
// rejects the numbers one step outside, ending in 727 and 024.
constexpr const char* kPlayer = "76561197960265728";
constexpr const char* kOtherPlayer = "76561202255233023";

// The generated name passes the name check for the ids used here, so an id test sees id findings
// only. Even the 33-letter id gives 4 + 33 + 5 = 42 characters, under the limit of 48. The allow
// and deny lists stay empty, which rules out findings about permissions.
Role role(std::string id, uint32_t rank, std::vector<std::string> inherits = {}) {
  return Role{id, "The " + id + " role", rank, std::move(inherits), {}, {}};
}

// The default role exists in valid_policy(). A test that replaces the roles and drops owner must
// pass another id, or it gets an extra finding about a missing role. Pass std::nullopt for an
// assignment without a role.
Assignment assigned(std::string steam_id, std::optional<std::string> role_id = "owner") {
  Assignment assignment;
  assignment.steam_id = std::move(steam_id);
  assignment.role = std::move(role_id);
  return assignment;
}

// This baseline must stay free of problems, because the tests expect only the findings their own
// changes cause. A test that adds roles has to avoid the id owner and the rank 900. The remote
// minimum rank sits at its upper limit, 999, so 1000 is the first value to fail.
Policy valid_policy() {
  Policy policy;
  policy.format = "kestrine.admin.permissions";
  policy.schema_version = 1;
  policy.defaults.remote_minimum_rank = 999;
  policy.roles = {role("owner", 900)};
  return policy;
}

// Warnings are dropped here. A test about warnings has to call validate_policy itself and pass a
// catalogue, since nullptr turns off the comparison with known nodes.
Texts problems_of(const Policy& policy) { return validate_policy(policy, nullptr).problems; }

TEST(PolicyValidation, AValidPolicyHasNoFindings) {
  Policy policy = valid_policy();
  policy.roles = {role("owner", 900), role("mod", 100, {"helper"}), role("helper", 50)};
  policy.defaults.unassigned_role = "helper";
  // Neighbouring game roles may share one role, as long as the rank does not rise along the map.
  // The ranks here run 900, 100, 100, 50.
  policy.game_role_map = {"owner", "mod", "mod", "helper"};
  policy.assignments = {assigned(kPlayer), assigned(kOtherPlayer, "mod")};
  // Comparing with a default PolicyCheck requires the warnings to be empty as well as the
  // problems.
  EXPECT_EQ(validate_policy(policy, nullptr), PolicyCheck{});
}

TEST(PolicyValidation, PolicyLevelChecks) {
  Policy policy = valid_policy();
  // Only the capital K differs from the valid text, which shows that the format is compared with
  // letter case.
  policy.format = "Kestrine.admin.permissions";
  policy.schema_version = 2;
  policy.defaults.remote_minimum_rank = 1000;
  EXPECT_EQ(problems_of(policy), (Texts{"format must be \"kestrine.admin.permissions\".", "schemaVersion must be 1.",
                                        "The lowest rank for remote F7 must be from 0 to 999."}));
}

TEST(PolicyValidation, NoRolesMakesEveryReferenceMissing) {
  Policy policy = valid_policy();
  // An empty role list does not end the check. Each reference to a role is still looked up and
  // reported, so the owner id appears twice: once for the game role map and once for the
  // assignment.
  policy.roles.clear();
  policy.defaults.unassigned_role = "member";
  policy.game_role_map.owner = "owner";
  policy.assignments = {assigned(kPlayer, "owner")};
  EXPECT_EQ(problems_of(policy), (Texts{"There are no roles. Admin needs at least one.",
                                        "The role for unassigned players, member, does not exist.",
                                        "The role for the game's Owner role, owner, does not exist.",
                                        "76561197960265728 is assigned owner, which does not exist."}));
}

TEST(PolicyValidation, TooManyRolesIsOneProblemAndEveryRoleIsChecked) {
  Policy policy = valid_policy();
  policy.roles.clear();
  // Ids r0 to r39 and ranks 0 to 39 are all different, so the number of roles is the only thing
  // wrong. Rank 0 is valid.
  for (uint32_t i = 0; i < 40; ++i) policy.roles.push_back(role("r" + std::to_string(i), i));
  EXPECT_EQ(problems_of(policy), (Texts{"There are 40 roles; the limit is 32."}));
  // The list now has 41 roles, which changes the count message too, so only the last problem is
  // compared. The bad role stands far beyond the limit of 32 and still has its id checked.
  policy.roles.push_back(role("Bad", 500));
  EXPECT_EQ(problems_of(policy).back(),
            "Role id \"Bad\" must start with a lowercase letter and use only lowercase letters, digits and hyphens, up "
            "to 32 characters.");
}

TEST(PolicyValidation, RoleIds) {
  const std::string bad_form =
      " must start with a lowercase letter and use only lowercase letters, digits and hyphens, up to 32 characters.";
  struct Case {
    std::string id;
    Texts problems;
  };
  // The length limit is tried on both sides: 32 letters pass, 33 fail. Digits and hyphens are
  // allowed after the first letter, as in m0d-2. The ids host and everyone have a valid form and
  // fail only because they are reserved.
  const Case cases[] = {
      {"Admin", {"Role id \"Admin\"" + bad_form}},
      {"1st", {"Role id \"1st\"" + bad_form}},
      {"-mod", {"Role id \"-mod\"" + bad_form}},
      {"mod_x", {"Role id \"mod_x\"" + bad_form}},
      {"", {"Role id \"\"" + bad_form}},
      {std::string(33, 'a'), {"Role id \"" + std::string(33, 'a') + "\"" + bad_form}},
      {std::string(32, 'a'), {}},
      {"m0d-2", {}},
      {"host", {"Role id \"host\" is reserved by Admin."}},
      {"everyone", {"Role id \"everyone\" is reserved by Admin."}},
  };
  for (const Case& c : cases) {
    Policy policy = valid_policy();
    // Rank 100 differs from the baseline owner's 900, so a finding can only come from the id.
    policy.roles.push_back(role(c.id, 100));
    EXPECT_EQ(problems_of(policy), c.problems) << c.id;
  }
}

TEST(PolicyValidation, DuplicateIdsAndRanks) {
  Policy policy = valid_policy();
  // A shared rank is reported against the latest earlier role with it: b is paired with a, then c
  // with b and not with a. The second a has its own rank, 20, so only its id is reported. Roles d
  // and e share 1000, but a rank out of range gets the range message alone, without a second one
  // for sharing.
  policy.roles = {role("a", 10), role("b", 10), role("a", 20), role("c", 10), role("d", 1000), role("e", 1000)};
  EXPECT_EQ(problems_of(policy),
            (Texts{"Roles a and b both have rank 10. Each role needs its own rank.",
                   "Role id \"a\" is used by more than one role.",
                   "Roles b and c both have rank 10. Each role needs its own rank.",
                   "Role d: the rank must be from 0 to 999.", "Role e: the rank must be from 0 to 999."}));
}

TEST(PolicyValidation, RoleNames) {
  // One character in two UTF-8 bytes. Forty-eight of them take 96 bytes and pass, while 49 fail,
  // so the limit counts characters and not bytes.
  const std::string umlaut = "\xC3\xA4";
  std::string forty_eight;
  for (int i = 0; i < 48; ++i) forty_eight += umlaut;
  struct Case {
    std::string name;
    bool valid;
  };
  const Case cases[] = {{" Mod", false},
                        {"Mod ", false},
                        {"   ", false},
                        {"", false},
                        {"Mo\td", false},
                        {forty_eight, true},
                        {forty_eight + umlaut, false},
                        {"Mod & Co", true}};
  for (const Case& c : cases) {
    Policy policy = valid_policy();
    policy.roles[0].name = c.name;
    const Texts expected = c.valid ? Texts{}
                                   : Texts{
                                         "Role owner: the name must be 1 to 48 printable characters, without "
                                         "spaces at either end."};
    EXPECT_EQ(problems_of(policy), expected) << c.name;
  }
}

TEST(PolicyValidation, Inheritance) {
  struct Case {
    const char* name;
    std::vector<Role> roles;
    Texts problems;
  };
  // Entries are checked one by one, and a repeat does not hide other findings: the second ghost is
  // reported as repeated and again as missing. A role's inheritance is checked before the next
  // role's rank, which is why the equal rank case names a's inheritance first. Targets may be
  // listed later, and a role cannot inherit itself because 500 is not below 500. Nine entries of b
  // give one count message and eight repeats, for entries two to nine.
  const Case cases[] = {
      {"the same missing id twice",
       {role("owner", 900, {"ghost", "ghost"})},
       {"Role owner inherits ghost, which does not exist.", "Role owner inherits ghost more than once.",
        "Role owner inherits ghost, which does not exist."}},
      {"equal rank",
       {role("a", 500, {"b"}), role("b", 500)},
       {"Role a can only inherit roles ranked below it, and b has rank 500.",
        "Roles a and b both have rank 500. Each role needs its own rank."}},
      {"higher rank, listed later",
       {role("a", 500, {"b"}), role("b", 600)},
       {"Role a can only inherit roles ranked below it, and b has rank 600."}},
      {"lower rank", {role("a", 500, {"b"}), role("b", 499)}, {}},
      {"itself", {role("a", 500, {"a"})}, {"Role a can only inherit roles ranked below it, and a has rank 500."}},
      {"more than eight",
       {role("a", 500, {"b", "b", "b", "b", "b", "b", "b", "b", "b"}), role("b", 1)},
       {"Role a inherits 9 roles; the limit is 8.", "Role a inherits b more than once.",
        "Role a inherits b more than once.", "Role a inherits b more than once.", "Role a inherits b more than once.",
        "Role a inherits b more than once.", "Role a inherits b more than once.", "Role a inherits b more than once.",
        "Role a inherits b more than once."}},
  };
  for (const Case& c : cases) {
    Policy policy = valid_policy();
    policy.roles = c.roles;
    EXPECT_EQ(problems_of(policy), c.problems) << c.name;
  }
}

TEST(PolicyValidation, GameRoleMapOrder) {
  struct Case {
    const char* name;
    GameRoleMap map;
    Texts problems;
  };
  // Each mapped game role needs the one above it to be mapped, and its rank may equal but not
  // exceed that one's. In the last case Admin maps to ghost, which is missing. That is the only
  // finding: Trusted still counts as having Admin mapped, and no rank is compared with ghost.
  const Case cases[] = {
      {"only trusted",
       {std::nullopt, std::nullopt, "low", std::nullopt},
       {"The game's Trusted role can only be mapped when the game's Admin role is mapped too."}},
      {"admin without owner",
       {std::nullopt, "low", std::nullopt, std::nullopt},
       {"The game's Admin role can only be mapped when the game's Owner role is mapped too."}},
      {"admin above owner",
       {"low", "high", std::nullopt, std::nullopt},
       {"The game's Admin role maps to high (rank 900), which ranks above low (rank 100) for the game's Owner role."}},
      {"one role for all", {"low", "low", "low", "low"}, {}},
      {"a missing role is reported once",
       {"high", "ghost", "low", std::nullopt},
       {"The role for the game's Admin role, ghost, does not exist."}},
  };
  for (const Case& c : cases) {
    Policy policy = valid_policy();
    policy.roles = {role("low", 100), role("high", 900)};
    policy.game_role_map = c.map;
    EXPECT_EQ(problems_of(policy), c.problems) << c.name;
  }
}

TEST(PolicyValidation, SteamIdsAndTimes) {
  EXPECT_TRUE(is_steam_id64("76561197960265728"));
  EXPECT_TRUE(is_steam_id64("76561202255233023"));
  // Two of these numbers are one step outside the range. Others have 17 characters but not 17
  // digits, so checking the length alone would let them through.
  for (const char* text : {"76561197960265727", "76561202255233024", "7656119796026572", "765611979602657280",
                           "7656119796026572a", " 76561197960265728", "+7656119796026572", ""}) {
    EXPECT_FALSE(is_steam_id64(text)) << text;
  }
  // The year 2000 is a leap year because it divides by 400, and 0001 is accepted as a year.
  for (const char* text :
       {"2028-02-29T00:00:00Z", "2000-02-29T23:59:59Z", "0001-01-01T00:00:00Z", "2020-01-01T00:00:00Z"}) {
    EXPECT_TRUE(is_utc_time_text(text)) << text;
  }
  // The year 2100 divides by 100 but not by 400, so it has no 29 February. The form is strict too:
  // capital T and Z, two-digit months, no fractions and no offset, even one of zero.
  for (const char* text :
       {"2026-02-29T00:00:00Z", "2100-02-29T00:00:00Z", "0000-01-01T00:00:00Z", "2026-01-01T24:00:00Z",
        "2026-01-01T00:60:00Z", "2026-01-01T00:00:60Z", "2026-01-01t00:00:00Z", "2026-01-01T00:00:00z",
        "2026-01-01T00:00:00.5Z", "2026-01-01T00:00:00+00:00", "2026-13-01T00:00:00Z", "2026-04-31T00:00:00Z",
        "2026-1-01T00:00:00Z", ""}) {
    EXPECT_FALSE(is_utc_time_text(text)) << text;
  }
}

TEST(PolicyValidation, Assignments) {
  const std::string note_120(120, 'n');
  struct Case {
    const char* name;
    Assignment assignment;
    Texts problems;
  };
  Assignment bare = assigned(kPlayer, std::nullopt);
  Assignment deny_only = bare;
  // A deny entry alone makes an assignment without a role acceptable. The same assignment without
  // it is reported.
  deny_only.deny = {"admin.kick"};
  Assignment bad_id = assigned("7656119796026572");
  Assignment spaced = assigned(" 76561197960265728 ");
  Assignment texts = assigned(kPlayer);
  // This is 121 characters, one over the limit that fine_texts.note meets exactly.
  texts.note = note_120 + "n";
  // Spaces alone are rejected, yet spaces around a real name are allowed, as in fine_texts. Role
  // names are stricter and allow none at either end.
  texts.added_by = "   ";
  texts.expires_utc = "2026-02-29T00:00:00Z";
  texts.added_utc = "yesterday";
  Assignment fine_texts = assigned(kPlayer);
  fine_texts.note = note_120;
  fine_texts.added_by = " Alex ";
  // Only the form of the expiry is checked, not whether it has passed.
  fine_texts.expires_utc = "2001-01-01T00:00:00Z";
  Assignment empty_added_by = assigned(kPlayer);
  empty_added_by.added_by = "";
  const Case cases[] = {
      {"no role and no entries", bare, {"76561197960265728 needs a role or at least one extra allow or deny entry."}},
      {"a deny entry is enough", deny_only, {}},
      {"sixteen digits",
       bad_id,
       {"\"7656119796026572\" is not a SteamID64. Use the 17-digit number from the player's Steam profile."}},
      {"spaces around",
       spaced,
       {"\" 76561197960265728 \" is not a SteamID64. Use the 17-digit number from the player's Steam profile."}},
      {"texts",
       texts,
       {"76561197960265728: the note must be up to 120 characters.",
        "76561197960265728: addedBy must be up to 64 printable characters.",
        "76561197960265728: the expiry must be a UTC time like 2026-12-31T00:00:00Z.",
        "76561197960265728: the added time must be a UTC time like 2026-12-31T00:00:00Z."}},
      {"valid texts, an expiry in the past", fine_texts, {}},
      {"empty addedBy", empty_added_by, {}},
  };
  for (const Case& c : cases) {
    Policy policy = valid_policy();
    policy.assignments = {c.assignment};
    EXPECT_EQ(problems_of(policy), c.problems) << c.name;
  }

  Policy twice = valid_policy();
  // The first valid entry is fine and each later one is reported, so three give two findings. An
  // invalid id gets its own message each time and is never reported as a duplicate.
  twice.assignments = {assigned(kPlayer), assigned("x"), assigned(kPlayer), assigned("x"), assigned(kPlayer)};
  const std::string not_steam = "\"x\" is not a SteamID64. Use the 17-digit number from the player's Steam profile.";
  EXPECT_EQ(problems_of(twice), (Texts{not_steam, "76561197960265728 has more than one assignment.", not_steam,
                                       "76561197960265728 has more than one assignment."}));

  Policy crowded = valid_policy();
  crowded.assignments.assign(513, assigned(kPlayer));
  const Texts problems = problems_of(crowded);
  // One count message plus 512 repeats make 513 problems. The assertion stops the test before
  // problems[0] is read from a list of the wrong size.
  ASSERT_EQ(problems.size(), 513u);
  EXPECT_EQ(problems[0], "There are 513 assignments; the limit is 512.");
}

// The whole list in the order the checks meet the findings, warnings from the catalogue included.
TEST(PolicyValidation, FindingsComeInCheckOrder) {
  Policy policy = valid_policy();
  policy.schema_version = 0;
  // Both roles have rank 100 to provoke the shared rank finding, which appears only once owner is
  // reached, after all of mod's own findings.
  policy.roles = {Role{"mod", " Mod", 100, {"ghost"}, {"chat.mute", "Bad"}, {"server.stop"}},
                  Role{"owner", "Owner", 100, {}, {"server.stop"}, {}}};
  policy.defaults.unassigned_role = "nobody";
  policy.game_role_map = {std::nullopt, "mod", std::nullopt, std::nullopt};
  Assignment player = assigned(kPlayer, std::nullopt);
  // The exact node admin.kick passes while the pattern admin.* does not, because a player's extra
  // allow entries may not be patterns. Having allow entries also spares this player the finding
  // about a missing role.
  player.allow = {"admin.*", "admin.kick"};
  player.added_utc = "now";
  policy.assignments = {player};
  const std::vector<PermissionNode> catalog = {{"admin.kick", "", "", false, false},
                                               {"server.stop", "", "", true, true}};
  const PolicyCheck check = validate_policy(policy, &catalog);
  EXPECT_EQ(
      check.problems,
      (Texts{"schemaVersion must be 1.",
             "Role mod: the name must be 1 to 48 printable characters, without spaces at either end.",
             "Role mod inherits ghost, which does not exist.", "Role mod: \"Bad\" is not a permission node or pattern.",
             "Roles mod and owner both have rank 100. Each role needs its own rank.",
             "The role for unassigned players, nobody, does not exist.",
             "The game's Admin role can only be mapped when the game's Owner role is mapped too.",
             "76561197960265728: extra allow entries must name exact nodes, not \"admin.*\".",
             "76561197960265728: the added time must be a UTC time like 2026-12-31T00:00:00Z."}));
  // The malformed entry Bad is a problem and gets no warning as well. The node server.stop draws a
  // warning in owner's allow list but none in mod's deny list.
  EXPECT_EQ(check.warnings, (Texts{"Role mod: Admin does not know chat.mute, so it ignores this entry.",
                                   "Role owner: server.stop is a host-only tool and can't be granted."}));
  // Without a catalogue nothing is compared.
  EXPECT_TRUE(validate_policy(policy, nullptr).warnings.empty());
}

}  // namespace
}  // namespace kestrine::staff
