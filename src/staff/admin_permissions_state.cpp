/*
 * Reads an installation's admin plug-in folder into one AdminPermissionsState: the policy, the
 * node catalogue, the plug-in's status report and its version. read_admin_permissions confirms the
 * installation's identity first, then read_admin_state resolves the folder and refuses a linked
 * one. The catalogue is read before the policy, because the policy is validated against it. Read
 * failures past the identity check become a state name or a problem text in the answer, so the
 * caller still gets whatever else could be read. The save builds its answer with read_admin_state
 * too.
 */
#include "staff/admin_permissions_state.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/json.h"
#include "base/safe_fs.h"
#include "base/sha256.h"
#include "base/text.h"
#include "game_facts/admin_plugin_files.h"
#include "installations/installation_identity.h"
#include "installations/native_inventory.h"
#include "staff/policy_validation.h"

namespace kestrine::staff {

namespace fs = std::filesystem;
using json::field;

namespace {

constexpr std::string_view kStatusFormat = "kestrine.admin.permissions-status";
constexpr std::string_view kAdminManifestPath = "Mods/Kestrine.Admin/corvane.mod.json";

// Unknown keys are ignored, so a report that carries additional fields can still be read.
json::RecordDesc<AdminStatus> admin_status_desc() {
  json::RecordDesc<AdminStatus> desc{
      "AdminStatus",
      {field("format", &AdminStatus::format), field("schemaVersion", &AdminStatus::schema_version),
       field("sha256", &AdminStatus::sha256).optional(), field("valid", &AdminStatus::valid),
       field("error", &AdminStatus::error).optional(), field("warnings", &AdminStatus::warnings).optional(),
       field("activeSha256", &AdminStatus::active_sha256).optional(), field("checkedUtc", &AdminStatus::checked_utc)},
      json::UnknownKeys::Ignore};
  // The page compares the report with the file; what kind of report it was is settled on reading.
  desc.fields[0].omit = [](const AdminStatus&) { return true; };
  // The indexes follow the field list above: 0 is format and 1 is schemaVersion. Reordering that
  // list without these lines would leave out the wrong fields on writing.
  desc.fields[1].omit = [](const AdminStatus&) { return true; };
  return desc;
}

// The version of the installed plug-in package, or none for any problem on the way.
std::optional<std::string> read_admin_version(const fs::path& installation_folder) {
  const std::string relative =
      fmt::format("{}/{}", installations::native_home_folder_name(installation_folder, "Mods"), kAdminManifestPath);
  auto on_disk = resolve_game_path(installation_folder, fs::path(relative));
  if (!on_disk) return std::nullopt;
  auto bytes = read_optional_target(installation_folder, *on_disk, kAdminFileByteLimit);
  // The outer test is a failed read, the inner one a missing file; both simply mean that no
  // version is known.
  if (!bytes || !*bytes) return std::nullopt;
  auto manifest = json::parse(**bytes);
  if (!manifest) return std::nullopt;
  const json::Value* version = manifest->find("version");
  if (version == nullptr || !version->is_string()) return std::nullopt;
  return *version->as_string();
}

// Sets either status or status_problem, or neither when the report does not exist. It leaves
// `state.state` and `state.problems` alone, so a bad report does not change the verdict on the
// policy.
void read_status(const fs::path& plugin_folder, AdminPermissionsState& state) {
  auto bytes = read_optional_target(plugin_folder, std::string(kPermissionsStatusFileName), kAdminFileByteLimit);
  if (!bytes) {
    state.status_problem = std::move(bytes.error().message);
    return;
  }
  if (!*bytes) return;
  auto status = json::from_text<AdminStatus>(strip_utf8_byte_order_mark(**bytes));
  if (!status) {
    state.status_problem = fmt::format("permissions-status.json could not be read: {}.", status.error().message);
  } else if (status->format != kStatusFormat || status->schema_version != 1) {
    state.status_problem = "permissions-status.json has a format this Manager does not know.";
  } else {
    state.status = std::move(*status);
  }
}

// Revision and policy stay unset, so an unreadable file offers nothing to edit or to save against.
void mark_unreadable(AdminPermissionsState& state, std::string problem) {
  state.state = "unreadable";
  state.problems.push_back(std::move(problem));
}

// Checks run from general to specific: JSON, format name, schema version, full decoding,
// validation. The version comes before decoding so that a file of another schema is called
// "unsupported" and not malformed. Only a file that decodes gets a revision and a policy.
void read_policy_file(const fs::path& plugin_folder, const NodeCatalogRead& catalog, AdminPermissionsState& state) {
  auto read = read_optional_target(plugin_folder, std::string(kPermissionsFileName), kAdminFileByteLimit);
  if (!read) return mark_unreadable(state, std::move(read.error().message));
  if (!*read) {
    // A missing file is a state of its own and adds no problem text.
    state.state = "missing";
    return;
  }
  const std::string& bytes = **read;
  const std::string_view text = strip_utf8_byte_order_mark(bytes);
  auto value = json::parse(text);
  if (!value) {
    return mark_unreadable(state, fmt::format("permissions.json is not valid JSON: {}.", value.error().message));
  }
  const json::Value* format = value->find("format");
  // as_string() answers null for a value of another type, so a numeric format is refused here
  // before the dereference.
  if (format == nullptr || format->as_string() == nullptr || *format->as_string() != kPermissionsFormat) {
    return mark_unreadable(state, "permissions.json is not a Kestrine Admin permissions file.");
  }
  const json::Value* schema = value->find("schemaVersion");
  const uint64_t* schema_version = schema == nullptr ? nullptr : schema->as_unsigned();
  // Version 0 is treated like a missing or mistyped one, as unreadable; another number that is not
  // the known version goes on to "unsupported".
  if (schema_version == nullptr || *schema_version == 0) {
    return mark_unreadable(state, "permissions.json has no supported schemaVersion.");
  }
  if (*schema_version != kPermissionsSchemaVersion) {
    state.state = "unsupported";
    state.problems.push_back(fmt::format(
        "permissions.json uses schema version {}, which this Manager does not know. Update Manager to edit it; the "
        "file was left as it is.",
        *schema_version));
    return;
  }
  auto policy = decode_permissions_json(text);
  if (!policy) {
    return mark_unreadable(
        state, fmt::format("permissions.json does not match the permissions format: {}.", policy.error().message));
  }
  PolicyCheck check = validate_policy(*policy, catalog.nodes ? &*catalog.nodes : nullptr);
  // Decided before the problems are moved out below. Warnings alone leave the policy "valid", and
  // an "invalid" one still carries its revision and content.
  state.state = check.problems.empty() ? "valid" : "invalid";
  // Hashes the raw bytes, including a byte order mark, because check_permissions_unchanged hashes
  // the file as read. Hashing `text` would make a save over a file with such a mark fail as
  // changed.
  state.revision = sha256_hex(bytes);
  state.policy = std::move(*policy);
  state.problems = std::move(check.problems);
  state.warnings = std::move(check.warnings);
}

}  // namespace

const json::RecordDesc<AdminStatus>& json_record(const AdminStatus&) {
  // Built once, on first use, and kept for the life of the program, so the returned reference
  // stays valid.
  static const json::RecordDesc<AdminStatus> desc = admin_status_desc();
  return desc;
}

const json::RecordDesc<AdminPermissionsState>& json_record(const AdminPermissionsState&) {
  using S = AdminPermissionsState;
  static const json::RecordDesc<S> desc{
      "AdminPermissionsState",
      {field("installationId", &S::installation_id), field("folder", &S::folder), field("path", &S::path),
       field("state", &S::state), field("revision", &S::revision), field("policy", &S::policy),
       field("problems", &S::problems), field("warnings", &S::warnings), field("nodes", &S::nodes),
       field("nodesProblem", &S::nodes_problem), field("status", &S::status),
       field("statusProblem", &S::status_problem), field("adminVersion", &S::admin_version)}};
  return desc;
}

Result<std::string> resolve_admin_installation(std::string_view executable, std::string_view installation_id) {
  static constexpr installations::IdentityMessages kMessages{
      "", "The installation is unavailable.",
      "The installation no longer matches its saved identity. Select it again before changing staff permissions."};
  KS_TRY_ASSIGN(inspection,
                installations::check_installation_identity(executable, installation_id, std::nullopt, kMessages));
  // The root is optional even when the identity check succeeds, and the next line dereferences it.
  if (!inspection.root) return fail("The installation has no resolved folder.");
  return std::move(*inspection.root);
}

// Used by the check and the save, where an unresolved folder ends the work. read_admin_state
// resolves the folder itself, since it must go on and describe the failure.
Result<fs::path> admin_plugin_folder(std::string_view installation_folder) {
  KS_TRY_ASSIGN(relative, resolve_game_path(fs::path(installation_folder), fs::path(kAdminPluginFolder)));
  return fs::path(installation_folder) / relative;
}

AdminPermissionsState read_admin_state(std::string_view installation_folder, std::string_view installation_id) {
  AdminPermissionsState state;
  state.installation_id = installation_id;
  auto relative = resolve_game_path(fs::path(installation_folder), fs::path(kAdminPluginFolder));
  // If resolving failed, the standard folder name stands in, so the answer still shows where the
  // file was expected.
  state.folder = join_installation_text(installation_folder, relative ? relative->native() : kAdminPluginFolder);
  state.path = join_installation_text(state.folder, kPermissionsFileName);
  state.admin_version = read_admin_version(fs::path(installation_folder));

  // Remains only when the folder turns out not to exist; the other paths below each set another
  // state.
  state.state = "no-folder";
  if (!relative) {
    mark_unreadable(state, std::move(relative.error().message));
    return state;
  }
  const fs::path plugin_folder = fs::path(installation_folder) / *relative;
  if (auto refused = refuse_linked_folder(plugin_folder); !refused) {
    struct stat st;
    // A refusal can simply mean that there is no folder. lstat does not follow links, so a
    // dangling link still counts as present and is reported as unreadable.
    if (::lstat(plugin_folder.c_str(), &st) != 0) return state;
    mark_unreadable(state, std::move(refused.error().message));
    return state;
  }

  NodeCatalogRead catalog = read_permission_nodes(plugin_folder);
  // Copied, not moved: read_policy_file still needs the catalogue's nodes for validation.
  if (catalog.nodes) state.nodes = *catalog.nodes;
  state.nodes_problem = catalog.problem;
  read_status(plugin_folder, state);
  read_policy_file(plugin_folder, catalog, state);
  return state;
}

Result<AdminPermissionsState> read_admin_permissions(std::string_view executable, std::string_view installation_id) {
  return catch_work_failure("Could not read staff permissions: ", [&]() -> Result<AdminPermissionsState> {
    KS_TRY_ASSIGN(folder, resolve_admin_installation(executable, installation_id));
    return read_admin_state(folder, installation_id);
  });
}

}  // namespace kestrine::staff
