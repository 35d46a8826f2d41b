/*
 * Edits single values in the server's configuration text and commits the result to disk. A change
 * finds the value's byte span, splices in new JSON text and parses the outcome again, so the rest
 * of the file keeps its exact bytes. apply_config_change runs the guards, compares the revision
 * the caller last saw and calls the change. commit_config_change then makes a backup, stages the
 * new file beside the live one, checks both again and moves the new one into place. Errors before
 * that move leave the live file as it was; errors from the move onward are reported as an
 * unconfirmed change.
 */
#include "server/config_editor.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/durable_write.h"
#include "base/fault_injection.h"
#include "base/json.h"
#include "base/os_error.h"
#include "base/safe_fs.h"
#include "base/sha256.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "game_facts/pending_world_restore.h"
#include "server/config_text.h"

namespace kestrine {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCannotLocate = "Could not locate the native configuration value.";
constexpr std::string_view kCannotLocateEnd = "Could not locate the end of the native configuration.";
constexpr std::string_view kFileMismatch =
    "A configuration or backup file changed or does not match its expected original bytes. Read server settings "
    "before trying again.";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The new text with the property appended just after the last value (or the opening brace).
Result<std::string> append_config_value(std::string_view text, bool has_properties, std::string_view name,
                                        std::string_view value_text) {
  // A byte order mark is not part of the object, so neither backward scan may run into it.
  const size_t body = text.starts_with(kUtf8ByteOrderMark) ? kUtf8ByteOrderMark.size() : 0;
  size_t end = text.size();
  while (end > body && is_blank(text[end - 1])) --end;
  // The last character that is not blank must be the closing brace; text with nothing but blanks
  // after the mark fails here too.
  if (end == body || text[end - 1] != '}') return fail(std::string(kCannotLocateEnd));
  size_t insert = end - 1;
  while (insert > body && is_blank(text[insert - 1])) --insert;
  // In {"A":1 } the insertion point is just after the 1, so adding B as 2 gives {"A":1,"B":2 },
  // with the blank kept before the brace. An object without members takes no comma. The name is
  // written unescaped, so it must need no JSON escapes.
  std::string added = has_properties ? "," : "";
  added += '"';
  added += name;
  added += "\":";
  added += value_text;
  std::string updated(text);
  updated.insert(insert, added);
  return updated;
}

// The cause's kind is carried over, so wrapping an error in a sentence does not change how callers
// can classify it.
Error file_error(std::string_view sentence, const Error& cause) {
  return Error(fmt::format("{}: {}", sentence, cause.message), cause.kind);
}

// The backup folder holds copies of every configuration, passwords included: this user alone may
// enter it, also when an earlier version made it for everyone to read.
Status keep_backup_folder_private(const fs::path& backup_folder) {
  auto inspect_error = [](int code) {
    return fail(file_error("Could not inspect the configuration backup folder", os_error(code)));
  };
  // Holding the folder open means the mode is read and changed on the same folder, even if the
  // path is replaced meanwhile. O_NOFOLLOW refuses a link in its place.
  UniqueFd folder(::open(backup_folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return inspect_error(errno);
  struct stat st;
  if (::fstat(folder.get(), &st) != 0) return inspect_error(errno);
  if ((st.st_mode & 077) == 0) return {};
  KS_TRY(fault_point("set permissions"));
  // The mask removes the group and other bits and adds none: 0755 becomes 0700, and 0550 becomes
  // 0500.
  if (::fchmod(folder.get(), st.st_mode & 0700) != 0) return inspect_error(errno);
  return {};
}

// Called at the start of a change and again just before its outcome is settled, because either
// condition may arise while the work is under way.
Status ensure_guards(const ServerTarget& target) {
  KS_TRY(ensure_server_changes_allowed(target));
  return ensure_no_pending_world_restore(target.data_folder());
}

}  // namespace

// Fails when the text cannot be read as an object, but succeeds without a span when the member is
// just missing. Callers need that difference: the first stops an edit, the second leads to an
// append.
Result<LocatedConfigValue> locate_config_value(std::string_view text, std::string_view name) {
  if (!is_valid_utf8(text)) return fail(std::string(kCannotLocate));
  const size_t body = text.size() > 2 && text.starts_with(kUtf8ByteOrderMark) ? kUtf8ByteOrderMark.size() : 0;
  auto members = json_object_members(text, body);
  if (!members) return fail(std::string(kCannotLocate));
  LocatedConfigValue located;
  // Set whether or not the name is found, since an append needs it to decide on the comma.
  located.has_properties = !members->empty();
  for (const JsonMember& member : *members) {
    if (!equals_ignoring_ascii_case(member.key, name)) continue;
    // Callers cut the text with this span unchecked, so its bounds are settled here. The end is
    // one past the value's last byte.
    if (member.value_start > member.value_end || member.value_end > text.size()) return fail(std::string(kCannotLocate));
    located.span = ConfigValueSpan{member.value_start, member.value_end};
    break;
  }
  return located;
}

// The result is the raw JSON text, so a string value comes with its quotes and escapes. No value
// means the member is absent.
Result<std::optional<std::string>> config_value_text(const ServerConfig& config, std::string_view name) {
  KS_TRY_ASSIGN(located, locate_config_value(config.text, name));
  if (!located.span) return std::optional<std::string>();
  return config.text.substr(located.span->start, located.span->end - located.span->start);
}

// Gives the leading spaces and tabs of the line on which the value starts. If a line begins with
// two spaces, then "A": 1, the search goes back from the 1 to the line feed before it and returns
// those two spaces.
Result<std::optional<std::string>> config_value_indent(const ServerConfig& config, std::string_view name) {
  KS_TRY_ASSIGN(located, locate_config_value(config.text, name));
  if (!located.span) return std::optional<std::string>();
  const size_t start = located.span->start;
  const std::string_view text = config.text;
  // The search starts one byte before the value; a value at 0 has nothing before it, and start - 1
  // would wrap round.
  const size_t line_feed = start == 0 ? std::string_view::npos : text.rfind('\n', start - 1);
  const size_t line_start = line_feed == std::string_view::npos ? 0 : line_feed + 1;
  size_t end = line_start;
  while (end < start && (text[end] == ' ' || text[end] == '\t')) ++end;
  return std::string(text.substr(line_start, end - line_start));
}

// The value text goes in as it is, so it must already be JSON. Parsing the new text again gives
// the returned configuration fields and a revision that belong to the new bytes.
Result<ServerConfig> replace_config_value(const ServerConfig& config, std::string_view name,
                                          std::string_view value_text) {
  KS_TRY_ASSIGN(located, locate_config_value(config.text, name));
  std::string updated;
  if (located.span) {
    updated = config.text.substr(0, located.span->start);
    updated += value_text;
    updated += config.text.substr(located.span->end);
  } else {
    KS_TRY_ASSIGN(appended, append_config_value(config.text, located.has_properties, name, value_text));
    updated = std::move(appended);
  }
  // Checked before anything is written, as verify_config_file reads no more than this limit and
  // could not confirm a larger file.
  if (updated.size() > kServerConfigByteLimit) {
    return fail("The settings change would make dedicatedserver.cfg exceed the 64 KiB limit.");
  }
  return parse_server_config(updated);
}

// An empty result means the setting already has this value, and nothing needs to be written. The
// two changes below follow the same pattern.
Result<std::optional<ServerConfig>> change_server_name(const ServerConfig& config, std::string_view name) {
  if (config.server_name == name) return std::optional<ServerConfig>();
  if (!is_valid_utf8(name)) return fail("The server name could not be encoded as JSON.");
  KS_TRY_ASSIGN(updated, replace_config_value(config, "ServerName", json::quote(name)));
  // The name is compared as parsed back from the new text, which shows that the quoting and the
  // edited member gave what was asked for.
  if (updated.server_name != name) return fail("The updated native server name could not be verified.");
  return std::optional<ServerConfig>(std::move(updated));
}

Result<std::optional<ServerConfig>> change_log_files(const ServerConfig& config, bool enabled) {
  if (config.log_files_enabled == enabled) return std::optional<ServerConfig>();
  KS_TRY_ASSIGN(updated, replace_config_value(config, "LogFilesEnabled", enabled ? "true" : "false"));
  if (updated.log_files_enabled != enabled) return fail("The updated native log setting could not be verified.");
  return std::optional<ServerConfig>(std::move(updated));
}

Result<std::optional<ServerConfig>> change_max_players(const ServerConfig& config, uint32_t count) {
  if (config.max_players == count) return std::optional<ServerConfig>();
  KS_TRY_ASSIGN(updated, replace_config_value(config, "MaxPlayers", std::to_string(count)));
  if (updated.max_players != count) return fail("The updated native capacity could not be verified.");
  return std::optional<ServerConfig>(std::move(updated));
}

Result<size_t> count_config_backups(const fs::path& backup_folder) {
  KS_TRY(refuse_linked_folder(backup_folder));
  auto names = list_folder_names(backup_folder);
  if (!names) return fail(file_error("Could not inspect the configuration backup folder", names.error()));
  size_t count = 0;
  for (const std::string& name : *names) {
    // Tested before the entry is counted, so exactly 64 entries return 64 and a 65th fails.
    if (count == kConfigBackupLimit) {
      return fail(
          "The configuration backup folder exceeds 64 entries. Preserve its backups and move older entries elsewhere "
          "before changing server settings.");
    }
    // A folder or a link among the backups stops every change.
    KS_TRY_ASSIGN(exists, refuse_linked_path(backup_folder, name));
    if (!exists) {
      return fail(
          "The configuration backup folder changed while it was being read. Read server settings before trying "
          "again.");
    }
    ++count;
  }
  return count;
}

// Backups are named after the revision of the bytes they hold, so backing up the same
// configuration again finds the earlier copy. The new copy is written under a staging name,
// verified, moved to its final name and verified once more.
Result<fs::path> back_up_config(const fs::path& data_folder, const ServerConfig& config, mode_t mode) {
  KS_TRY(refuse_linked_folder(data_folder));
  const fs::path backup_folder = data_folder / kConfigBackupFolderName;
  KS_TRY_ASSIGN(folder_exists, check_optional_folder(backup_folder));
  // EEXIST is accepted because something else may create the folder after the check; the checks
  // that follow still refuse a link there.
  if (!folder_exists && ::mkdir(backup_folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(file_error("Could not create the configuration backup folder", os_error(errno)));
  }
  KS_TRY(refuse_linked_folder(backup_folder));
  KS_TRY(keep_backup_folder_private(backup_folder));
  KS_TRY_ASSIGN(count, count_config_backups(backup_folder));

  const std::string name = config.revision + "." + std::string(kServerConfigFileName);
  KS_TRY_ASSIGN(exists, refuse_linked_path(backup_folder, name));
  // Comes before the limit test, so a full folder does not stop a change whose backup already
  // exists. The old copy is compared byte for byte before it is relied on.
  if (exists) {
    KS_TRY(verify_config_file(backup_folder, name, config));
    return backup_folder / name;
  }
  if (count >= kConfigBackupLimit) {
    return fail(
        "The configuration backup folder already has 64 entries. Preserve its backups and move older entries "
        "elsewhere before changing server settings.");
  }
  KS_TRY_ASSIGN(staged, stage_config_file(backup_folder, config.text, mode));
  if (staged.name().empty()) return fail("The configuration backup staging path has no filename.");
  KS_TRY(verify_config_file(backup_folder, staged.name(), config));
  // The name was free earlier, but staging took time; a file that has appeared since is not
  // accepted as the backup.
  KS_TRY_ASSIGN(taken, refuse_linked_path(backup_folder, name));
  if (taken) return fail(std::string(kFileMismatch));
  KS_TRY(move_staging_file(staged, staged.folder_fd(), name, backup_folder / name, false));
  KS_TRY(verify_config_file(backup_folder, name, config));
  return backup_folder / name;
}

// Returns a closed, flushed file that still has its staging name. The caller verifies it under
// that name and then moves it into place.
Result<StagingFile> stage_config_file(const fs::path& folder, std::string_view bytes, mode_t mode) {
  KS_TRY(refuse_linked_folder(folder));
  auto staging = StagingFile::create(folder, kConfigStagingPrefix);
  if (!staging) return fail(file_error("Could not stage the configuration file", staging.error()));
  auto written = [&]() -> Status {
    // The mode is set before any bytes are written, so the content is not exposed under other
    // permissions even briefly.
    if (::fchmod(staging->fd(), mode) != 0) return fail(os_error(errno));
    return write_and_flush(*staging, bytes);
  }();
  // The staging file removes itself when it goes out of scope.
  if (!written) return fail(file_error("Could not flush the staged configuration file", written.error()));
  staging->close();
  return std::move(*staging);
}

// Checks that the named file holds exactly the text of the given configuration. It serves for
// staged files, backups and the live file alike.
Status verify_config_file(const fs::path& folder, const fs::path& name, const ServerConfig& config) {
  KS_TRY_ASSIGN(exists, refuse_linked_path(folder, name));
  if (!exists) return fail("A required configuration or backup file is missing.");
  auto bytes = read_small_ordinary_file(folder, name, kServerConfigByteLimit);
  if (!bytes) {
    using Stage = SmallFileFailure::Stage;
    switch (bytes.error().stage) {
      case Stage::Inspect:
        return fail(file_error("Could not inspect a configuration or backup file", bytes.error().cause));
      case Stage::NotOrdinary:
      case Stage::TooLarge:
        return fail("Configuration and backup files must be ordinary files no larger than 64 KiB.");
      case Stage::Open:
      case Stage::Read: break;
    }
    return fail(file_error("Could not read a configuration or backup file", bytes.error().cause));
  }
  // The hash is compared as well as the text, so a configuration whose revision does not belong to
  // its own text is also refused.
  if (*bytes != config.text || sha256_hex(*bytes) != config.revision) return fail(std::string(kFileMismatch));
  return {};
}

// For failures from the final move onward, when the caller can no longer assume the old file is
// still in place.
Error unconfirmed_change_error(std::string_view cause, std::string_view backup_path) {
  return Error(fmt::format(
      "The server settings change may have been committed, but its final state could not be confirmed. {} Read "
      "server settings before taking another action. Preserve the original configuration backup at {}.",
      cause, backup_path));
}

const json::RecordDesc<ConfigChangeOutcome>& json_record(const ConfigChangeOutcome&) {
  static const json::RecordDesc<ConfigChangeOutcome> desc{
      "ConfigChangeOutcome",
      {json::field("changed", &ConfigChangeOutcome::changed),
       json::field("configRevision", &ConfigChangeOutcome::config_revision),
       json::field("backupPath", &ConfigChangeOutcome::backup_path)}};
  return desc;
}

Result<ConfigChangeOutcome> apply_config_change(const ServerTarget& target, std::string_view expected_config_revision,
                                                const ConfigChange& change) {
  const fs::path data_folder = target.data_folder();
  KS_TRY(ensure_guards(target));
  KS_TRY_ASSIGN(config, read_server_config(data_folder));
  // The caller names the revision it last read, so a file edited since then is not overwritten
  // with a change based on old settings.
  if (config.revision != expected_config_revision) {
    return fail("dedicatedserver.cfg changed. Read server settings again before saving.");
  }
  KS_TRY_ASSIGN(updated, change(config));
  // With nothing to change, no backup is made and the current revision is returned. The guards
  // still run again, so a refusal that arose meanwhile is not reported as success.
  if (!updated) {
    KS_TRY(ensure_guards(target));
    return ConfigChangeOutcome{false, config.revision, std::nullopt};
  }
  return commit_config_change(target, data_folder, config, *updated);
}

Result<ConfigChangeOutcome> commit_config_change(const ServerTarget& target, const fs::path& data_folder,
                                                 const ServerConfig& old, const ServerConfig& updated) {
  // The new file and the backup are exactly as readable as the file they stand for: a
  // configuration kept private holds the server's password.
  auto mode = ordinary_file_mode(data_folder, kServerConfigFileName);
  if (!mode) return fail(file_error("Could not inspect a configuration or backup file", mode.error()));
  // The backup comes first: if it cannot be made, no new configuration is even staged.
  KS_TRY_ASSIGN(backup, back_up_config(data_folder, old, *mode));
  KS_TRY_ASSIGN(staged, stage_config_file(data_folder, updated.text, *mode));
  if (staged.name().empty()) return fail("The configuration staging path has no filename.");
  KS_TRY(verify_config_file(data_folder, staged.name(), updated));

  if (!backup.has_parent_path()) return fail("The configuration backup has no parent folder.");
  if (!backup.has_filename()) return fail("The configuration backup has no filename.");
  const fs::path backup_folder = backup.parent_path();
  // From here to the move everything is checked anew, because files may have changed during
  // staging. The live file comes late in this order, to keep short the time in which another
  // program's edit could go unseen.
  KS_TRY(count_config_backups(backup_folder));
  KS_TRY(verify_config_file(backup_folder, backup.filename(), old));
  KS_TRY(verify_config_file(data_folder, kServerConfigFileName, old));
  KS_TRY(ensure_guards(target));

  const std::string backup_text = display_path(backup);
  // This is the point of no return. Even a reported failure may follow a move that took effect, so
  // it is described as unconfirmed and names the backup.
  if (auto moved = move_staging_file(staged, staged.folder_fd(), kServerConfigFileName,
                                     data_folder / kServerConfigFileName, true);
      !moved) {
    return fail(unconfirmed_change_error(moved.error().message, backup_text));
  }
  auto read_back = read_server_config(data_folder);
  if (!read_back) return fail(unconfirmed_change_error(read_back.error().message, backup_text));
  // The new file is read back from disk, and success is reported only when both its revision and
  // its text are those intended.
  if (read_back->revision != updated.revision || read_back->text != updated.text) {
    return fail(unconfirmed_change_error("dedicatedserver.cfg did not match the expected new bytes.", backup_text));
  }
  return ConfigChangeOutcome{true, read_back->revision, backup_text};
}

}  // namespace kestrine
