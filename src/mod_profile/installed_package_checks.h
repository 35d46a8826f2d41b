// Before a catalog package is applied, the game folder must still be as the page observed it and as
// the plan recorded it: the observed files keep their digests (or stay absent), and a package
// being updated is still the installed one, in the same enabled or disabled state, without an
// assembly under both names. Both checks only read.
//
// Installed mods are disabled by renaming: the assembly takes the extension "disabled" instead of
// "dll", and/or the package folder moves into a "_disabled" folder (Mods/_disabled/Foo for
// Mods/Foo). Both are recognised in any ASCII letter case.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "base/result.h"
#include "mod_profile/profile_records.h"
#include "updates/update_planning.h"

namespace kestrine::mod_profile {

inline constexpr size_t kMaxExpectedFiles = 4096;

// A file the page observed, which must still be in the observed state.
struct ExpectedFile {
  std::string path;                   // absolute, inside the game folder
  std::optional<std::string> sha256;  // none: the file must not exist

  friend bool operator==(const ExpectedFile&, const ExpectedFile&) = default;
};

const json::RecordDesc<ExpectedFile>& json_record(const ExpectedFile&);

// Each file still has its observed digest, or is still absent. More than 4,096 entries are refused
// before any is looked at; a digest that is not 64 lowercase hexadecimal characters is the
// profile's incomplete-data message.
Status check_expected_files(const std::filesystem::path& game_folder, const std::vector<ExpectedFile>& files);

// The installed package that an "update" step replaces, checked against the step's `before`
// observation: manifest identity and version, enabled state on disk, no assembly under both its
// enabled and disabled names. Answers where it lives and how the replacement keeps its state.
Result<ModStatePreservation> inspect_installed_package(const std::filesystem::path& game_folder,
                                                       const InstallObservation& before);

// A package folder's enabled place: X/_disabled/Y (exactly three components, the middle one in any
// ASCII case) becomes X/Y; any other path is unchanged.
std::filesystem::path strip_disabled_folder(const std::filesystem::path& relative);

// "disabled" in any ASCII letter case (without the dot).
bool is_disabled_extension(std::string_view extension);

}  // namespace kestrine::mod_profile
