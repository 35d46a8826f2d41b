/*
 * Ties the policy's records to their JSON keys and moves a whole policy between file text and
 * memory. The descriptor of a record is chosen by overload on its type, so reading a Policy
 * reaches its defaults, role map, roles and assignments through their own json_record functions.
 * Reading settles only shape and types; ranges, references and duplicate ids are left to
 * validate_policy.
 */
#include "staff/permissions_document.h"

#include "base/text.h"

namespace kestrine::staff {

using json::field;

const json::RecordDesc<Defaults>& json_record(const Defaults&) {
  static const json::RecordDesc<Defaults> desc{"Defaults",
                                               {field("remoteOperators", &Defaults::remote_operators),
                                                field("remoteMinimumRank", &Defaults::remote_minimum_rank),
                                                // The key is required; its value may be null.
                                                field("unassignedRole", &Defaults::unassigned_role)}};
  return desc;
}

// As with unassignedRole, the four keys must be present, and null stands for a game role that is
// not mapped.
const json::RecordDesc<GameRoleMap>& json_record(const GameRoleMap&) {
  static const json::RecordDesc<GameRoleMap> desc{
      "GameRoleMap",
      {field("owner", &GameRoleMap::owner), field("admin", &GameRoleMap::admin),
       field("trusted", &GameRoleMap::trusted), field("guest", &GameRoleMap::guest)}};
  return desc;
}

const json::RecordDesc<Role>& json_record(const Role&) {
  static const json::RecordDesc<Role> desc{
      "Role",
      {field("id", &Role::id), field("name", &Role::name), field("rank", &Role::rank),
       field("inherits", &Role::inherits), field("allow", &Role::allow), field("deny", &Role::deny)}};
  return desc;
}

// Only steamId is required. An assignment that has just a role is written as those two keys,
// because empty lists and unset optionals are omitted.
const json::RecordDesc<Assignment>& json_record(const Assignment&) {
  static const json::RecordDesc<Assignment> desc{
      "Assignment",
      {field("steamId", &Assignment::steam_id),
       field("role", &Assignment::role).optional().optional_in_array().omit_when_empty(),
       field("allow", &Assignment::allow).optional().optional_in_array().omit_when_empty(),
       field("deny", &Assignment::deny).optional().optional_in_array().omit_when_empty(),
       field("note", &Assignment::note).optional().optional_in_array().omit_when_empty(),
       field("expiresUtc", &Assignment::expires_utc).optional().optional_in_array().omit_when_empty(),
       field("addedBy", &Assignment::added_by).optional().optional_in_array().omit_when_empty(),
       field("addedUtc", &Assignment::added_utc).optional().optional_in_array().omit_when_empty()}};
  return desc;
}

const json::RecordDesc<Policy>& json_record(const Policy&) {
  static const json::RecordDesc<Policy> desc{
      "Policy",
      {field("format", &Policy::format), field("schemaVersion", &Policy::schema_version),
       field("defaults", &Policy::defaults), field("gameRoleMap", &Policy::game_role_map),
       field("roles", &Policy::roles), field("assignments", &Policy::assignments)}};
  return desc;
}

Result<Policy> decode_permissions_json(std::string_view text) { return json::from_text<Policy>(text); }

std::string encode_permissions_json(const Policy& policy) {
  Policy copy = policy;
  // An optional that holds "" still counts as set, so omit_when_empty alone would write it.
  // Resetting it drops the key, and working on a copy leaves the caller's policy as it was.
  for (Assignment& assignment : copy.assignments) {
    if (assignment.note && assignment.note->empty()) assignment.note.reset();
    if (assignment.added_by && assignment.added_by->empty()) assignment.added_by.reset();
  }
  return json::to_text(copy, json::WriteStyle{json::Layout::Pretty, json::Escaping::Ascii, true});
}

bool is_printable_text(std::string_view text, size_t max_characters) {
  // Emptiness is judged on the trimmed text but length on the whole text. With a limit of 3, " ab
  // " is refused: it has 4 scalar values although 2 remain after trimming.
  if (trim_unicode_whitespace(text).empty()) return false;
  return count_scalar_values(text) <= max_characters && !has_control_character(text);
}

}  // namespace kestrine::staff
