/*
 * Plans the installation of selected native archives into a game folder, without changing it. The
 * inventory scan feeds two stages: classify_archives decides whether each archive is an install or
 * an update and whether its files may be written, and index_installed records the identity and
 * digests of the installed packages. From those indexes come a graph of exact version
 * requirements, an order with dependencies first, and the closure of packages the selection
 * reaches, which together become the plan's steps. The stages share one Indexes, filled in that
 * sequence, and one PlanReads that remembers file digests, so a later stage relies on what an
 * earlier one stored. The functions at the end offer single checks outside a full plan.
 */
#include "native_packages/native_planning.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/os_error.h"
#include "base/safe_fs.h"
#include "base/sha256.h"
#include "base/text.h"
#include "game_facts/reserved_paths.h"
#include "installations/native_inventory.h"
#include "mod_profile/profile_lock.h"
#include "mod_profile/rollback/pack_checkpoint.h"
#include "native_formats/native_archive_rules.h"
#include "native_formats/native_manifest.h"
#include "updates/update_planning.h"

namespace kestrine::native_packages {

namespace fs = std::filesystem;
using installations::NativeInventoryPackage;
using mod_profile::InstallObservation;
using mod_profile::InstallStep;
using mod_profile::ModProfile;
using mod_profile::ProfilePackage;

namespace {

// An installed candidate package: its manifest and what planning observed of it.
struct InstalledPackage {
  // This and the observation describe the same package at planning time: the manifest supplies its
  // dependencies, the observation becomes the step's before state.
  NativeManifest manifest;
  InstallObservation observation;
};

// A node without edges is ready in the first pass of install_order.
struct Node {
  std::vector<std::string> edges;  // match keys of the direct dependencies, in declaration order
};

// What the selected archives and the installed packages are, by match key of their IDs.
struct Indexes {
  // These pointers refer to the caller's archives, and recorded and pins refer to the caller's
  // profile. Neither may be changed or destroyed while the indexes are in use.
  std::unordered_map<std::string, const NativeArchive*> selected;
  // Filled by classify_archives for each selected archive; build_steps and the plan's own action
  // read it with at(), so classification must come first.
  std::unordered_map<std::string, std::string> actions;
  std::unordered_map<std::string, InstalledPackage> installed;
  // Kept beside the unordered map so that a requirement failure names the same package on each run
  // over the same inventory.
  std::vector<std::string> installed_order;  // keys in inventory order
  // The profile's packages by match key, the first of each key as find_profile_package answers:
  // a plan looks up every package of a large profile.
  std::unordered_map<std::string, const ProfilePackage*> recorded;
  // The profile's archive pins by match key of their IDs.
  std::unordered_map<std::string, std::vector<const mod_profile::ArchivePin*>> pins;

  void index_recorded(const ModProfile* profile) {
    if (profile == nullptr) return;
    recorded.reserve(profile->packages.size());
    // try_emplace leaves an existing entry alone, so of two records with the same key the earlier
    // one wins.
    for (const ProfilePackage& package : profile->packages) recorded.try_emplace(match_key(package.id), &package);
    for (const mod_profile::ArchivePin& pin : profile->archives) pins[match_key(pin.id)].push_back(&pin);
  }
  // Whether a pin of the archive's ID records another provenance than a local archive of this digest.
  bool conflicts_with_pin(const NativeArchive& archive) const {
    // A pin with a non-local URL conflicts whatever its version. A local pin conflicts just when
    // the version matches and the digest doesn't: with 1.2.0 pinned to one digest, a different
    // 1.2.0 archive is refused, while a 1.3.0 archive passes.
    const auto found = pins.find(match_key(archive.id));
    if (found == pins.end()) return false;
    return std::any_of(found->second.begin(), found->second.end(), [&](const mod_profile::ArchivePin* pin) {
      return !pin->url.starts_with(mod_profile::kLocalArchiveUrlPrefix) ||
             (pin->version == archive.version && pin->sha256 != archive.sha256);
    });
  }
  const ProfilePackage* find_recorded(std::string_view id) const {
    const auto found = recorded.find(match_key(id));
    return found != recorded.end() ? found->second : nullptr;
  }
};

// The selected archive is asked first, so requirements are tested against the version that will be
// present after the plan, not the one being replaced.
std::optional<std::string> lookup_in_indexes(const Indexes& indexes, const std::string& key) {
  if (const auto selected = indexes.selected.find(key); selected != indexes.selected.end()) {
    return selected->second->version;
  }
  if (const auto installed = indexes.installed.find(key); installed != indexes.installed.end()) {
    return installed->second.manifest.version;
  }
  return std::nullopt;
}

// The ID of a dependency target as the target itself spells it.
const std::string& target_id(const Indexes& indexes, const std::string& key) {
  // The key must be selected or installed, or at() throws. Edges in the graph meet this because
  // build_graph refuses a requirement that has no target.
  if (const auto selected = indexes.selected.find(key); selected != indexes.selected.end()) return selected->second->id;
  return indexes.installed.at(key).manifest.id;
}

std::string relative_text(const fs::path& relative) { return relative.string(); }

// The game folder as one plan reads it: each folder listed once and the Vortex deployment metadata
// read once, so that checking a file costs the same however many the plan checks; and, when a
// pack plans again, the digests its earlier plans read, for files unchanged since.
class PlanReads {
 public:
  // Keeps a reference to the game path, and to the replan's memos when one is given, so these must
  // outlive the object. Without a replan the memo pointers are null and reads are remembered for
  // this plan alone.
  PlanReads(const fs::path& game, const PackReplan* replan)
      : game_(game),
        paths_(game),
        observed_paths_(game),
        replan_(replan),
        digests_(replan != nullptr ? replan->digests : nullptr),
        inventory_(replan != nullptr ? replan->inventory : nullptr),
        manifests_(replan != nullptr ? replan->manifests : nullptr),
        vortex_(game) {}

