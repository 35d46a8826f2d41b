/*
 * Validates a policy against the node catalogue read afresh from the plug-in folder. The command
 * first resolves the installation and its plug-in folder, and a failure there ends it before any
 * validation.
 */
#include "staff/admin_permissions_check.h"

#include "staff/admin_permissions_state.h"

namespace kestrine::staff {

PolicyCheck check_policy_in_folder(const std::filesystem::path& plugin_folder, const Policy& policy) {
  const NodeCatalogRead catalog = read_permission_nodes(plugin_folder);
  PolicyCheck check = validate_policy(policy, catalog.nodes ? &*catalog.nodes : nullptr);
  // Encodes only a policy without problems, using the same encoder and limit as the save; exactly
  // 65536 bytes still pass.
  if (check.problems.empty() && encode_permissions_json(policy).size() > kPermissionsFileByteLimit) {
    check.problems.emplace_back(kPermissionsTooLarge);
  }
  return check;
}

Result<PolicyCheck> check_admin_permissions(std::string_view executable, std::string_view installation_id,
                                            const Policy& policy) {
  return catch_work_failure("Could not check staff permissions: ", [&]() -> Result<PolicyCheck> {
    KS_TRY_ASSIGN(folder, resolve_admin_installation(executable, installation_id));
    KS_TRY_ASSIGN(plugin_folder, admin_plugin_folder(folder));
    return check_policy_in_folder(plugin_folder, policy);
  });
}

}  // namespace kestrine::staff
