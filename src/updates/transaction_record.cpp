#include "updates/transaction_record.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/fault_injection.h"
#include "base/os_error.h"
#include "base/safe_fs.h"
#include "base/sha256.h"
#include "base/text.h"
#include "game_facts/reserved_paths.h"
#include "updates/workspace_files.h"

namespace kestrine {

namespace fs = std::filesystem;

const json::RecordDesc<UpdateTarget>& json_record(const UpdateTarget&) {
  // The three optional members may be missing from an object, never from the array form.
  static const json::RecordDesc<UpdateTarget> desc{
      "UpdateTarget",
      {json::field("relative_path", &UpdateTarget::relative_path),
       json::field("originally_existed", &UpdateTarget::originally_existed),
       json::field("backup_path", &UpdateTarget::backup_path).optional(),
       json::field("original_sha256", &UpdateTarget::original_sha256).optional(),
       json::field("replacement_sha256", &UpdateTarget::replacement_sha256).optional()}};
  return desc;
}

const json::RecordDesc<UpdateTransaction>& json_record(const UpdateTransaction&) {
  static const json::RecordDesc<UpdateTransaction> desc{
      "UpdateTransaction",
      {json::field("kind", &UpdateTransaction::kind), json::field("version", &UpdateTransaction::version),
       json::field("root_sha256", &UpdateTransaction::root_sha256),
       json::field("targets", &UpdateTransaction::targets)}};
  return desc;
}

namespace {

bool is_expected_backup_path(const std::optional<std::string>& backup_path, size_t index) {
  if (!backup_path) return false;
  const std::string number = std::to_string(index);
  const std::vector<std::string_view> parts = path_components(*backup_path);
  // A leading separator is a root, never the workspace-relative "backup".
  return !backup_path->empty() && !is_path_separator((*backup_path)[0]) && parts.size() == 2 &&
         parts[0] == kBackupFolderName && parts[1] == number;
}

bool is_digest(const std::optional<std::string>& digest) { return digest && is_sha256_hex(*digest); }

// Removes a file; a missing one counts as removed when `missing_ok`. Fails with the system error.
Status remove_file(const fs::path& file, bool missing_ok) {
  KS_TRY(fault_point("remove"));
  if (::unlink(file.c_str()) != 0 && !(missing_ok && errno == ENOENT)) return fail(os_error(errno));
  return {};
}

Status clean_entry(const fs::path& entry) {
  auto clean_error = [&](const Error& cause) {
    return fail(fmt::format("Could not clean {}: {}", display_path(entry), cause.message), cause.kind);
  };
  if (auto injected = fault_point("remove"); !injected) return clean_error(injected.error());
  struct stat st;
  if (::lstat(entry.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return clean_error(os_error(errno));
  }
  if (S_ISDIR(st.st_mode)) {
    // The backups lie side by side in one folder: their removals overlap as the markers' do.
    auto names = list_folder_names(entry);
    if (!names) return clean_error(names.error());
    auto removed = run_waiting_on_disk(names->size(), [&](uint64_t index) -> Status {
      const fs::path child = entry / (*names)[index];
      struct stat child_st;
      if (::lstat(child.c_str(), &child_st) == 0 && S_ISDIR(child_st.st_mode)) return {};
      if (::unlink(child.c_str()) != 0 && errno != ENOENT) return fail(os_error(errno));
      return {};
    });
    if (!removed) return clean_error(removed.error());
    // What is left is folders; a link swapped in is removed as a link, never followed.
    if (auto removed = remove_folder_tree(entry); !removed) return clean_error(removed.error());
    return {};
  }
  if (::unlink(entry.c_str()) != 0 && errno != ENOENT) return clean_error(os_error(errno));
  return {};
}

}  // namespace

std::string replacement_name(size_t index) { return fmt::format("replacement-{}", index); }
std::string intent_marker_name(size_t index) { return fmt::format("intent-{}", index); }
std::string removed_aside_name(size_t index) { return fmt::format("removed-{}", index); }
std::string deleted_aside_name(size_t index) { return fmt::format("deleted-{}", index); }
std::string backup_relative_path(size_t index) { return (fs::path(kBackupFolderName) / std::to_string(index)).native(); }

Result<std::string> encode_update_transaction(const UpdateTransaction& transaction) {
  for (const UpdateTarget& target : transaction.targets) {
    if (!is_valid_utf8(target.relative_path) || (target.backup_path && !is_valid_utf8(*target.backup_path))) {
      return fail("path contains invalid UTF-8 characters");
    }
  }
  std::string text = json::to_text(transaction, json::kCompact);
  // Recovery reads no more than this; a record it could not read back would strand the update.
  if (text.size() > kTransactionManifestByteLimit) {
    return fail(fmt::format("The update is too large to record: its transaction record would exceed the {}-byte limit.",
                            kTransactionManifestByteLimit));
  }
  return text;
}

Result<UpdateTransaction> decode_update_transaction(std::string_view bytes) {
  return json::from_text<UpdateTransaction>(bytes);
}

Status validate_retained_transaction(const fs::path& game_folder, const UpdateTransaction& transaction) {
  if (transaction.kind != kUpdateTransactionKind || (transaction.version != 1 && transaction.version != 2) ||
      transaction.targets.empty()) {
    return fail("The retained native update transaction has an unsupported format.");
  }
  if (path_key_sha256(game_folder) != transaction.root_sha256) {
    return fail("The retained native update transaction belongs to a different game folder.");
  }
  std::vector<std::string> seen_keys;
  for (size_t i = 0; i < transaction.targets.size(); ++i) {
    const UpdateTarget& target = transaction.targets[i];
    const fs::path relative(target.relative_path);
    auto invalid_target = [&] { return fail(fmt::format("Invalid transaction target: {}", display_path(relative))); };
    KS_TRY(check_reserved_update_path(relative));
    std::string key = path_match_key(relative);
    for (const std::string& earlier : seen_keys) {
      if (earlier == key) return invalid_target();
    }
    seen_keys.push_back(std::move(key));
    if (target.replacement_sha256) {
      if (!is_sha256_hex(*target.replacement_sha256)) return invalid_target();
    } else if (transaction.version != 2 || !target.originally_existed) {
      return invalid_target();
    }
    if (!target.originally_existed) {
      if (target.backup_path || target.original_sha256) {
        return fail(fmt::format("Invalid original-file record for {}", display_path(relative)));
      }
    } else if (!is_expected_backup_path(target.backup_path, i) || !is_digest(target.original_sha256)) {
      return fail(fmt::format("Invalid backup record for {}", display_path(relative)));
    }
  }
  return {};
}

Result<bool> check_transaction_marker(const fs::path& workspace, std::string_view marker_name,
                                      std::string_view digest) {
  const fs::path name(marker_name);
  KS_TRY_ASSIGN(exists, refuse_linked_path(workspace, name));
  if (!exists) return false;
  KS_TRY_ASSIGN(content, read_optional_target(workspace, name, kTransactionManifestByteLimit));
  if (content && *content == digest) return true;
  // A marker that vanished since the check above is as untrustworthy as one with other content.
  return fail(fmt::format("The transaction marker {} is damaged or belongs to a different manifest.",
                          display_path(workspace / name)));
}

Status finish_update_workspace(const fs::path& workspace, bool already_finished) {
  std::vector<fs::path> files;
  KS_TRY(walk_folder_tree(workspace, files));

  KS_TRY_ASSIGN(names, list_folder_names(workspace));
  std::erase_if(names, [](const std::string& name) {
    return name == kRestoredMarkerName || name == kCommittedMarkerName || name == kTransactionManifestName ||
           name == kFinishedManifestName;
  });
  // In any order: the manifest still settles the workspace until the last of them is gone. A
  // removal waits for the file system's journal, so thousands of intent markers go far faster
  // many at a time than one after another.
  KS_TRY(run_waiting_on_disk(names.size(), [&](uint64_t index) { return clean_entry(workspace / names[index]); }));

  if (!already_finished) {
    KS_TRY(move_path(workspace / kTransactionManifestName, workspace / kFinishedManifestName, false));
  }
  // The manifest now says "finished"; the markers are no longer needed to settle anything.
  KS_TRY(remove_file(workspace / kCommittedMarkerName, true));
  KS_TRY(remove_file(workspace / kRestoredMarkerName, true));
  KS_TRY(remove_file(workspace / kFinishedManifestName, false));
  KS_TRY(fault_point("remove folder"));
  if (::rmdir(workspace.c_str()) != 0) return fail(os_error(errno));
  return {};
}

}  // namespace kestrine
