// Whether a staff policy is fit for the admin plug-in: every check runs and every finding is
// reported, as problems (the policy must not be saved) and warnings (entries the plug-in ignores
// or that match nothing yet). A pure function of the policy and the optional node catalogue.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json_record.h"
#include "staff/permission_nodes.h"
#include "staff/permissions_document.h"

namespace kestrine::staff {

struct PolicyCheck {
  std::vector<std::string> problems;
  std::vector<std::string> warnings;

  friend bool operator==(const PolicyCheck&, const PolicyCheck&) = default;
};

const json::RecordDesc<PolicyCheck>& json_record(const PolicyCheck&);

// Roles by id; a later role with the same id replaces the earlier one.
std::unordered_map<std::string_view, const Role*> index_roles_by_id(const std::vector<Role>& roles);

// `catalog` is null when no catalogue is known: nodes are then not compared and no warning arises.
PolicyCheck validate_policy(const Policy& policy, const std::vector<PermissionNode>* catalog);

// 17 ASCII digits for an individual account: 76561197960265728 to 76561202255233023.
bool is_steam_id64(std::string_view text);

// YYYY-MM-DDTHH:MM:SSZ, a real date from year 0001, upper-case T and Z, no fraction or offset.
bool is_utc_time_text(std::string_view text);

}  // namespace kestrine::staff
