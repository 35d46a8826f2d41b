/*
 * Turns one true-or-false preference in a small config file into a state record, and rewrites just
 * that value when its preconditions hold. Reading resolves the on-disk path, parses the bytes and
 * joins the result with the client package, running processes and Vortex ownership; the first
 * problem among them blocks writing. A write takes the lock, reads the state, stages new content
 * beside the config, then resolves the installation and reads everything again before the move.
 * The revision, a hash of the whole file, ties a save to the content its caller saw.
 */
#include "staff/client_admission.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/durable_write.h"
#include "base/fault_injection.h"
#include "base/os_error.h"
#include "base/safe_fs.h"
#include "base/sha256.h"
#include "base/text.h"
#include "game_facts/admin_plugin_files.h"
#include "game_facts/process_status.h"
#include "game_facts/reserved_paths.h"
#include "installations/installation_identity.h"
#include "staff/client_package.h"
#include "updates/update_lock.h"

namespace kestrine::staff {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSettingKey = "EnableManagedAdmission";
// Written whole when no config exists yet. It must stay a text that parse_admission_config
// accepts, or the first save would leave an unreadable config.
constexpr std::string_view kEnabledContent = "EnableManagedAdmission=true\n";
constexpr std::string_view kStagingPrefix = ".tmp";
// The config sits among the game's files.
constexpr mode_t kConfigFileMode = 0644;

constexpr std::string_view kNotUtf8 =
    "The managed admission config must contain valid UTF-8. Its contents were preserved.";
constexpr std::string_view kNotOneSetting =
    "The managed admission config must contain exactly one EnableManagedAdmission = true or false setting, with only "
    "blank lines or # comments otherwise. Its contents were preserved.";
constexpr std::string_view kProcessesRunning =
    "Close all Sons of the Forest game and dedicated-server processes before changing managed admission.";
constexpr std::string_view kProcessStatusHint = "Managed admission cannot be changed until process status is known.";

// Leaves bytes and revision empty, so an unreadable config offers nothing to edit or to match a
// save against.
AdmissionConfig unreadable(std::string_view problem) {
  AdmissionConfig config;
  config.state = AdmissionConfig::State::Unreadable;
  config.problem = std::string(problem);
  return config;
}

std::string_view state_text(AdmissionConfig::State state) {
  switch (state) {
    case AdmissionConfig::State::Missing:
      return "missing";
    case AdmissionConfig::State::Configured:
      return "configured";
    case AdmissionConfig::State::Unreadable:
      return "unreadable";
  }
  return "unreadable";
}

// The first present of the problems that block a write, in the order the page explains them.
std::optional<std::string> first_of(std::initializer_list<const std::optional<std::string>*> problems) {
  // The list holds pointers, so only the problem that is returned gets copied. With both an
  // unreadable config and a running game, the config problem is the one reported.
  for (const auto* problem : problems) {
    if (*problem) return *problem;
  }
  return std::nullopt;
}

// Both missing, or equal bytes.
bool same_file(const AdmissionConfig& a, const AdmissionConfig& b) { return a.bytes == b.bytes; }

}  // namespace

