/*
 * Checks a whole staff policy and gathers the findings in one PolicyCheck instead of stopping at
 * the first. validate_policy tests the header values and role count, builds the node and role
 * indexes, then goes through the roles, the references to them, the order of the game role map and
 * the assignments. The records of ids, ranks and SteamIDs already seen belong to validate_policy
 * and are passed along by reference, so duplicates show up across calls. These records and the
 * indexes hold views and pointers into the policy and catalogue, which must not change meanwhile.
 * The order of the steps is also the order of the messages.
 */
#include "staff/policy_validation.h"

#include <array>
#include <iterator>
#include <cstdint>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>

#include "base/text.h"
#include "staff/node_rules.h"

namespace kestrine::staff {

namespace {

// Apart from the two rule limits, which are handed to evaluate_node_rules, these numbers are also
// written out in the message texts below. Change both together, or a message will state the wrong
// limit.
constexpr uint32_t kMaxRank = 999;
constexpr size_t kMaxRoles = 32;
constexpr size_t kMaxRoleIdLength = 32;
constexpr size_t kMaxRoleNameCharacters = 48;
constexpr size_t kMaxInherits = 8;
constexpr size_t kMaxRoleRules = 128;
constexpr size_t kMaxAssignments = 512;
constexpr size_t kMaxAssignmentRules = 16;
constexpr size_t kMaxNoteCharacters = 120;
constexpr size_t kMaxAddedByCharacters = 64;
constexpr std::array<std::string_view, 4> kReservedRoleIds = {"everyone", "banned", "host", "none"};

// The empty test must come before front(), which is undefined on an empty view. "mod-2" passes,
// while "2mod" and "Mod" fail on their first character.
bool is_role_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxRoleIdLength || id.front() < 'a' || id.front() > 'z') return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// An exact comparison is enough: check_role asks this only after is_role_id has accepted the id,
// so upper-case spellings are already refused.
bool is_reserved_role_id(std::string_view id) {
  for (std::string_view reserved : kReservedRoleIds) {
    if (id == reserved) return true;
  }
  return false;
}

using RoleIndex = std::unordered_map<std::string_view, const Role*>;

// Returns null both for an unset id and for an id no role has. A caller that treats these
// differently must test the optional first, as check_role_references and check_assignment do.
const Role* find_role(const RoleIndex& roles, const std::optional<std::string>& id) {
  if (!id) return nullptr;
  auto found = roles.find(*id);
  return found == roles.end() ? nullptr : found->second;
}

// `roles` already indexes the whole policy, so a role may inherit one that stands later in the
// list. `seen_ids` and `rank_holders` instead grow from call to call and know just the roles
// checked so far.
void check_role(const Role& role, const RoleIndex& roles, const NodeIndex* catalog,
                std::unordered_set<std::string_view>& seen_ids,
                std::unordered_map<uint32_t, std::string_view>& rank_holders, PolicyCheck& check) {
  std::vector<std::string>& problems = check.problems;
  if (!is_role_id(role.id)) {
    problems.push_back(fmt::format(
        "Role id \"{}\" must start with a lowercase letter and use only lowercase letters, digits and hyphens, up "
        "to 32 characters.",
        role.id));
  } else if (is_reserved_role_id(role.id)) {
    problems.push_back(fmt::format("Role id \"{}\" is reserved by Admin.", role.id));
  }
  // This also runs for an id that failed the grammar, so two roles sharing a malformed id get both
  // findings.
  if (!seen_ids.insert(role.id).second) {
    problems.push_back(fmt::format("Role id \"{}\" is used by more than one role.", role.id));
  }
  // Printable text without white space at either end.
  if (!is_trimmed_single_line(role.name, kMaxRoleNameCharacters)) {
    problems.push_back(
        fmt::format("Role {}: the name must be 1 to 48 printable characters, without spaces at either end.", role.id));
  }
  if (role.rank > kMaxRank) {
    problems.push_back(fmt::format("Role {}: the rank must be from 0 to 999.", role.id));
  } else {
    // Only ranks in range are claimed, so two roles of rank 1000 each get the range message and no
    // clash. try_emplace leaves an existing holder in place, which is how a clash is noticed.
    auto [holder, claimed] = rank_holders.try_emplace(role.rank, role.id);
    if (!claimed) {
      problems.push_back(fmt::format("Roles {} and {} both have rank {}. Each role needs its own rank.", holder->second,
                                     role.id, role.rank));
      // The latest role takes over the rank, so messages name neighbours. If a, b and c all have
      // rank 5, the findings are "a and b", then "b and c".
      holder->second = role.id;
    }
  }
  if (role.inherits.size() > kMaxInherits) {
    problems.push_back(fmt::format("Role {} inherits {} roles; the limit is 8.", role.id, role.inherits.size()));
  }
  std::unordered_set<std::string_view> seen_inherited;
  for (const std::string& inherited_id : role.inherits) {
    // A repeated entry is still looked up below, so an unknown id listed twice gives one duplicate
    // finding and two for the missing role.
    if (!seen_inherited.insert(inherited_id).second) {
      problems.push_back(fmt::format("Role {} inherits {} more than once.", role.id, inherited_id));
    }
    // The lookup finds the last role with this id. A role with a unique id that inherits itself is
    // refused by the rank test, since its rank is not below its own.
    auto inherited = roles.find(inherited_id);
    if (inherited == roles.end()) {
      problems.push_back(fmt::format("Role {} inherits {}, which does not exist.", role.id, inherited_id));
    } else if (inherited->second->rank >= role.rank) {
      // Inheriting only from strictly lower ranks also rules out cycles.
      problems.push_back(fmt::format("Role {} can only inherit roles ranked below it, and {} has rank {}.", role.id,
                                     inherited_id, inherited->second->rank));
    }
  }
  // RuleListOwner keeps only a view of the label, so the text is held in a local that outlives the
  // call.
  const std::string label = fmt::format("Role {}", role.id);
  evaluate_node_rules(catalog, RuleListOwner{label, false, kMaxRoleRules}, role.allow, role.deny, problems,
                      check.warnings);
}

void check_role_references(const Policy& policy, const RoleIndex& roles, std::vector<std::string>& problems) {
  const GameRoleMap& map = policy.game_role_map;
  const std::pair<std::string_view, const std::optional<std::string>*> references[] = {
      {"unassigned players", &policy.defaults.unassigned_role},
      {"the game's Owner role", &map.owner},
      {"the game's Admin role", &map.admin},
      {"the game's Trusted role", &map.trusted},
      {"the game's Guest role", &map.guest},
  };
  for (const auto& [label, id] : references) {
    // `*id` is the optional itself: unset means nothing is mapped and gives no finding. An id that
    // is set but empty is looked up like other ids.
    if (*id && find_role(roles, *id) == nullptr) {
      problems.push_back(fmt::format("The role for {}, {}, does not exist.", label, **id));
    }
  }
}

// Compares neighbours only. With Owner and Trusted mapped but not Admin, the first step skips and
// the second reports that Trusted needs Admin; the ranks of Trusted and Owner are not compared,
// because the gap must be closed first.
void check_game_role_order(const GameRoleMap& map, const RoleIndex& roles, std::vector<std::string>& problems) {
  struct GameRole {
    std::string_view name;
    const std::optional<std::string>& id;
  };
  // Highest first.
  const GameRole order[] = {{"Owner", map.owner}, {"Admin", map.admin}, {"Trusted", map.trusted}, {"Guest", map.guest}};
  for (size_t i = 0; i + 1 < std::size(order); ++i) {
    const GameRole& higher = order[i];
    const GameRole& lower = order[i + 1];
    if (!lower.id) continue;
    if (!higher.id) {
      problems.push_back(fmt::format("The game's {} role can only be mapped when the game's {} role is mapped too.",
                                     lower.name, higher.name));
      continue;
    }
    const Role* higher_role = find_role(roles, higher.id);
    const Role* lower_role = find_role(roles, lower.id);
    // A mapping to a missing role was reported with the references.
    if (higher_role == nullptr || lower_role == nullptr) continue;
    // Equal ranks pass, so neighbouring game roles may map to the same role. Admin at rank 50
    // under Owner at rank 40 is reported.
    if (lower_role->rank > higher_role->rank) {
      problems.push_back(
          fmt::format("The game's {} role maps to {} (rank {}), which ranks above {} (rank {}) for the game's {} role.",
                      lower.name, *lower.id, lower_role->rank, *higher.id, higher_role->rank, higher.name));
    }
  }
}

void check_assignment(const Assignment& assignment, const RoleIndex& roles, const NodeIndex* catalog,
                      std::unordered_set<std::string_view>& seen_steam_ids, PolicyCheck& check) {
  std::vector<std::string>& problems = check.problems;
  const std::string& steam_id = assignment.steam_id;
  // Only well-formed SteamIDs enter the set. Unlike role ids, a malformed one that is repeated is
  // reported as malformed each time and not as a duplicate.
  if (!is_steam_id64(steam_id)) {
    problems.push_back(
        fmt::format("\"{}\" is not a SteamID64. Use the 17-digit number from the player's Steam profile.", steam_id));
  } else if (!seen_steam_ids.insert(steam_id).second) {
    problems.push_back(fmt::format("{} has more than one assignment.", steam_id));
  }
  // A role that is set but unknown gives only the missing-role finding, even if both lists are
  // empty. The demand for at least one entry applies when no role is set.
  if (assignment.role) {
    if (find_role(roles, assignment.role) == nullptr) {
      problems.push_back(fmt::format("{} is assigned {}, which does not exist.", steam_id, *assignment.role));
    }
  } else if (assignment.allow.empty() && assignment.deny.empty()) {
    problems.push_back(fmt::format("{} needs a role or at least one extra allow or deny entry.", steam_id));
  }
  evaluate_node_rules(catalog, RuleListOwner{steam_id, true, kMaxAssignmentRules}, assignment.allow, assignment.deny,
                      problems, check.warnings);
  if (assignment.note && count_scalar_values(*assignment.note) > kMaxNoteCharacters) {
    problems.push_back(fmt::format("{}: the note must be up to 120 characters.", steam_id));
  }
  // An empty addedBy must be let through before the call, because is_printable_text refuses empty
  // text; encode_permissions_json later leaves it out of the file.
  if (assignment.added_by && !assignment.added_by->empty() &&
      !is_printable_text(*assignment.added_by, kMaxAddedByCharacters)) {
    problems.push_back(fmt::format("{}: addedBy must be up to 64 printable characters.", steam_id));
  }
  const std::pair<std::string_view, const std::optional<std::string>*> times[] = {
      {"expiry", &assignment.expires_utc}, {"added time", &assignment.added_utc}};
  for (const auto& [what, time] : times) {
    // Tests the form and the calendar date but not the current time, so an expiry in the past is
    // no finding and the result depends on the arguments alone.
    if (*time && !is_utc_time_text(**time)) {
      problems.push_back(fmt::format("{}: the {} must be a UTC time like 2026-12-31T00:00:00Z.", steam_id, what));
    }
  }
}

// The decimal value of an all-digit text; the caller bounds its length.
uint64_t digits_value(std::string_view digits) {
  uint64_t value = 0;
  for (char c : digits) value = value * 10 + static_cast<uint64_t>(c - '0');
  return value;
}

// True for an empty text, so a caller that needs digits must test the length as well.
bool all_digits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

const json::RecordDesc<PolicyCheck>& json_record(const PolicyCheck&) {
  static const json::RecordDesc<PolicyCheck> desc{
      "PolicyCheck",
      {json::field("problems", &PolicyCheck::problems), json::field("warnings", &PolicyCheck::warnings)}};
  return desc;
}

// The index borrows from `roles`: growing or destroying the vector leaves it dangling. For a
// repeated id the key still views the first role's string while the pointer moves to the later
// role, so both must live.
RoleIndex index_roles_by_id(const std::vector<Role>& roles) {
  RoleIndex index;
  for (const Role& role : roles) index[role.id] = &role;
  return index;
}

bool is_steam_id64(std::string_view text) {
  constexpr uint64_t kLowest = 76561197960265728ull;   // 0x0110000100000000
  constexpr uint64_t kHighest = 76561202255233023ull;  // 0x01100001FFFFFFFF
  if (text.size() != 17 || !all_digits(text)) return false;
  // Seventeen digits stay below 10^17, well within 64 bits, so digits_value cannot overflow here.
  const uint64_t value = digits_value(text);
  return value >= kLowest && value <= kHighest;
}

bool is_utc_time_text(std::string_view text) {
  if (text.size() != 20) return false;
  // Checks the fixed layout one position at a time; `expected` stays 0 where a digit belongs.
  // After the loop the fields cut out below consist of digits, as digits_value requires.
  for (size_t i = 0; i < text.size(); ++i) {
    char expected = 0;
    switch (i) {
      case 4:
      case 7:
        expected = '-';
        break;
      case 10:
        expected = 'T';
        break;
      case 13:
      case 16:
        expected = ':';
        break;
      case 19:
        expected = 'Z';
        break;
      default:
        break;
    }
    if (expected != 0 ? text[i] != expected : (text[i] < '0' || text[i] > '9')) return false;
  }
  const uint64_t year = digits_value(text.substr(0, 4));
  const uint64_t month = digits_value(text.substr(5, 2));
  const uint64_t day = digits_value(text.substr(8, 2));
  // Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  constexpr uint64_t kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be in range before it indexes kMonthDays; month 0 would wrap around to a huge
  // index.
  if (year < 1 || month < 1 || month > 12 || day < 1) return false;
  const uint64_t days_in_month = kMonthDays[month - 1] + (month == 2 && leap ? 1 : 0);
  // For 2026-02-29 the month has 28 days, so the date is refused; 2028-02-29 passes with 29. Hour
  // 24 and a leap second written as 60 are refused too.
  return day <= days_in_month && digits_value(text.substr(11, 2)) <= 23 && digits_value(text.substr(14, 2)) <= 59 &&
         digits_value(text.substr(17, 2)) <= 59;
}

PolicyCheck validate_policy(const Policy& policy, const std::vector<PermissionNode>* catalog) {
  PolicyCheck check;
  std::vector<std::string>& problems = check.problems;
  if (policy.format != kPermissionsFormat) problems.push_back("format must be \"kestrine.admin.permissions\".");
  if (policy.schema_version != kPermissionsSchemaVersion) problems.push_back("schemaVersion must be 1.");
  if (policy.defaults.remote_minimum_rank > kMaxRank) {
    problems.push_back("The lowest rank for remote F7 must be from 0 to 999.");
  }
  if (policy.roles.empty()) {
    problems.push_back("There are no roles. Admin needs at least one.");
  } else if (policy.roles.size() > kMaxRoles) {
    problems.push_back(fmt::format("There are {} roles; the limit is 32.", policy.roles.size()));
  }

  // The optional owns the index that `nodes` points to, so it must live until the last check. An
  // empty catalogue still gives a non-null, empty index, which differs from having no catalogue.
  std::optional<NodeIndex> node_index;
  if (catalog != nullptr) node_index = index_permission_nodes(*catalog);
  const NodeIndex* nodes = node_index ? &*node_index : nullptr;
  const RoleIndex roles = index_roles_by_id(policy.roles);

  std::unordered_set<std::string_view> seen_ids;
  std::unordered_map<uint32_t, std::string_view> rank_holders;
  for (const Role& role : policy.roles) check_role(role, roles, nodes, seen_ids, rank_holders, check);

  check_role_references(policy, roles, problems);
  check_game_role_order(policy.game_role_map, roles, problems);

  // Going over the limit adds one finding, and the entries are still checked one by one.
  if (policy.assignments.size() > kMaxAssignments) {
    problems.push_back(fmt::format("There are {} assignments; the limit is 512.", policy.assignments.size()));
  }
  std::unordered_set<std::string_view> seen_steam_ids;
  for (const Assignment& assignment : policy.assignments) {
    check_assignment(assignment, roles, nodes, seen_steam_ids, check);
  }
  return check;
}

}  // namespace kestrine::staff
