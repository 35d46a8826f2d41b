// The mod profile file of a game folder: kestrine-profile.lock.json, directly in the folder that
// holds SonsOfTheForest.exe (or SonsOfTheForestDS.exe). At most 4 MiB of indented JSON; its revision
// is the SHA-256 of its exact bytes. It is never written in place and never deleted: every write
// replaces it whole through a ".kestrine-profile-XXXXXX" staging file that is flushed and moved
// over it, so a reader sees the old file or the new one. A read never changes it, whatever it finds.
//
// Nothing here takes a lock: callers hold the game folder's native update lock around every
// read-change-write. Every operation takes the canonical game folder that
// resolve_profile_game_root answered.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json_record.h"
#include "base/result.h"
#include "base/temp_name.h"
#include "mod_profile/profile_messages.h"
#include "mod_profile/profile_records.h"

namespace kestrine::mod_profile {

inline constexpr uint64_t kProfileLockByteLimit = 4194304;  // 4 MiB
// While a checkpoint is "available" the file keeps 32 bytes in hand, so the checkpoint can still
// change phase and mark its receipts restored within the limit.
inline constexpr uint64_t kProfileLockAvailableCheckpointLimit = kProfileLockByteLimit - 32;
inline constexpr std::string_view kProfileStagingPrefix = ".kestrine-profile-";

inline constexpr std::string_view kNoGameFolderForProfile =
    "Select a folder containing SonsOfTheForest.exe or SonsOfTheForestDS.exe to read its mod profile.";
inline constexpr std::string_view kNoPlayerFolderForProfile =
    "Select a player folder containing SonsOfTheForest.exe for catalog package changes. Use Native packages for "
    "dedicated-server ZIP installation.";
inline constexpr std::string_view kNoRollbackRoom =
    "This plan leaves too little profile space to restore its previous package records. Its existing recovery "
    "point was preserved.";
inline constexpr std::string_view kObservedPathOutside = "An observed install path is outside the selected game folder.";

// A stored profile and its revision; both none when the folder has no profile file. The answer of
// the profile commands, written compact with both keys, `profile` first.
struct ModProfileRead {
  std::optional<ModProfile> profile;
  std::optional<std::string> revision;

  friend bool operator==(const ModProfileRead&, const ModProfileRead&) = default;
};

const json::RecordDesc<ModProfileRead>& json_record(const ModProfileRead&);

Result<std::string> serialize_mod_profile_read(const ModProfileRead& read);

enum class ServerFolders { Allowed, Refused };

// The folder (no link on it or above it), canonical, holding SonsOfTheForest.exe, or with server
// folders allowed SonsOfTheForestDS.exe instead; else the sentence that asks for such a folder.
Result<std::filesystem::path> resolve_profile_game_root(std::string_view folder, ServerFolders server_folders);

// The stored profile, its native paths moved onto the folder's native home folder (in memory), and
// validated; or none. An oversized, malformed or invalid file is refused with its sentence and left
// as it is.
Result<ModProfileRead> read_profile_lock(const std::filesystem::path& game_folder);

// The exact bytes a write would store: the profile validated, indented, within the size limit
// (4 MiB, or 4 MiB less 32 bytes while a checkpoint is "available"), and, while a checkpoint may
// still be rolled back, with room for the profile as a rollback leaves it.
Result<std::string> encode_profile_lock(const std::filesystem::path& game_folder, const ModProfile& profile);

// Hands back the bytes encode_profile_lock made, once written or dropped, for a later text to be
// made in their room. A few texts, up to 12 MiB in all, are kept.
void recycle_profile_text(std::string text) noexcept;

// A profile and the bytes encode_profile_lock made of it.
struct EncodedProfile {
  ModProfile profile;
  std::string bytes;
};

// Encodes and stores the profile through a staging file. Answers the profile unchanged and the
// revision of the bytes written; on failure the stored file is as it was. Where `encoded` holds a
// profile equal to this one, its bytes are stored without encoding them again; the game folder is
// still checked against the profile's, the one part of the encoding that reads the disk.
Result<ModProfileRead> write_profile_lock(const std::filesystem::path& game_folder, const ModProfile& profile,
                                          const EncodedProfile* encoded = nullptr);
// The same, answering nothing: for a caller that goes on with its own copy of the profile, which a
// pack's profile (a megabyte or more) need not be copied into, and has no use for the revision.
Status store_profile_lock(const std::filesystem::path& game_folder, const ModProfile& profile,
                          const EncodedProfile* encoded = nullptr);

// store_profile_lock of bytes already encoded, in two halves, for a caller with other work to do
// while they reach the disk: the first writes and flushes them to a staging file (removed with the
// result unless placed), the second puts that file in place under the profile's name.
struct StagedProfileLock {
  StagingFile staging;
  std::string name;       // the profile's name in the game folder
  bool existed = false;   // whether a profile stood under it when staged
};
Result<StagedProfileLock> stage_profile_lock(const std::filesystem::path& game_folder, std::string_view bytes);
Status place_profile_lock(const std::filesystem::path& game_folder, StagedProfileLock& staged);

// A new ".kestrine-profile-XXXXXX" file in the game folder, deleted unless kept. The failure names
// the pattern it was made from.
Result<StagingFile> create_profile_staging_file(const std::filesystem::path& game_folder);

// The empty profile of a folder: schema 1, gameRoot the folder's text (U+FFFD for bytes that are
// not UTF-8), nothing recorded, no plan, no checkpoint.
ModProfile new_mod_profile(const std::filesystem::path& game_folder);

// An absolute path the inventory observed, relative to the game folder: its folder must be reached
// without links and is resolved canonically, its last name is kept as it is (not resolved, need
// not exist), and the result must lie inside the game folder and be no reserved path.
Result<std::filesystem::path> relative_install_path(const std::filesystem::path& game_folder,
                                                    std::string_view observed_path);

// relative_install_path for the many paths one plan reads: each folder is checked for links and
// resolved on its first path only, and that resolution serves the other paths in it.
class InstallPathResolver {
 public:
  explicit InstallPathResolver(const std::filesystem::path& game_folder) : game_folder_(game_folder) {}

  Result<std::filesystem::path> relative(std::string_view observed_path);

 private:
  struct Folder {
    std::filesystem::path canonical;  // resolved canonically, reached without links
    // Its path relative to the game folder, when it lies inside it: the paths in it need no
    // comparing of their own.
    std::optional<std::filesystem::path> inside;
  };
  const std::filesystem::path& game_folder_;
  // The folder of an observed path, by its text as observed.
  std::unordered_map<std::string, Folder> folders_;
};

// A place of another installed mod that a package must not change.
struct ProtectedPath {
  std::string path;  // absolute, inside the game folder
  bool directory = false;

  friend bool operator==(const ProtectedPath&, const ProtectedPath&) = default;
};

const json::RecordDesc<ProtectedPath>& json_record(const ProtectedPath&);

struct ProtectedKey {
  std::string key;  // match_key of the path relative to the game folder
  bool directory = false;

  friend bool operator==(const ProtectedKey&, const ProtectedKey&) = default;
};

// One key per entry, in order; the first entry whose path fails relative_install_path ends it.
Result<std::vector<ProtectedKey>> protected_path_keys(const std::filesystem::path& game_folder,
                                                      const std::vector<ProtectedPath>& paths);

}  // namespace kestrine::mod_profile
