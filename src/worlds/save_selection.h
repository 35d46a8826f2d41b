// Which folder is a server's save folder: the name and path rules of save folders, and turning the
// user's text into one canonical save folder inside the server's data folder.
//
// The names follow the rules of the platform the game's saves come from, so a save folder copied
// here from a Windows server, or back, keeps every name: no device names, no trailing dot or space,
// none of : < > " / \ | ? * and no control characters.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kestrine {

inline constexpr size_t kSavePathDepthLimit = 16;
inline constexpr size_t kSaveFolderTextLimit = 32767;
inline constexpr std::string_view kUnsafeSavePathMessage =
    "A save-folder path is unsafe or exceeds the depth limit of 16.";

// 1 to 255 bytes, not "." or "..", no trailing space or dot, no control character (U+0000-U+001F,
// U+007F-U+009F), none of : < > " / \ | ? *, and no device name (CON, PRN, AUX, NUL, CONIN$,
// CONOUT$, COM1-COM9, LPT1-LPT9, COM or LPT with a superscript 1, 2 or 3) as the text before the
// first ".", ASCII case ignored. Valid UTF-8 only.
bool is_portable_file_name(std::string_view name);

// 1 to 16 "/"-separated portable segments, no "\": else "A save-folder path is unsafe or exceeds
// the depth limit of 16."
Status check_save_relative_path(std::string_view relative);

// An ordinary absolute path (a leading "/") of 1 to 32,767 bytes without control characters or
// "." and ".." segments (split at "/" and "\"): else "Select an ordinary absolute path to the
// complete native save folder." Every name of it must be portable: else "The selected save folder
// contains an unsafe path component."
Status check_save_folder_path(std::string_view path);

// ".kestrine-world-backups" or a name beginning ".kestrine-world-store-", compared as bytes:
// callers pass lower-cased text.
bool is_store_folder_name(std::string_view name);

// The path's text for messages and records: "Save and backup paths must be valid Unicode." when it
// is not UTF-8.
Result<std::string> save_path_text(const std::filesystem::path& path);

// The canonical text of the selected save folder, which must lie below `data_folder` (the server's
// resolved data folder) and outside its backup store, and may not exist yet (a restore that was
// interrupted can have moved it away); its parent must then exist. A text that reaches the folder
// through a link is refused; one that differs from the canonical text only in letter case or
// trailing separators is answered in the canonical spelling.
Result<std::string> select_save_folder(const std::filesystem::path& data_folder, std::string_view selected);

// Whether two save folder paths are equal component by component.
bool same_save_folder(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace kestrine
