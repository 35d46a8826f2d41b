/*
 * Checks the receipts of single packages and of whole packs, and remembers those that passed. A
 * package is first looked up in that memory; only a miss runs the full rules, and only a success
 * is added. A pack checks its name, count and slots, sends each package down the same path, and is
 * measured as a whole at the end. The memory is shared by the whole process, is reached through a
 * lock, and holds the receipts of one workspace at a time.
 */
#include "mod_profile/retained_package_rules.h"

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include <fmt/format.h>

#include "base/guarded.h"
#include "base/safe_fs.h"
#include "base/sha256.h"
#include "base/text.h"
#include "game_facts/reserved_paths.h"

namespace kestrine::mod_profile {

namespace {

// Plain ranges depend on no locale, and a byte of 0x80 or above fails them whether char is signed
// or not.
bool is_ascii_alphanumeric(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Absence passes here; that at least one of a target's two digests is present is tested separately
// by the caller.
bool is_digest_or_absent(const std::optional<std::string>& digest) { return !digest || is_sha256_hex(*digest); }

bool same_optional_path(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || same_relative_path(*a, *b);
}

// A match key split at "/" with no empty, "." or ".." segment.
bool has_plain_segments(std::string_view key) {
  // The test for an empty segment also catches an empty key, a leading or trailing slash and a
  // doubled one: "mods//a" yields "mods", then an empty segment, and fails.
  size_t start = 0;
  for (;;) {
    const size_t end = key.find('/', start);
    const std::string_view segment = key.substr(start, end == std::string_view::npos ? key.npos : end - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// The limit applies to the compact JSON, not to the number of targets, so a short list with very
// long paths can fail too.
Status measure_retained(const auto& value) {
  auto measured = measure_compact(value, kRetainedReceiptByteLimit);
  if (!measured) {
    return fail(fmt::format("The retained pack receipts exceed their size limit or cannot be serialized: {}",
                            measured.error().message));
  }
  return {};
}

// Receipts whose rules passed, kept whole. A pack writes its profile several times for each
// package, and each write checks the receipt of every package installed so far, as does each
// package's look at the pack's receipt files; the rules read nothing but the receipt, so one
// equal field by field to a remembered receipt passes again without running them. Anything else,
// including any receipt that changed, is checked in full.
class CheckedReceipts {
 public:
  // The slot is part of the match because backup paths contain it: targets that passed for slot 3
  // would break the rules for slot 4.
  bool contains(std::string_view workspace, uint64_t slot, const std::vector<RetainedTarget>& targets) const {
    const auto found = receipts_.find(slot);
    return workspace == workspace_ && found != receipts_.end() && found->second == targets;
  }

  void add(std::string_view workspace, uint64_t slot, const std::vector<RetainedTarget>& targets) {
    // Bounded by the targets kept: one pack's worth at the most, then started afresh.
    if (targets.size() > kMaxRememberedTargets) return;
    // With 60000 targets kept, a receipt of 6000 would make 66000, above 65536, so everything is
    // dropped and the count restarts at 6000. A list about to be replaced is still in this sum, so
    // the memory may be emptied earlier than strictly needed, but the limit holds.
    if (workspace != workspace_ || targets_ + targets.size() > kMaxRememberedTargets) {
      receipts_.clear();
      targets_ = 0;
      workspace_ = workspace;
    }
    auto [entry, added] = receipts_.try_emplace(slot);
    // The replaced list must leave the count before it is overwritten, while its size is still
    // known: with 100 counted, 12 targets in place of 10 give 102.
    if (!added) targets_ -= entry->second.size();
    entry->second = targets;
    targets_ += targets.size();
  }

 private:
  static constexpr size_t kMaxRememberedTargets = 65536;

  std::string workspace_;
  std::map<uint64_t, std::vector<RetainedTarget>> receipts_;
  // The sum of the sizes of the lists in receipts_; add must change both together.
  size_t targets_ = 0;
};

// Built once at the first call, even when several threads arrive together, and the same object for
// every caller afterwards.
Guarded<CheckedReceipts>& checked_receipts() {
  static Guarded<CheckedReceipts> receipts;
  return receipts;
}

Status check_retained_package_rules(std::string_view workspace_name, uint64_t slot,
                                    const std::vector<RetainedTarget>& targets) {
  KS_TRY(check_pack_workspace_name(workspace_name));
  // The counts are tested before the measuring below, so an overlong list is refused without being
  // serialized.
  if (slot > kMaxRetainedSlot || targets.size() > kMaxRetainedTargets) {
    return fail("The retained pack receipt exceeds its package or file limit.");
  }
  KS_TRY(measure_retained(RetainedPackage{targets}));
  std::set<std::string> seen_keys;
  for (size_t index = 0; index < targets.size(); ++index) {
    const RetainedTarget& target = targets[index];
    const std::filesystem::path relative(target.relative_path);
    KS_TRY(check_reserved_update_path(relative));
    auto invalid = [&] { return fail(fmt::format("Invalid retained pack target: {}", display_path(relative))); };
    // Duplicates are judged by match key, so two spellings with the same key count as one file.
    // The segments must be read first, because the insertion moves the key away.
    std::string key = path_match_key(relative);
    if (!has_plain_segments(key) || !seen_keys.insert(std::move(key)).second) return invalid();
    if (!is_digest_or_absent(target.original_sha256) || !is_digest_or_absent(target.replacement_sha256) ||
        (!target.original_sha256 && !target.replacement_sha256)) {
      return invalid();
    }
    // A backup belongs to an original: a target with only a replacement digest has no earlier file
    // to keep and must name no backup.
    if (target.backup_path.has_value() != target.original_sha256.has_value()) return invalid();
    // The index is the target's position, so the third target of slot 5 must hold "backup\5\2",
    // and reordering a receipt's targets makes it invalid.
    if (target.backup_path && *target.backup_path != retained_backup_path(slot, index)) return invalid();
  }
  return {};
}

}  // namespace

Status check_pack_workspace_name(std::string_view name) {
  bool valid = name.size() == kPackWorkspacePrefix.size() + kPackWorkspaceRandomLength &&
               name.substr(0, kPackWorkspacePrefix.size()) == kPackWorkspacePrefix;
  // The prefix has 15 characters, so a valid name has 27, and this loop tests the last 12.
  for (size_t i = kPackWorkspacePrefix.size(); valid && i < name.size(); ++i) valid = is_ascii_alphanumeric(name[i]);
  if (!valid) return fail("Invalid retained pack folder name.");
  return {};
}

std::string retained_backup_path(uint64_t slot, size_t index) { return fmt::format("backup\\{}\\{}", slot, index); }

std::string removed_file_name(uint64_t slot, size_t index) { return fmt::format("removed-{}-{}", slot, index); }

bool same_relative_path(std::string_view a, std::string_view b) {
  // Equal texts name the same path: the common case of every profile write, answered without
  // splitting either.
  return a == b || path_components(a) == path_components(b);
}

// Looser than the equality used by the receipt memory: "mods/a" and "mods\a" match here, while
// digests must be the same text. Order still counts.
bool retained_targets_equal(const std::vector<RetainedTarget>& a, const std::vector<RetainedTarget>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!same_relative_path(a[i].relative_path, b[i].relative_path) || a[i].original_sha256 != b[i].original_sha256 ||
        a[i].replacement_sha256 != b[i].replacement_sha256 || !same_optional_path(a[i].backup_path, b[i].backup_path)) {
      return false;
    }
  }
  return true;
}

Status validate_retained_package(std::string_view workspace_name, uint64_t slot,
                                 const std::vector<RetainedTarget>& targets) {
  // The lock is taken separately for the lookup and the addition, not held while the rules run.
  // Two threads may therefore check the same receipt at once; the later addition just replaces an
  // equal list.
  if (checked_receipts().lock()->contains(workspace_name, slot, targets)) return {};
  KS_TRY(check_retained_package_rules(workspace_name, slot, targets));
  checked_receipts().lock()->add(workspace_name, slot, targets);
  return {};
}

void write_field(json::Writer& writer, const RetainedSlot& entry) {
  writer.begin_array();
  writer.unsigned_integer(entry.slot);
  json::write_field(writer, entry.package);
  writer.end_array();
}

Status validate_retained_pack(std::string_view workspace_name, const std::vector<RetainedSlot>& pack) {
  KS_TRY(check_pack_workspace_name(workspace_name));
  if (pack.size() > kMaxRetainedPackages) return fail("The retained pack contains too many packages.");
  std::set<uint64_t> seen_slots;
  for (const RetainedSlot& entry : pack) {
    if (!seen_slots.insert(entry.slot).second) return fail("The retained pack contains a repeated package slot.");
    KS_TRY(validate_retained_package(workspace_name, entry.slot, entry.package.targets));
  }
  // Packages that each fit can still be too large together: two of 3 MiB pass alone but exceed the
  // 4 MiB limit as a pack.
  return measure_retained(pack);
}

}  // namespace kestrine::mod_profile