// Walks the text line by line through views into `bytes`, so the value's position can be kept as
// offsets. An empty file, or one with comments alone, is unreadable rather than missing, because
// no setting was found.
AdmissionConfig parse_admission_config(std::string bytes) {
  if (!is_valid_utf8(bytes)) return unreadable(kNotUtf8);
  const std::string_view whole = bytes;
  std::string_view rest = whole;
  while (rest.starts_with(kUtf8ByteOrderMark)) rest.remove_prefix(kUtf8ByteOrderMark.size());

  std::optional<std::string_view> value;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    // The line keeps its newline, so removing it from `rest` also steps past the line end; a last
    // line without one runs to the end of the text. Trimming then drops the newline and a carriage
    // return before it.
    const std::string_view line = end == std::string_view::npos ? rest : rest.substr(0, end + 1);
    rest.remove_prefix(line.size());
    const std::string_view trimmed = trim_unicode_whitespace(line);
    if (trimmed.empty() || trimmed.starts_with('#')) continue;
    const size_t equals = trimmed.find('=');
    // A second setting is refused even when it repeats the same value, since a write replaces a
    // single token.
    if (equals == std::string_view::npos || value) return unreadable(kNotOneSetting);
    const std::string_view token = trim_unicode_whitespace(trimmed.substr(equals + 1));
    // The key must match in exact case, the value in any ASCII case. The token is everything after
    // the first equals sign, so `true # note` is refused: a comment needs its own line.
    if (trim_unicode_whitespace(trimmed.substr(0, equals)) != kSettingKey ||
        !(equals_ignoring_ascii_case(token, "true") || equals_ignoring_ascii_case(token, "false"))) {
      return unreadable(kNotOneSetting);
    }
    value = token;
  }
  if (!value) return unreadable(kNotOneSetting);

  AdmissionConfig config;
  config.state = AdmissionConfig::State::Configured;
  // For `EnableManagedAdmission = true` at the start of the file the token covers bytes 25 to 29,
  // end excluded; one byte-order mark before it shifts that to 28 to 32.
  config.value_start = static_cast<size_t>(value->data() - whole.data());
  config.value_end = config.value_start + value->size();
  config.enabled = equals_ignoring_ascii_case(*value, "true");
  config.revision = sha256_hex(whole);
  // Moved last: `whole` and `value` are views into `bytes`, so the offsets, the flag and the hash
  // have to be taken first.
  config.bytes = std::move(bytes);
  return config;
}

Result<fs::path> admission_config_relative(const fs::path& root) {
  return resolve_game_path(root, fs::path(kAdmissionConfigPath));
}

AdmissionConfig read_admission_config(const fs::path& root) {
  auto relative = admission_config_relative(root);
  if (!relative) return unreadable(relative.error().message);
  auto bytes = read_optional_target(root, *relative, kAdmissionConfigByteLimit);
  if (!bytes) return unreadable(bytes.error().message);
  // The outer result carries a read failure, the inner optional an absent file. A default
  // AdmissionConfig is the missing state with the preference off.
  if (!*bytes) return AdmissionConfig{};
  return parse_admission_config(std::move(**bytes));
}

// Edits a copy by the offsets the parser stored, so comments, spacing, line ends and byte-order
// marks around the value survive.
std::optional<std::string> admission_config_with(const AdmissionConfig& config, bool enabled) {
  if (config.state == AdmissionConfig::State::Missing) {
    if (!enabled) return std::nullopt;
    return std::string(kEnabledContent);
  }
  // An unreadable config has no bytes, so this test must come before they are dereferenced. An
  // unchanged value also stops here, which keeps a spelling such as `TRUE` as it was written.
  if (config.state != AdmissionConfig::State::Configured || config.enabled == enabled) return std::nullopt;
  std::string content = *config.bytes;
  // With the range 25 to 29, four bytes are replaced by the five of `false`, and whatever follows
  // moves up by one.
  content.replace(config.value_start, config.value_end - config.value_start, enabled ? "true" : "false");
  return content;
}

const json::RecordDesc<AdmissionState>& json_record(const AdmissionState&) {
  using S = AdmissionState;
  using json::field;
  static const json::RecordDesc<S> desc{
      "AdmissionState",
      {field("installationId", &S::installation_id), field("root", &S::root), field("configPath", &S::config_path),
       field("state", &S::state), field("enabled", &S::enabled), field("revision", &S::revision),
       field("configProblem", &S::config_problem), field("clientAvailable", &S::client_available),
       field("clientVersion", &S::client_version), field("clientProblem", &S::client_problem),
       field("processState", &S::process_state), field("processProblem", &S::process_problem),
       field("canWrite", &S::can_write), field("writeProblem", &S::write_problem)}};
  return desc;
}

