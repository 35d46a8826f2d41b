// The staff policy of the admin plug-in: the records of its permissions.json, the strict reader of
// the file's bytes and the exact text written for a policy.
//
// The same records are read from the page's `policy` argument (a parsed value: keys in byte order,
// no positions, a repeated key already collapsed) and written into command results, where an
// empty note or addedBy stays; only the file text drops them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "base/result.h"

namespace kestrine::staff {

inline constexpr std::string_view kPermissionsFormat = "kestrine.admin.permissions";
inline constexpr uint32_t kPermissionsSchemaVersion = 1;

struct Defaults {
  bool remote_operators = false;
  uint32_t remote_minimum_rank = 0;
  std::optional<std::string> unassigned_role;

  friend bool operator==(const Defaults&, const Defaults&) = default;
};

struct GameRoleMap {
  std::optional<std::string> owner;
  std::optional<std::string> admin;
  std::optional<std::string> trusted;
  std::optional<std::string> guest;

  friend bool operator==(const GameRoleMap&, const GameRoleMap&) = default;
};

struct Role {
  std::string id;
  std::string name;
  uint32_t rank = 0;
  std::vector<std::string> inherits;
  std::vector<std::string> allow;
  std::vector<std::string> deny;

  friend bool operator==(const Role&, const Role&) = default;
};

struct Assignment {
  std::string steam_id;
  std::optional<std::string> role;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  std::optional<std::string> note;
  std::optional<std::string> expires_utc;
  std::optional<std::string> added_by;
  std::optional<std::string> added_utc;

  friend bool operator==(const Assignment&, const Assignment&) = default;
};

struct Policy {
  std::string format;
  uint32_t schema_version = 0;
  Defaults defaults;
  GameRoleMap game_role_map;
  std::vector<Role> roles;
  std::vector<Assignment> assignments;

  friend bool operator==(const Policy&, const Policy&) = default;
};

const json::RecordDesc<Defaults>& json_record(const Defaults&);
const json::RecordDesc<GameRoleMap>& json_record(const GameRoleMap&);
const json::RecordDesc<Role>& json_record(const Role&);
const json::RecordDesc<Assignment>& json_record(const Assignment&);
const json::RecordDesc<Policy>& json_record(const Policy&);

// The policy in the file's JSON text (a byte-order mark already removed). Fails with the reader's
// first problem, " at line L column C" appended; no partial policy.
Result<Policy> decode_permissions_json(std::string_view text);

// The whole content of permissions.json: two-space indented, pure ASCII (every character that
// could be misread by a plug-in's or a browser's parser escaped), ending in "}\n". An empty note
// or addedBy is left out.
std::string encode_permissions_json(const Policy& policy);

// True when the text, trimmed of Unicode white space, is not empty, the whole text has at most
// `max_characters` scalar values, and no character is a C0 or C1 control (or U+007F).
bool is_printable_text(std::string_view text, size_t max_characters);

}  // namespace kestrine::staff