  const fs::path& game() const { return game_; }
  Result<fs::path> resolve(const fs::path& relative) { return paths_.resolve(relative); }

  // relative_install_path of a path the inventory observed, each folder resolved once.
  Result<fs::path> relative_install_path(std::string_view observed) { return observed_paths_.relative(observed); }

  // An installed manifest's bytes: those this plan's scan read, or found unchanged, when it
  // remembers them; otherwise read now.
  Result<std::string> installed_manifest_bytes(const fs::path& relative) {
    // Remembered bytes skip the link check that goes with a disk read, so the path itself is still
    // validated before they are used.
    if (inventory_ != nullptr) {
      if (const std::string* scanned = inventory_->scanned_bytes(game_ / relative)) {
        KS_TRY(validate_update_path(relative));
        return *scanned;
      }
    }
    return read_installed_manifest_bytes(game_, relative);
  }

  // The manifest in `bytes` with their digest; checked once per pack for the same bytes.
  Result<ParsedManifest> parse_installed_manifest(const std::string& bytes) {
    // The memo is keyed by the full manifest bytes, so an edited manifest is parsed afresh. A
    // manifest that fails to parse is not stored and fails again the next time.
    if (manifests_ != nullptr) {
      if (const auto parsed = manifests_->find(bytes); parsed != manifests_->end()) return parsed->second;
    }
    KS_TRY_ASSIGN(manifest, read_native_manifest(bytes));
    ParsedManifest parsed{std::move(manifest), sha256_hex(bytes)};
    if (manifests_ != nullptr) manifests_->emplace(bytes, parsed);
    return parsed;
  }

  // Whether the files of the selected archive with this match key are read: not when a pack plans
  // again after applying it.
  bool reads_files_of(const std::string& key) const { return replan_ == nullptr || !replan_->applied.contains(key); }

  Status refuse_vortex_managed(const fs::path& relative) { return vortex_.refuse(relative); }

  // sha256_game_file, through this plan's listings. A plan checks some files more than once (an
  // update's recorded files, then the same paths as its targets); each is read once per plan.
  Result<std::optional<std::string>> sha256_game_file(const fs::path& relative) {
    // An absent file is remembered as an empty digest too, so a missing path isn't looked up twice
    // within a plan.
    if (const auto known = game_files_.find(relative.native()); known != game_files_.end()) return known->second;
    // Finds the spelling used on disk. Two spellings of one file then share a single entry in
    // targets_, though each has its own in game_files_.
    KS_TRY_ASSIGN(on_disk, paths_.find(relative));
    std::optional<std::string> digest;
    if (on_disk) {
      KS_TRY_ASSIGN(read, sha256_target(*on_disk));
      digest = std::move(read);
    }
    game_files_.emplace(relative.native(), digest);
    return digest;
  }

  // The file at its on-disk path relative to the game folder, also read once per plan.
  Result<std::optional<std::string>> sha256_target(const fs::path& relative) {
    if (const auto known = targets_.find(relative.native()); known != targets_.end()) return known->second;
    KS_TRY_ASSIGN(digest, sha256_optional_target(game_, relative, digests_));
    targets_.emplace(relative.native(), digest);
    return digest;
  }