AdmissionRead read_admission_state(std::string_view root, std::string_view installation_id,
                                   const platform::ProcessList& processes) {
  AdmissionRead read;
  AdmissionState& state = read.state;
  state.installation_id = installation_id;
  state.root = root;
  const auto relative = admission_config_relative(fs::path(root));
  // When the on-disk spelling can't be resolved, the default path still gives the page something
  // to show; the reason arrives through the config problem.
  state.config_path = join_installation_text(root, relative ? relative->native() : kAdmissionConfigPath);

  read.config = read_admission_config(fs::path(root));
  const AdmissionConfig& config = read.config;
  state.state = state_text(config.state);
  // Stays empty for an unreadable config, so that an unknown preference isn't shown as off. A
  // missing file does answer false.
  if (config.state != AdmissionConfig::State::Unreadable) state.enabled = config.enabled;
  state.revision = config.revision;
  state.config_problem = config.problem;

  ClientPackageCheck client = check_client_package(root);
  state.client_available = client.available;
  state.client_version = std::move(client.version);
  state.client_problem = std::move(client.problem);

  // Three outcomes: a failed check, running and stopped. The first two both set a process problem,
  // so an unknown process status blocks a write just as a running game does.
  auto running = is_process_running(processes, kGameAndServerExecutables, "Sons of the Forest", kProcessStatusHint);
  if (!running) {
    state.process_state = "unknown";
    state.process_problem = std::move(running.error().message);
  } else if (*running) {
    state.process_state = "running";
    state.process_problem = std::string(kProcessesRunning);
  } else {
    state.process_state = "stopped";
  }

  std::optional<std::string> vortex_problem;
  // The fallback path only keeps this check going: when `relative` failed, the config problem is
  // already set and comes first in the list below.
  if (auto owned = refuse_vortex_managed_path(fs::path(root), relative.value_or(fs::path(kAdmissionConfigPath)));
      !owned) {
    vortex_problem = std::move(owned.error().message);
  }
  // The order decides which single reason the user sees: config, Vortex, client package, then
  // processes. `can_write` is derived from it, so the two can't disagree.
  state.write_problem =
      first_of({&state.config_problem, &vortex_problem, &state.client_problem, &state.process_problem});
  state.can_write = !state.write_problem;
  return read;
}

Result<std::string> resolve_player_installation(std::string_view executable, std::string_view installation_id) {
  static constexpr installations::IdentityMessages kMessages{
      "Managed client admission requires a player installation.", "The player installation is unavailable.",
      "The player installation no longer matches its selected identity. Select it again before changing managed "
      "admission."};
  KS_TRY_ASSIGN(inspection, installations::check_installation_identity(executable, installation_id,
                                                                       installations::TargetKind::Player, kMessages));
  if (!inspection.root) return fail("The player installation has no resolved folder.");
  return std::move(*inspection.root);
}

// Goes down the parent folders from `root`: for `BepInEx/config/kestrine.client.cfg` it handles
// `BepInEx` first, then `BepInEx/config`. Folders made before a later failure stay in place.
Status ensure_admission_config_folder(const fs::path& root, const fs::path& relative) {
  KS_TRY(refuse_linked_path(root, relative));
  fs::path folder = root;
  for (const fs::path& part : relative.parent_path()) {
    folder /= part;
    struct stat st;
    // lstat looks at the entry itself, so a link whose target is gone counts as present and
    // reaches the link check below instead of being taken for a missing folder.
    if (::lstat(folder.c_str(), &st) != 0) {
      if (errno != ENOENT) {
        return fail(fmt::format("Could not inspect {}: {}", display_path(folder), os_error_text(errno)));
      }
      // One folder at a time, the parent checked just before: never made through a link.
      Status made = walk_to_folder(folder, MissingFolders::Create).map([](auto&&) {});
      // The new entry must be on disk before the file moved into it is.
      if (made) made = sync_folder(AT_FDCWD, folder.parent_path());
      if (!made) return fail(fmt::format("Could not create {}: {}", display_path(folder), made.error().message));
    }
    // Applies to folders found and folders just created, before the next part is appended, so the
    // walk doesn't continue below a link.
    KS_TRY(refuse_linked_folder(folder));
  }
  return {};
}

Result<AdmissionState> read_client_admission(std::string_view executable, std::string_view installation_id,
                                             const platform::ProcessList& processes) {
  return catch_work_failure("Could not read the managed admission preference: ", [&]() -> Result<AdmissionState> {
    KS_TRY_ASSIGN(root, resolve_player_installation(executable, installation_id));
    return read_admission_state(root, installation_id, processes).state;
  });
}

