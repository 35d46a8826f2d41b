// Checking a staff policy the user is editing, before it is saved: its problems and warnings
// against the plug-in's current node catalogue, and whether its file would fit the size limit.
// Writes nothing, takes no lock and does not look at the stored permissions.json.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "staff/permissions_document.h"
#include "staff/policy_validation.h"

namespace kestrine::staff {

inline constexpr size_t kPermissionsFileByteLimit = 65536;
inline constexpr std::string_view kPermissionsTooLarge =
    "The permissions file would be larger than 64 KiB. Remove some roles, rules or assignments.";

// The validation of `policy` against the catalogue in the plug-in folder (none when it is absent or
// unusable; its problem is then dropped), plus the size problem when the policy has no other.
PolicyCheck check_policy_in_folder(const std::filesystem::path& plugin_folder, const Policy& policy);

// The `check_admin_permissions` command. A task that ends abnormally answers
// "Could not check staff permissions: {}".
Result<PolicyCheck> check_admin_permissions(std::string_view executable, std::string_view installation_id,
                                            const Policy& policy);

}  // namespace kestrine::staff