  // The digests of these on-disk paths read side by side, for sha256_target to answer in turn; a
  // path that cannot be read is left to it, to be read again and worded where the plan reaches it.
  void read_targets_ahead(const std::vector<fs::path>& paths) {
    // The outer optional tells whether this slot was read at all, the inner one whether the file
    // exists. An absent file is therefore stored as a real answer, while a failed read leaves the
    // slot empty.
    std::vector<std::optional<std::optional<std::string>>> read(paths.size());
    (void)run_beside_unless_ordered(paths.size(), [&](uint64_t i) -> Status {
      // The workers only look at targets_ and write to their own slot; the map is changed after
      // they finish, so it needs no lock.
      if (targets_.contains(paths[i].native())) return {};
      if (auto digest = sha256_optional_target(game_, paths[i], digests_)) read[i] = std::move(*digest);
      return {};
    });
    for (size_t i = 0; i < paths.size(); ++i) {
      if (read[i]) targets_.emplace(paths[i].native(), std::move(*read[i]));
    }
  }

  // verify_recorded_native_files, through this plan's reads.
  Status verify_recorded(const std::vector<NativeArchiveFile>& files) {
    // Checks that files recorded at an earlier install are still as they were. The deployment
    // check comes before the settings exemption, so a settings file managed by Vortex is still
    // refused, while one the player edited is accepted.
    for (const NativeArchiveFile& file : files) {
      const fs::path path(file.path);
      KS_TRY(refuse_vortex_managed(path));
      if (is_user_settings_path(path)) continue;
      KS_TRY_ASSIGN(current, sha256_game_file(path));
      // A missing file is treated like a modified one: both mean the recorded state no longer
      // describes the folder.
      if (!current || *current != file.sha256) {
        return fail(fmt::format(
            "{} changed or is missing since Manager installed it. Its files were preserved; resolve the change before "
            "updating.",
            file.path));
      }
    }
    return {};
  }

