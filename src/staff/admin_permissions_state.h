// What the staff-permission editor shows about an installation's admin plug-in folder, in one
// record: the stored policy with its validation, the plug-in's node catalogue and status report,
// and the installed plug-in version. Reading takes no lock and looks at no process: the plug-in
// and the editor coordinate through permissions.lock and the file's revision when saving.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "base/result.h"
#include "staff/permission_nodes.h"
#include "staff/permissions_document.h"

namespace kestrine::staff {

inline constexpr std::string_view kPermissionsFileName = "permissions.json";
inline constexpr std::string_view kPermissionsStatusFileName = "permissions-status.json";
// permissions.json, the status report and the plug-in's package manifest.
inline constexpr uint64_t kAdminFileByteLimit = 65536;

// The plug-in's report on the permissions.json it last checked. Read with unknown keys ignored;
// written into results without `format` and `schemaVersion`.
struct AdminStatus {
  std::string format;
  uint32_t schema_version = 0;
  std::optional<std::string> sha256;
  bool valid = false;
  std::optional<std::string> error;
  std::vector<std::string> warnings;
  std::optional<std::string> active_sha256;  // none while the plug-in uses its built-in rules
  std::string checked_utc;

  friend bool operator==(const AdminStatus&, const AdminStatus&) = default;
};

const json::RecordDesc<AdminStatus>& json_record(const AdminStatus&);

// The answer of read_admin_permissions. `state` is "no-folder", "unreadable", "missing",
// "unsupported", "valid" or "invalid".
struct AdminPermissionsState {
  std::string installation_id;
  std::string folder;
  std::string path;
  std::string state;
  std::optional<std::string> revision;
  std::optional<Policy> policy;
  std::vector<std::string> problems;
  std::vector<std::string> warnings;
  std::vector<PermissionNode> nodes;
  std::optional<std::string> nodes_problem;
  std::optional<AdminStatus> status;
  std::optional<std::string> status_problem;
  std::optional<std::string> admin_version;

  friend bool operator==(const AdminPermissionsState&, const AdminPermissionsState&) = default;
};

const json::RecordDesc<AdminPermissionsState>& json_record(const AdminPermissionsState&);

// The installation folder of an available installation of either kind that still has its saved
// identity. "The installation is unavailable.", "The installation no longer matches its saved
// identity. Select it again before changing staff permissions.", "The installation has no resolved
// folder.", or the inspection's own text.
Result<std::string> resolve_admin_installation(std::string_view executable, std::string_view installation_id);

// The plug-in folder of an installation folder, spelled as on disk: the game finds it ignoring
// letter case (base/safe_fs.h).
Result<std::filesystem::path> admin_plugin_folder(std::string_view installation_folder);

// Builds the state afresh from the files. Never fails: every failure is a state, a problem or null.
AdminPermissionsState read_admin_state(std::string_view installation_folder, std::string_view installation_id);

// The `read_admin_permissions` command. A task that ends abnormally answers
// "Could not read staff permissions: {}".
Result<AdminPermissionsState> read_admin_permissions(std::string_view executable, std::string_view installation_id);

}  // namespace kestrine::staff
