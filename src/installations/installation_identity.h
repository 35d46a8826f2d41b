// Installations and their identity. An installation is a folder holding SonsOfTheForest.exe (a
// player installation) or SonsOfTheForestDS.exe (a dedicated-server installation); the page names
// one by its executable's absolute path and the installation id. The id is derived again from the
// file system on every call, never read from the saved list, so a reference stays valid exactly
// as long as the folder it names is the same folder.
//
// Paths are texts (UTF-8). Windows path rules stay as text rules: "." and ".." components are
// refused splitting at both separators. On disk '\' is an ordinary character; the executable is
// found in its folder ignoring letter case (game_facts/game_executables.h).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_record.h"
#include "base/result.h"
#include "game_facts/game_executables.h"

namespace kestrine::installations {

inline constexpr std::string_view kPlayerDefaultName = "Sons of the Forest";
inline constexpr std::string_view kServerDefaultName = "Dedicated server";

// JSON "player" or "server"; it always follows from the executable's file name.
enum class TargetKind { Player, Server };

struct Target {
  std::string id;  // 64 lower-case hexadecimal digits
  std::string name;
  std::string executable;
  TargetKind kind = TargetKind::Player;

  friend bool operator==(const Target&, const Target&) = default;
};

struct TargetInspection {
  Target target;
  bool available = false;
  std::optional<std::string> problem;  // none exactly when available
  std::optional<std::string> root;     // the resolved installation folder when available

  friend bool operator==(const TargetInspection&, const TargetInspection&) = default;
};

std::string_view kind_text(TargetKind kind);
// Any other text fails with "unknown variant `x`, expected `player` or `server`".
Status read_field(json::Source& source, TargetKind& out);
void write_field(json::Writer& writer, TargetKind kind);
const json::RecordDesc<Target>& json_record(const Target&);
const json::RecordDesc<TargetInspection>& json_record(const TargetInspection&);

struct CheckedExecutable {
  std::string parent;  // the parent folder as written
  TargetKind kind;
};

// The syntactic check: an absolute path of 1 to 32,767 bytes without control characters, no "."
// or ".." component, no trailing separator, naming one of the two executables (ASCII case
// ignored). Fails with the sentence the user sees.
Result<CheckedExecutable> check_executable_path(std::string_view executable);

struct ResolvedExecutable {
  std::string executable;  // the real path, with the file name as it is on disk
  std::string folder;      // its parent folder: the installation's root
  TargetKind kind;
};

// The executable reached without links, resolved to its real path, and checked again.
Result<ResolvedExecutable> resolve_installation_executable(std::string_view executable);

// The path as text; "The installation path is not valid Unicode." when it is not UTF-8.
Result<std::string> installation_path_text(const std::filesystem::path& path);

// The comparison key of a folder text: backslashes become slashes, every trailing slash goes,
// then full Unicode lower-casing. Never fails.
std::string installation_path_key(std::string_view path);

// The installation id of a folder text: the SHA-256 hex of its key.
std::string installation_identity(std::string_view folder);

// The inspection record of an executable path: unavailable (with the reason in `problem`) when it
// does not resolve. Fails only when the path fails check_executable_path. This is also the
// `inspect_installation_target` command.
Result<TargetInspection> inspect_installation(std::string_view executable);

// The inspection of a saved record, available only when it still resolves to the same kind and
// identity. Never fails: a failure is reported in `problem`.
TargetInspection inspect_saved_target(const Target& saved);

// The texts a caller of check_installation_identity shows. `wrong_kind` is used only with an
// expected kind; `unavailable` only for an unavailable record without a problem text.
struct IdentityMessages {
  std::string_view wrong_kind;
  std::string_view unavailable;
  std::string_view changed;
};

inline constexpr std::string_view kChangedSelectAgain =
    "The installation no longer matches its saved identity. Select it again.";

// The inspection of an available installation of the expected kind (none: any) whose id equals
// `expected_id` byte for byte; else the caller's sentence or the inspection's problem.
Result<TargetInspection> check_installation_identity(std::string_view executable, std::string_view expected_id,
                                                     std::optional<TargetKind> expected_kind,
                                                     const IdentityMessages& messages);

// The resolved installation folder behind an installation reference.
Result<std::string> resolve_saved_installation(std::string_view executable, std::string_view expected_id);

}  // namespace kestrine::installations