 private:
  const fs::path& game_;
  GameFolderPaths paths_;
  mod_profile::InstallPathResolver observed_paths_;
  const PackReplan* replan_;
  FileDigestMemo* digests_;
  installations::InventoryMemo* inventory_;
  ParsedManifestMemo* manifests_;
  VortexManagedPaths vortex_;
  // What this plan read: by the path as given, and by the path on disk.
  std::unordered_map<std::string, std::optional<std::string>> game_files_;
  std::unordered_map<std::string, std::optional<std::string>> targets_;
};

// Catches clashes inside the selection itself, which no look at the game folder would reveal. Two
// archives may share neither an ID nor a destination under match_key, because the indexes keep one
// entry per key and two packages can't own the same folder.
Status check_selected_archives(const std::vector<NativeArchive>& archives) {
  if (archives.empty() || archives.size() > kMaxPlannedArchives) {
    return fail("Select 1\u2013128 native archives for dependency planning.");
  }
  std::set<std::string> ids;
  std::set<std::string> destinations;
  for (const NativeArchive& archive : archives) {
    KS_TRY(validate_native_archive(archive));
    if (!ids.insert(match_key(archive.id)).second) {
      return fail(fmt::format("Native package ID {} is selected more than once.", archive.id));
    }
    if (!destinations.insert(match_key(archive.package_path)).second) {
      return fail(fmt::format("Multiple selected native packages use destination {}.", archive.package_path));
    }
  }
  return {};
}

// The files an update may replace without asking: those of the recorded archive, by match key.
using OwnedFiles = std::unordered_map<std::string, const NativeArchiveFile*>;

// Null stands for a fresh install and gives an empty index, so check_targets then finds no
// existing file to be owned. The entries point into the given list, which must outlive the index.
OwnedFiles index_recorded_files(const std::vector<NativeArchiveFile>* files) {
  OwnedFiles index;
  if (files == nullptr) return index;
  for (const NativeArchiveFile& file : *files) index[match_key(file.path)] = &file;
  return index;
}

// An update is allowed where the profile record, the inventory and the new archive agree on the
// package folder, and the record and inventory also agree on manifest path and version. The cheap
// comparisons come first; hashing the recorded files is left until they pass.
Status check_recorded_update(PlanReads& reads, const ProfilePackage& recorded, const NativeArchive& archive,
                             const NativeInventoryPackage& installed) {
  const NativeArchive& native = *recorded.native;
  auto mismatch = [] { return fail(std::string(kRecordMismatch)); };
  if (installed.state != installations::kStateCandidate) return mismatch();
  if (native.package_path != archive.package_path) return mismatch();
  KS_TRY_ASSIGN(package_path, reads.relative_install_path(installed.package_path));
  if (path_match_key(package_path) != match_key(native.package_path)) return mismatch();
  KS_TRY_ASSIGN(manifest_path, reads.relative_install_path(installed.manifest_path));
  if (path_match_key(manifest_path) != match_key(native.manifest_path)) return mismatch();
  if (!installed.version || *installed.version != native.version) return mismatch();
  // Once a pack has applied this archive, its files were just written by the pack, so planning the
  // next package doesn't hash them again.
  if (!reads.reads_files_of(match_key(archive.id))) return {};
  return reads.verify_recorded(native.files);
}

// A fresh install's destination: free, or what an interrupted install of this very archive left.
Status check_fresh_destination(PlanReads& reads, const ModProfile* profile, const NativeArchive& archive) {
  KS_TRY_ASSIGN(on_disk, reads.resolve(fs::path(archive.package_path)));
  const fs::path destination = reads.game() / on_disk;
  struct stat st;
  // lstat doesn't follow a link, so even a dangling link at the destination counts as occupied.
  // ENOENT means free; other errors stop the plan instead of being taken for a free path.
  if (::lstat(destination.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(os_error(errno));
  }
  // An existing folder is tolerated when the pending plan has an install step for this ID with the
  // same archive digest. Even then it may hold nothing but folders.
  if (profile && profile->pending_plan && plan_has_install_step(archive, profile->pending_plan->steps)) {
    return check_interrupted_install_destination(destination);
  }
  return fail(std::string(kDestinationExists));
}

// Decides file by file whether writing would lose anything. A free path passes, and so does an
// existing settings file; otherwise the content on disk must equal the recorded digest. For
// example, a recorded file whose digest has changed since is refused, just like one that was never
// recorded.
Status check_targets(PlanReads& reads, const NativeArchive& archive, const OwnedFiles& owned) {
  for (const NativeArchiveFile& file : archive.files) {
    const fs::path path(file.path);
    KS_TRY(reads.refuse_vortex_managed(path));
    KS_TRY_ASSIGN(current, reads.sha256_game_file(path));
    if (!current || is_user_settings_path(path)) continue;
    const auto recorded = owned.find(match_key(file.path));
    if (recorded != owned.end() && recorded->second->sha256 == *current) continue;
    return fail(fmt::format("The package would replace an unowned or modified file at {}. It was preserved.", file.path));
  }
  return {};
}

// Step 5: the action of each selected archive, and that its files may be written.
Status classify_archives(PlanReads& reads, const ModProfile* profile,
                         const std::vector<NativeArchive>& archives,
                         const std::vector<NativeInventoryPackage>& inventory, Indexes& indexes) {
  // Each installed package by the match key of its ID; null where two or more declare the same one.
  std::unordered_map<std::string, const NativeInventoryPackage*> installed;
  installed.reserve(inventory.size());
  for (const NativeInventoryPackage& package : inventory) {
    // Null marks an ambiguous key. A third package with the same key fails to insert as well and
    // sets null again, so the mark can't be undone by a later duplicate.
    auto [entry, added] = installed.try_emplace(match_key(package.id), &package);
    if (!added) entry->second = nullptr;
  }
  for (const NativeArchive& archive : archives) {
    if (indexes.conflicts_with_pin(archive)) return fail(std::string(kPinConflict));
    const std::string key = match_key(archive.id);
    const auto found = installed.find(key);
    const NativeInventoryPackage* match = found != installed.end() ? found->second : nullptr;
    // Found but null differs from not found: duplicates matter just for the IDs being installed
    // here, so the error is raised on lookup and not while the map is built.
    if (found != installed.end() && match == nullptr) {
      return fail("Multiple native manifests declare this package ID. Resolve the ambiguity before installing.");
    }
    const ProfilePackage* recorded = indexes.find_recorded(archive.id);
    std::string action(mod_profile::kActionInstall);
    const std::vector<NativeArchiveFile>* owned_files = nullptr;
    // Four cases follow. Recorded and installed is an update, provided the record holds native
    // file data; recorded but not installed, and installed but not recorded, are both refused;
    // neither is a fresh install.
    if (recorded != nullptr) {
      if (match == nullptr) {
        return fail("This package ID is already recorded in the profile but has no matching native installation. Its "
                    "records were preserved.");
      }
      if (!recorded->native) return fail(std::string(kNotOwned));
      KS_TRY(check_recorded_update(reads, *recorded, archive, *match));
      action = mod_profile::kActionUpdate;
      owned_files = &recorded->native->files;
    } else if (match != nullptr) {
      return fail(std::string(kNotOwned));
    } else {
      KS_TRY(check_fresh_destination(reads, profile, archive));
    }
    // For a fresh install owned_files is still null, so an existing non-settings file at a target
    // path is refused.
    if (reads.reads_files_of(key)) KS_TRY(check_targets(reads, archive, index_recorded_files(owned_files)));
    indexes.actions[key] = std::move(action);
  }
  return {};
}

// Libraries and packages without an entry type take no part in dependency planning, so a
// requirement that names one is not met by its being installed.
bool has_entry_point(const NativeInventoryPackage& package) {
  return package.package_type != installations::kPackageTypeLibrary && package.entry_type;
}

// Step 6: every installed candidate read, checked and observed.
Status index_installed(PlanReads& reads, const std::vector<NativeInventoryPackage>& inventory, Indexes& indexes,
                       std::vector<ObservedNativeFile>& observed) {
  // A pack plans again before each package, with every installed assembly to check: those the
  // checks below reach are read ahead.
  std::vector<fs::path> assemblies;
  for (const NativeInventoryPackage& package : inventory) {
    if (!has_entry_point(package) || package.state == installations::kStateDisabled) continue;
    // Mirrors the refusals of the main loop below. That loop stops at this package, so reading
    // assemblies after it would be wasted work.
    if (package.state != installations::kStateCandidate || !package.assembly_path) break;
    // A path that can't be resolved is passed over here; the main loop resolves it again and
    // reports the error.
    if (auto path = reads.relative_install_path(*package.assembly_path)) assemblies.push_back(std::move(*path));
  }
  reads.read_targets_ahead(assemblies);

  uint64_t manifest_bytes = 0;
  for (const NativeInventoryPackage& package : inventory) {
    if (!has_entry_point(package)) continue;
    if (package.state == installations::kStateDisabled) continue;
    if (package.state != installations::kStateCandidate) {
      return fail(fmt::format("Native package {} needs attention before dependency planning.", package.id));
    }
    KS_TRY_ASSIGN(manifest_path, reads.relative_install_path(package.manifest_path));
    KS_TRY_ASSIGN(bytes, reads.installed_manifest_bytes(manifest_path));
    // The total is compared after each manifest, so a total exactly at the budget passes and the
    // first byte beyond it stops the plan.
    manifest_bytes += bytes.size();
    if (manifest_bytes > kPlanningManifestBudget) return fail("Native dependency manifests exceed the planning limit.");
    auto parsed = reads.parse_installed_manifest(bytes);
    if (!parsed) {
      return fail(fmt::format("Cannot plan native dependencies for {}: {}", package.id, parsed.error().message));
    }
    NativeManifest& manifest = parsed->manifest;
    if (!package.assembly_path) return fail("A native assembly is missing.");
    KS_TRY_ASSIGN(assembly_path, reads.relative_install_path(*package.assembly_path));
    KS_TRY_ASSIGN(package_path, reads.relative_install_path(package.package_path));
    // The manifest just read must still describe what the inventory scan saw, since the file may
    // have changed between the two reads. With package folder Mods/A and assembly bin/A.dll, the
    // scan must have reported Mods/A/bin/A.dll, and the ID and version must be equal too.
    if (match_key(relative_text(package_path) + "/" + manifest.assembly_path) != path_match_key(assembly_path) ||
        manifest.id != package.id || !package.version || *package.version != manifest.version) {
      return fail(fmt::format("Native package {} changed or resolves an unexpected assembly. Refresh before installing.",
                              package.id));
    }
    // The manifest and assembly digests are collected for the caller as the evidence this plan
    // rests on, as game-relative paths.
    observed.push_back({relative_text(manifest_path), std::move(parsed->sha256)});
    KS_TRY_ASSIGN(assembly_digest, reads.sha256_target(assembly_path));
    if (!assembly_digest) return fail("A native assembly disappeared.");
    observed.push_back({relative_text(assembly_path), std::move(*assembly_digest)});

    const ProfilePackage* recorded = indexes.find_recorded(manifest.id);
    // A record whose dependencies came from another basis can't be mixed with native ones, so
    // sharing an ID is refused instead of merged.
    if (recorded != nullptr && recorded->dependency_basis != mod_profile::kNativeBasis) {
      return fail(fmt::format("Native ID {} conflicts with a legacy catalog profile record.", manifest.id));
    }
    InstallObservation observation;
    observation.id = manifest.id;
    observation.version = manifest.version;
    observation.enabled = true;
    // Having a profile record isn't enough to be owned: it must also carry native archive data,
    // otherwise the package is observed as manual.
    observation.ownership = recorded != nullptr && recorded->native ? mod_profile::kOwnershipNative
                                                                    : mod_profile::kOwnershipManual;
    observation.loader_type = mod_profile::kLoaderNativeMod;
    observation.manifest_path = package.manifest_path;
    observation.package_path = package.package_path;
    observation.assembly_path = package.assembly_path;
    // Computed before the manifest is moved into the map. The map gets a copy of the key, so it
    // can still be moved into installed_order afterwards.
    std::string key = match_key(manifest.id);
    // The stored identities must be unique even when no selected archive uses the ID, because
    // edges in the graph are resolved by key alone.
    if (!indexes.installed.emplace(key, InstalledPackage{std::move(manifest), std::move(observation)}).second) {
      return fail("Ambiguous native mod identities prevent dependency planning.");
    }
    indexes.installed_order.push_back(std::move(key));
  }
  return {};
}

// Step 7: one node per package, every requirement met exactly. Installed packages that a selected
// archive replaces are no nodes of their own.
Result<std::map<std::string, Node>> build_graph(const std::vector<NativeArchive>& archives, const Indexes& indexes) {
  // An ordered map, because install_order relies on its byte order to give the same plan for the
  // same input.
  std::map<std::string, Node> graph;
  auto add_node = [&](const std::string& key, const std::vector<NativeDependency>& dependencies) -> Status {
    Node node;
    for (const NativeDependency& dependency : dependencies) {
      std::string target = match_key(dependency.id);
      const std::optional<std::string> version = lookup_in_indexes(indexes, target);
      // Versions must be equal, not merely newer: a requirement for 1.2.0 is not met by 1.2.1.
      if (!version || *version != dependency.version) {
        return fail(fmt::format(
            "{} requires native mod {} at exactly {}. Install a compatible dependency first; this package was not "
            "applied.",
            key, dependency.id, dependency.version));
      }
      node.edges.push_back(std::move(target));
    }
    graph[key] = std::move(node);
    return {};
  };
  // Installed packages are checked even when the selection doesn't reach them. If installed A
  // requires B at 1.0.0, selecting B 1.1.0 is refused here, since applying it would break A.
  for (const std::string& key : indexes.installed_order) {
    if (indexes.selected.contains(key)) continue;
    KS_TRY(add_node(key, indexes.installed.at(key).manifest.dependencies));
  }
  for (const NativeArchive& archive : archives) KS_TRY(add_node(match_key(archive.id), archive.required));
  return graph;
}

// Step 8: passes of the nodes whose dependencies are all placed, each pass in byte order of keys.
Result<std::vector<std::string>> install_order(const std::map<std::string, Node>& graph) {
  // Each pass looks at the nodes placed by earlier passes. If A needs C, C needs B and B needs
  // nothing, the passes yield B, then C, then A.
  std::vector<std::string> order;
  std::unordered_set<std::string> placed;
  while (order.size() < graph.size()) {
    std::vector<std::string> ready;  // the map iterates in byte order already
    for (const auto& [key, node] : graph) {
      if (placed.contains(key)) continue;
      if (std::all_of(node.edges.begin(), node.edges.end(), [&](const std::string& edge) { return placed.contains(edge); })) {
        ready.push_back(key);
      }
    }
    // Each edge leads to a node in the graph, so a pass that places nothing means the remaining
    // nodes wait on a cycle. Without this test the loop would never end.
    if (ready.empty()) return fail(std::string(kDependencyCycle));
    for (std::string& key : ready) {
      placed.insert(key);
      order.push_back(std::move(key));
    }
  }
  return order;
}

// Step 9: everything the selection reaches.
Result<std::unordered_set<std::string>> closure(const std::vector<NativeArchive>& archives,
                                                const std::map<std::string, Node>& graph) {
  // Walks from the selected archives along their dependencies, not toward their dependents: an
  // installed package that merely uses a selected one gets no step.
  std::unordered_set<std::string> reached;
  std::deque<std::string> queue;
  for (const NativeArchive& archive : archives) {
    std::string key = match_key(archive.id);
    // A key is queued just on its first insertion, so a dependency shared by several packages is
    // visited once and the walk ends.
    if (reached.insert(key).second) queue.push_back(std::move(key));
  }
  while (!queue.empty()) {
    const std::string key = std::move(queue.front());
    queue.pop_front();
    for (const std::string& edge : graph.at(key).edges) {
      if (reached.insert(edge).second) queue.push_back(edge);
    }
  }
  if (reached.size() > kMaxPlannedPackages) return fail(std::string(kPlanTooLarge));
  return reached;
}

// Keeps the declaration order of the requirements but takes each ID from its target, so the stored
// dependency is spelled as the target spells itself.
std::vector<std::string> dependency_ids(const Node& node, const Indexes& indexes) {
  std::vector<std::string> ids;
  for (const std::string& edge : node.edges) ids.push_back(target_id(indexes, edge));
  return ids;
}

// A package of the plan with the native basis, enabled: from a selected archive (owned by the
// program, from a local archive) or from an installed manifest nobody recorded (manual).
ProfilePackage planned_package(std::string_view id, std::string_view name, std::string_view version,
                               std::vector<std::string> dependencies, const NativeArchive* archive) {
  // A null archive selects the manual form, which has no source URL and no native file data. Later
  // code uses that missing data to tell the package from an owned one.
  ProfilePackage package;
  package.id = id;
  package.name = name;
  package.version = version;
  package.dependencies = std::move(dependencies);
  package.dependency_basis = mod_profile::kNativeBasis;
  package.enabled = true;
  if (archive != nullptr) {
    package.source.provider = mod_profile::kProviderNativeLocal;
    package.source.url = std::string(mod_profile::kLocalArchiveUrlPrefix) + archive->sha256;
    package.ownership = mod_profile::kOwnershipNative;
    package.native = *archive;
  } else {
    package.source.provider = mod_profile::kProviderInstalled;
    package.ownership = mod_profile::kOwnershipManual;
  }
  return package;
}

// Step 10: one step per package of the closure, in install order.
Result<std::vector<InstallStep>> build_steps(PlanReads& reads, const std::vector<std::string>& order,
                                             const std::unordered_set<std::string>& reached,
                                             const std::map<std::string, Node>& graph, const Indexes& indexes) {
  // Filtering the full order by the closure keeps dependencies ahead of their dependents, as
  // dropping entries doesn't reorder the rest.
  std::vector<InstallStep> steps;
  for (const std::string& key : order) {
    if (!reached.contains(key)) continue;
    InstallStep step;
    step.status = mod_profile::kStatusPlanned;
    const auto installed = indexes.installed.find(key);
    if (const auto selected = indexes.selected.find(key); selected != indexes.selected.end()) {
      const NativeArchive& archive = *selected->second;
      step.package = planned_package(archive.id, archive.name, archive.version, dependency_ids(graph.at(key), indexes),
                                     &archive);
      step.action = indexes.actions.at(key);
      // An update keeps the observation of the version it replaces; for a fresh install before
      // stays empty.
      if (installed != indexes.installed.end()) step.before = installed->second.observation;
    } else {
      // Safe to dereference: a node that isn't selected was added from installed_order, whose keys
      // are all in installed.
      const InstalledPackage& package = installed->second;
      if (const ProfilePackage* recorded = indexes.find_recorded(package.manifest.id); recorded != nullptr) {
        if (recorded->version != package.manifest.version) {
          return fail("A native dependency differs from its recorded version.");
        }
        // A preserved dependency is not rewritten, yet the new packages will rely on it, so its
        // recorded files must still be intact.
        if (recorded->native) KS_TRY(reads.verify_recorded(recorded->native->files));
        // The profile's record is taken over whole, keeping its source and other details instead
        // of rebuilding them from the manifest.
        step.package = *recorded;
      } else {
        const NativeManifest& manifest = package.manifest;
        step.package = planned_package(manifest.id, manifest.name, manifest.version,
                                       dependency_ids(graph.at(key), indexes), nullptr);
      }
      step.action = mod_profile::kActionPreserve;
      step.before = package.observation;
    }
    steps.push_back(std::move(step));
  }
  return steps;
}

}  // namespace

// Computes the plan in stages that each stop at the first error, so no partial plan is returned. A
// replan is meant for the same pack between packages; it brings memos from the earlier plans and
// names the archives already applied.
Result<NativeInstallPlan> plan_native_install(const fs::path& game_folder, const ModProfile* profile,
                                              const std::vector<NativeArchive>& archives, const PackReplan* replan) {
  // With a replan the selection isn't checked again, so the caller must pass archives that were
  // already accepted. The list must not be empty in either case, because the plan's action is read
  // from the first one.
  if (replan == nullptr) KS_TRY(check_selected_archives(archives));
  KS_TRY_ASSIGN(inventory,
                installations::scan_native_inventory(game_folder, replan != nullptr ? replan->inventory : nullptr));
  // A folder that has no mods folder yet is a normal starting point for a first install. Any other
  // notice means packages may have gone unseen, and ownership or requirements could then be judged
  // wrongly.
  const bool only_missing_folder =
      inventory.notices.empty() || (inventory.notices.size() == 1 && inventory.notices[0] == installations::kNoModsFolder);
  if (!only_missing_folder) {
    return fail(fmt::format("Native inventory is incomplete: {}", fmt::join(inventory.notices, " ")));
  }
  if (profile) KS_TRY(mod_profile::ensure_no_pack_recovery(*profile));

  PlanReads reads(game_folder, replan);
  Indexes indexes;
  indexes.index_recorded(profile);
  for (const NativeArchive& archive : archives) indexes.selected[match_key(archive.id)] = &archive;
  // Needs the recorded packages, pins and selected archives indexed above; without them an update
  // would look like an unowned package.
  KS_TRY(classify_archives(reads, profile, archives, inventory.packages, indexes));

  NativeInstallPlan plan;
  KS_TRY(index_installed(reads, inventory.packages, indexes, plan.observed_files));
  KS_TRY_ASSIGN(graph, build_graph(archives, indexes));
  KS_TRY_ASSIGN(order, install_order(graph));
  KS_TRY_ASSIGN(reached, closure(archives, graph));
  KS_TRY_ASSIGN(steps, build_steps(reads, order, reached, graph, indexes));
  plan.steps = std::move(steps);
  // A plan for a single archive has one meaningful action. For a pack this is the action of the
  // first archive in the given order, while each step carries its own.
  plan.action = indexes.actions.at(match_key(archives.front().id));
  return plan;
}

// No profile is answered like a profile without the package, which spares callers the test.
const ProfilePackage* find_profile_package(const ModProfile* profile, std::string_view id) {
  return profile ? find_profile_package(*profile, id) : nullptr;
}

// Scans from the front and returns the first match, the same record that index_recorded keeps. The
// pointer is valid for as long as the profile's package list isn't changed.
const ProfilePackage* find_profile_package(const ModProfile& profile, std::string_view id) {
  const std::string key = match_key(id);
  for (const ProfilePackage& package : profile.packages) {
    if (match_key(package.id) == key) return &package;
  }
  return nullptr;
}

// Links along the path are refused before anything is opened, and an absent manifest is an error
// here, not an empty answer. The read is capped at kManifestMaxBytes, so an oversized file isn't
// loaded whole.
Result<std::string> read_installed_manifest_bytes(const fs::path& game_folder, const fs::path& relative) {
  KS_TRY_ASSIGN(exists, refuse_linked_path(game_folder, relative));
  if (!exists) return fail(fmt::format("Missing native manifest: {}", relative_text(relative)));
  auto bytes = read_small_ordinary_file(game_folder / relative.parent_path(), relative.filename(), kManifestMaxBytes);
  if (bytes) return std::move(*bytes);
  switch (bytes.error().stage) {
    case SmallFileFailure::Stage::TooLarge:
      return fail("A native manifest exceeds 512 KiB.");
    case SmallFileFailure::Stage::NotOrdinary:
      return fail(fmt::format("Expected an ordinary file at {}", display_path(game_folder / relative)));
    default:
      return fail(bytes.error().cause);
  }
}

// Uses a fresh PlanReads per call, so digests are read from disk again and a change since an
// earlier call is noticed.
Status verify_recorded_native_files(const fs::path& game_folder, const std::vector<NativeArchiveFile>& files) {
  PlanReads reads(game_folder, nullptr);
  return reads.verify_recorded(files);
}

// Accepts a tree made of nothing but folders, which an install stopped before placing its files
// can leave behind. A single file or link at any depth makes it unowned, and the walk keeps its
// own stack instead of recursing.
Status check_interrupted_install_destination(const fs::path& destination) {
  const Error unowned("An interrupted native install destination contains unowned files. Its contents were preserved.");
  std::vector<fs::path> stack{destination};
  size_t entries = 0;
  while (!stack.empty()) {
    const fs::path folder = std::move(stack.back());
    stack.pop_back();
    KS_TRY(refuse_linked_folder(folder));
    KS_TRY_ASSIGN(names, list_folder_names(folder));
    for (const std::string& name : names) {
      // The count covers the entire tree, not each folder, so a very deep or wide tree is refused
      // instead of being walked to its end.
      if (++entries > kMaxInterruptedDestinationEntries) return fail(unowned);
      struct stat st;
      if (::lstat((folder / name).c_str(), &st) != 0) return fail(os_error(errno));
      // Because lstat doesn't follow links, a link to a folder isn't a directory here and is
      // refused instead of entered.
      if (!S_ISDIR(st.st_mode)) return fail(unowned);
      stack.push_back(folder / name);
    }
  }
  return {};
}

// The digest must match as well as the ID, so a different build of the same package can't claim
// the folder that an interrupted install left. Update and preserve steps don't count, as they
// never began from a free destination.
bool plan_has_install_step(const NativeArchive& archive, const std::vector<InstallStep>& steps) {
  const std::string key = match_key(archive.id);
  return std::any_of(steps.begin(), steps.end(), [&](const InstallStep& step) {
    return step.action == mod_profile::kActionInstall && match_key(step.package.id) == key && step.package.native &&
           step.package.native->sha256 == archive.sha256;
  });
}

// A one-off lookup: the listings and digests gathered are dropped on return. An empty optional
// means that the file doesn't exist, while a read failure is an error.
Result<std::optional<std::string>> sha256_game_file(const fs::path& game_folder, const fs::path& relative) {
  PlanReads reads(game_folder, nullptr);
  return reads.sha256_game_file(relative);
}

}  // namespace kestrine::native_packages
