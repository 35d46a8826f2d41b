// The checks of one pair of allow and deny lists of a staff policy: their length, duplicates, the
// grammar of each entry, exact grants for assignments, and, when the plug-in's catalogue is known,
// whether entries name nodes it knows and whether a grant names a host-only tool. Rules are
// checked here, never resolved into effective permissions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "staff/permission_nodes.h"

namespace kestrine::staff {

// Nodes by their exact name; the last record of a name decides.
using NodeIndex = std::unordered_map<std::string_view, const PermissionNode*>;

// The index points into `nodes`, which must outlive it.
NodeIndex index_permission_nodes(const std::vector<PermissionNode>& nodes);

// "*", a node name followed by ".*", or a node name: segments of 1 to 32 characters from a-z, 0-9
// and '-', not starting with '-', joined by '.'.
bool is_valid_node_rule(std::string_view entry);

struct RuleListOwner {
  std::string_view label;  // starts every message: "Role {id}" or the SteamID text
  bool is_assignment = false;
  size_t limit = 0;  // entries per list
};

// Appends the findings for `allow`, then `deny`. `catalog` is null when no catalogue is known.
void evaluate_node_rules(const NodeIndex* catalog, const RuleListOwner& owner, const std::vector<std::string>& allow,
                         const std::vector<std::string>& deny, std::vector<std::string>& problems,
                         std::vector<std::string>& warnings);

}  // namespace kestrine::staff
