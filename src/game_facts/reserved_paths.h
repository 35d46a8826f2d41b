// Path rules shared by everything that installs, replaces or removes files in a game folder:
// the product and maker folders, the paths that belong to this program's own state, and the files
// another mod manager (Vortex) has deployed and that we must leave alone.
//
// Relative paths are compared by match key (base/text.h: path_match_key); the Vortex rules by the
// brand match key, in which a leading product or maker folder is spelled one way.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kestrine {

inline constexpr std::string_view kProductFolderName = "Kestrine";
inline constexpr std::string_view kMakerFolderName = "Corvane";
inline constexpr std::string_view kVortexMetadataName = "vortex.deployment.json";

// The other manager's file is user-writable; reading it must not exhaust memory.
inline constexpr uint64_t kVortexMetadataByteLimit = 64ull * 1024 * 1024;

// Brand match keys of every path Vortex says it deployed.
using VortexKeySet = std::set<std::string>;

// Whether CONIN$ and CONOUT$ count as device names: the native package path rule refuses them,
// the older native mod path rule of the update transaction does not.
enum class WindowsConsoleDevices { Allowed, Refused };

// Whether a lower-cased file name stem (the name before its first '.', its trailing spaces
// removed) names a Windows device: con, prn, aux, nul, and com or lpt followed by 1-9 or by a
// superscript one, two or three.
bool is_windows_device_stem(std::string_view lowered_stem, WindowsConsoleDevices console);

// A control character (U+0000-U+001F, U+007F-U+009F) or one of < > : " | ? * in valid UTF-8.
bool has_forbidden_name_character(std::string_view valid_utf8);

// "Kestrine" or "Corvane", ignoring ASCII case only.
bool is_brand_folder_name(std::string_view name);

// True when the path lies in a brand folder's "UserData" or "Mods" folder (ASCII case ignored).
bool is_user_content_path(const std::filesystem::path& relative);

// Predicates on a path's match key.
bool is_bepinex_config_path(const std::filesystem::path& path);  // below "bepinex/config/"
bool has_settings_component(const std::filesystem::path& path);  // a component "userdata" or "config"
bool is_user_settings_path(const std::filesystem::path& path);   // that, or an "ini" or "cfg" extension

// Respells a leading brand folder of a "/"-separated path: "corvane/Mods/a" with "Kestrine" gives
// "Kestrine/Mods/a"; a bare brand folder (with or without a trailing "/") gives the spelling alone.
std::string canonicalize_brand_folder(std::string_view text, std::string_view spelling);

// The match key with a leading brand folder spelled "kestrine".
std::string brand_match_key(const std::filesystem::path& relative);

// validate_update_path, then the reserved entries of a game folder: the mod profile and its
// writer's files, pack checkpoints, the native update lock, update workspaces and Vortex's file.
Status check_reserved_update_path(const std::filesystem::path& relative);

// The brand match keys of the `relPath` members of `files` in the game folder's
// vortex.deployment.json; empty when the file does not exist. Read anew on every call.
Result<VortexKeySet> read_vortex_deployment_keys(const std::filesystem::path& game_folder);

// check_reserved_update_path, then refuses a path that Vortex deployed.
Status refuse_vortex_managed_path(const std::filesystem::path& game_folder, const std::filesystem::path& relative);
// The same against keys the caller read once for many paths.
Status refuse_vortex_managed_path(const VortexKeySet& keys, const std::filesystem::path& relative);

// refuse_vortex_managed_path for the many paths of one pass over a game folder: the deployment
// metadata is read once, on the first path and after that path's own checks, as for a single path.
// A pass may check its paths on several threads at once; only the first read takes a lock.
class VortexManagedPaths {
 public:
  explicit VortexManagedPaths(const std::filesystem::path& game_folder) : game_folder_(game_folder) {}

  Status refuse(const std::filesystem::path& relative);

 private:
  const std::filesystem::path& game_folder_;
  std::mutex mutex_;
  std::optional<VortexKeySet> keys_;
  // Set once `keys_` holds the metadata.
  std::atomic<const VortexKeySet*> read_{nullptr};
};

// check_reserved_update_path, then the Windows name rules for every segment of a native mod path.
Status validate_native_mod_path(const std::filesystem::path& relative);

}  // namespace kestrine