namespace {

Result<AdmissionState> write_admission_config(std::string_view executable, std::string_view installation_id,
                                              const std::optional<std::string>& expected_revision, bool enabled,
                                              const platform::ProcessList& processes,
                                              SharedServerProcessRecord& server_record) {
  KS_TRY_ASSIGN(root, resolve_player_installation(executable, installation_id));
  // Held until the command ends, whatever the outcome.
  KS_TRY_ASSIGN(lock, lock_native_updates(fs::path(root), processes, server_record));
  KS_TRY_ASSIGN(relative, admission_config_relative(fs::path(root)));

  // Read after the lock is taken. This first read is the baseline for the new content and for the
  // comparison just before the move.
  AdmissionRead first = read_admission_state(root, installation_id, processes);
  if (first.state.write_problem) return fail(*first.state.write_problem);
  // Both sides are optional: no revision means the caller saw no file. A config created since then
  // has a revision, so the two differ and the save is refused.
  if (first.config.revision != expected_revision) {
    return fail("The managed admission config changed since it was loaded. Reload it before saving again.");
  }
  std::optional<std::string> content = admission_config_with(first.config, enabled);
  // Turning the value off can add a byte: a 1024-byte file holding `true` would become 1025 bytes,
  // which the next read would refuse.
  if (content && content->size() > kAdmissionConfigByteLimit) {
    return fail("The changed managed admission config would exceed the 1024-byte limit. Its contents were preserved.");
  }
  if (content && content == first.config.bytes) content.reset();

  // Declared outside the block because the staged file has to last until the move; empty means
  // there is nothing to write.
  std::optional<StagingFile> staging;
  if (content) {
    KS_TRY(ensure_admission_config_folder(fs::path(root), relative));
    // Staged in the config's own folder, so the final move stays within one folder. That folder
    // must exist by now, hence the call before it.
    auto created = StagingFile::create(fs::path(root) / relative.parent_path(), kStagingPrefix);
    if (!created)
      return fail(fmt::format("Could not prepare the managed admission config: {}", created.error().message));
    staging = std::move(*created);
    // Each step runs only while `written` still holds success, so the first failure is the one
    // reported. fchmod sets the mode exactly, whatever the process's umask is.
    Status written = fault_point("set permissions");
    if (written && ::fchmod(staging->fd(), kConfigFileMode) != 0) written = fail(os_error(errno));
    if (written) written = write_and_flush(*staging, *content);
    if (!written) return fail(fmt::format("Could not write the managed admission config: {}", written.error().message));
    staging->close();
  }

  // Preparing the file takes time, so the identity is checked again. The staged file lies under
  // the first root and must not be moved if the selection now leads elsewhere.
  KS_TRY_ASSIGN(root_again, resolve_player_installation(executable, installation_id));
  if (root_again != root) {
    return fail("The selected installation changed while the preference was being prepared. No config was replaced.");
  }
  // Repeats the process, package and ownership checks, since a game may have been started during
  // staging.
  AdmissionRead second = read_admission_state(root, installation_id, processes);
  if (second.state.write_problem) return fail(*second.state.write_problem);
  // Read once more, last thing before the move.
  const AdmissionConfig last = read_admission_config(fs::path(root));
  if (last.problem) return fail(*last.problem);
  // Two missing files pass, as neither has a revision or bytes. A file created, edited or removed
  // in between fails.
  if (last.revision != expected_revision || !same_file(first.config, last)) {
    return fail(
        "The managed admission config changed while the preference was being prepared. Its current contents were "
        "preserved; reload before saving again.");
  }
  // With nothing to write, the command still went through the checks above, so an unchanged
  // preference can be refused like a changed one.
  if (!staging) return std::move(second.state);

  // Replaces only a file that existed at the first read: one created since makes the move fail.
  const bool existed = first.config.state == AdmissionConfig::State::Configured;
  KS_TRY(move_path(staging->path(), fs::path(root) / relative, existed));
  // Reached only after the move succeeded; a failed move returns before it.
  staging->keep();
  // Read afresh so that the answer carries the new revision, which the caller needs for its next
  // save.
  return read_admission_state(root, installation_id, processes).state;
}

}  // namespace

Result<AdmissionState> write_client_admission(std::string_view executable, std::string_view installation_id,
                                              const std::optional<std::string>& expected_revision, bool enabled,
                                              const platform::ProcessList& processes,
                                              SharedServerProcessRecord& server_record) {
  return catch_work_failure("Could not save the managed admission preference: ", [&] {
    return write_admission_config(executable, installation_id, expected_revision, enabled, processes, server_record);
  });
}

}  // namespace kestrine::staff
