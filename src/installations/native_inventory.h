// The native mod inventory of a player or dedicated-server installation: which native packages
// lie in the home folder's "Mods" folder and what the native loader will make of each, plus the
// packages still waiting in the other brand folder for the loader to move them.
//
// The scan only reads: it takes no lock, refuses a game folder reached through a link, follows
// no link inside the mods folder, and fails only before discovery begins. From then on problems
// become package details or notices.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "base/result.h"
#include "installations/native_package_inspection.h"

namespace kestrine::installations {

struct NativeInventory {
  std::string root;         // display text of the resolved game folder
  std::string mods_folder;  // "Kestrine/Mods" or "Corvane/Mods"
  std::vector<NativeInventoryPackage> packages;  // in byte order of manifestPath
  std::vector<std::string> notices;
  std::vector<std::string> legacy_notices;

  friend bool operator==(const NativeInventory&, const NativeInventory&) = default;
};

const json::RecordDesc<NativeInventory>& json_record(const NativeInventory&);

inline constexpr std::string_view kNativeModsSubPath = "Mods";

// The notice of an installation that has no native mods folder yet: nothing is installed there.
inline constexpr std::string_view kNoModsFolder = "The Kestrine/Mods folder does not exist.";

// The brand folder of a game folder that holds `sub_path` ("Mods" for native mods): "Kestrine"
// when Kestrine/<sub_path> is a folder, else "Corvane" when Corvane/<sub_path> is one, else
// "Kestrine". Links to folders count; a path that cannot be examined counts as no folder.
std::string_view native_home_folder_name(const std::filesystem::path& game_folder, std::string_view sub_path);

// The inventory of the game folder, or the sentence that says why it could not be read. With
// `memo`, packages unchanged since an earlier scan of the same folder are not read again.
Result<NativeInventory> scan_native_inventory(const std::filesystem::path& game_folder,
                                              InventoryMemo* memo = nullptr);

// The `read_native_mod_inventory` command: the scan, with a scan that ends abnormally reported as
// "Native package inspection could not finish: {}".
Result<NativeInventory> read_native_mod_inventory(std::string_view game_root);

}  // namespace kestrine::installations
