// The parts that the install of one native package ZIP and the install of a native pack share: the
// game folder checked and locked, the private copy of a selected ZIP, and one step of a pending
// plan installed through an update transaction with the profile written at every stage
// ("downloaded", then "applying" from inside the transaction, then "applied").
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <future>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"
#include "base/temp_name.h"
#include "game_facts/process_record.h"
#include "mod_profile/profile_lock.h"
#include "mod_profile/profile_records.h"
#include "native_formats/native_records.h"
#include "native_packages/native_planning.h"
#include "platform/process_list.h"
#include "updates/native_ownership.h"
#include "updates/update_lock.h"
#include "updates/update_transaction.h"

namespace kestrine::mod_profile {
class SlotReceiptMemo;
}  // namespace kestrine::mod_profile

namespace kestrine::native_packages {

inline constexpr std::string_view kNoInstallableFiles = "The native package has no installable files.";

// The game folder, checked and locked as the install and review commands begin.
struct LockedGame {
  std::filesystem::path folder;
  NativeUpdateLock lock;
};

// Resolves the folder (server folders allowed), checks that the game and its server are stopped,
// and takes the native update lock.
Result<LockedGame> lock_game(std::string_view game_root, const platform::ProcessList& processes,
                             SharedServerProcessRecord& server_record);

// The native home folder ("Kestrine" or "Corvane") that holds the game folder's native mods now.
std::string_view home_folder_of(const std::filesystem::path& game);

// Each observed file must still have the digest planning saw. With `digests`, a file unchanged
// since the memo read it is not read again.
Status verify_prepared_files(const std::filesystem::path& game_folder, const std::vector<ObservedNativeFile>& files,
                             FileDigestMemo* digests = nullptr);

// Whether the list holds a text with the match key of `text`.
bool contains_match_key(const std::vector<std::string>& list, std::string_view text);

// Copies from the open file into the staging file, never more than `limit` + 1 bytes, and answers
// how many were copied (more than `limit` means the source was too large). Fails with the system
// error alone.
Result<uint64_t> copy_at_most(int source, StagingFile& copy, uint64_t limit);

// The record a step's transaction runs with: the package folder, and the files the profile says
// the installed version of the package owns.
NativeModOwnership step_ownership(const mod_profile::ModProfile& working, const NativeArchive& archive);

// The next packages of a pack, each checked and unpacked on a thread of its own while the one
// before it is applied: that reads and changes nothing of the game folder but a new workspace,
// which the next recovery removes if the process dies first. Nothing starts ahead while a fault
// plan keeps its operations in order.
class StagingAhead {
 public:
  StagingAhead() = default;
  ~StagingAhead();
  StagingAhead(const StagingAhead&) = delete;
  StagingAhead& operator=(const StagingAhead&) = delete;

  // Starts staging the archive for the record.
  void start(std::filesystem::path archive_copy, std::filesystem::path game, NativeModOwnership ownership);
  // Once done, what staging this archive for this record answered; nothing when no such staging
  // was started (one of the archive for another record is dropped, its workspace removed).
  std::optional<Result<StagedUpdate>> take(const std::filesystem::path& archive_copy,
                                           const NativeModOwnership& ownership);

 private:
  struct Staging {
    std::filesystem::path archive_copy;
    NativeModOwnership ownership;
    std::thread thread;
    std::optional<Result<StagedUpdate>> staged;
    std::exception_ptr thrown;
  };
  static void join(Staging& staging);

  std::list<Staging> started_;
};

// The profile as a package of a pack left it, written on a thread of its own while the checks
// before the next package run: they read the game folder and the working profile and change
// neither. The package's committed workspace is finished first on that thread, as it would have
// been before the profile was made. The pack waits for both before anything changes again, and
// answers their failure before the checks', so the disk goes through the same states as when they
// ran in turn. They run in turn while a fault plan keeps its operations in order.
class ProfileWriteBehind {
 public:
  ProfileWriteBehind() = default;
  ~ProfileWriteBehind();
  ProfileWriteBehind(const ProfileWriteBehind&) = delete;
  ProfileWriteBehind& operator=(const ProfileWriteBehind&) = delete;

  // Starts finish_committed_update of `committed`, if any, then store_profile_lock of `profile`,
  // which stays unchanged until finish().
  void start(const std::filesystem::path& game, const mod_profile::ModProfile& profile,
             std::optional<mod_profile::EncodedProfile> encoded,
             std::optional<std::filesystem::path> committed = std::nullopt);
  // What the write started last answered; success when none is pending.
  Status finish();

 private:
  void release_encoded();

  std::thread thread_;
  std::optional<mod_profile::EncodedProfile> encoded_;
  Status written_;
  std::exception_ptr thrown_;
};

// The profile as a step of a pack first records it ("downloaded"), encoded on a thread of its own
// while the checks before the step run: they read the working profile and change nothing. Only the
// encoding is done ahead; the bytes are written in turn, after the checks, and only while the
// profile is still the one encoded. Nothing is encoded ahead while a fault plan keeps its
// operations in order.
class DownloadedEncodeAhead {
 public:
  // Starts encoding `working` with step `step_index` recorded "downloaded" from `archive`. Both
  // are read on the thread: `working` stays unchanged, and both stay alive, until take() or the
  // end of this object.
  void start(const std::filesystem::path& game, const mod_profile::ModProfile& working, size_t step_index,
             const NativeArchive& archive);
  // The encoding once made; none when it failed or none was started.
  std::optional<mod_profile::EncodedProfile> take();
  // Hands back a taken encoding once written: its bytes serve a later text, and its profile is let
  // go on the thread of the next start(), not on the one that runs the pack.
  void let_go(mod_profile::EncodedProfile used);

 private:
  // Waited for when it ends, as every future of std::async is.
  std::future<std::optional<mod_profile::EncodedProfile>> encoded_;
  std::optional<mod_profile::ModProfile> used_;
};

// What installing one step of a pending plan needs besides the profile.
struct PlanStepInstall {
  const std::filesystem::path& game;
  const platform::ProcessList& processes;
  const std::filesystem::path& archive_copy;           // the private copy the transaction unpacks
  const NativeArchive& archive;                        // what inspecting that copy found
  const std::vector<ObservedNativeFile>& observed;      // the fresh plan's observed files
  std::string_view staged_files_differ;                // the sentence when an unpacked file differs
  FileDigestMemo* digests = nullptr;                   // a pack's digests of unchanged files
  StagingAhead* ahead = nullptr;                       // where a pack stages its next package
  ProfileWriteBehind* behind = nullptr;                // where a pack writes the step's "applied"
  const mod_profile::EncodedProfile* downloaded = nullptr;  // the step's "downloaded", if encoded ahead
  mod_profile::SlotReceiptMemo* receipts = nullptr;         // a pack's receipts read by earlier steps
};

// Step `step_index` of the working profile's plan: recorded "downloaded" with the archive's digest,
// then installed through one update transaction whose hook checks the staged files and the targets
// and writes the step "applying" (with its pack receipt) before any file changes, then "applied"
// (through `behind` when the install has one).
Status install_plan_step(const PlanStepInstall& install, mod_profile::ModProfile& working, size_t step_index);

}  // namespace kestrine::native_packages
