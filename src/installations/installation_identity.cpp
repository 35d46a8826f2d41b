/*
 * Checks the path of a game or server executable, resolves it on disk without following links and
 * derives the installation id from the resolved folder. check_executable_path looks at the text
 * alone; resolve_installation_executable runs it both before and after the file system is
 * consulted. The inspect functions turn a failure to resolve into an unavailable record, and the
 * functions after them compare that record with what a caller expects. Saved and fresh ids agree
 * only while installation_path_key keeps giving the same key for the same folder.
 */
#include "installations/installation_identity.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "base/os_error.h"
#include "base/safe_fs.h"
#include "base/sha256.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace kestrine::installations {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotOrdinaryPath =
    "Select an ordinary absolute path to the game or dedicated-server executable.";
constexpr size_t kMaxPathBytes = 32767;

std::string_view default_name(TargetKind kind) {
  return kind == TargetKind::Player ? kPlayerDefaultName : kServerDefaultName;
}

Error missing_error(std::string_view executable) {
  return Error(fmt::format("The installation executable is missing: {}", executable));
}

// The executable's name as it is spelled on disk in `folder`, reached without links.
Result<std::string> find_executable(const fs::path& folder, const std::string& name, std::string_view executable) {
  KS_TRY_ASSIGN(found, find_game_executable(folder, name));
  // A search that finds no match is not an error of the search itself; it becomes the missing-file
  // message with the full path the caller gave.
  if (!found) return fail(missing_error(executable));
  return std::move(*found);
}

// The text before the last '/', without trailing separators; "/" for a file in the root.
std::string parent_text(std::string_view path) {
  // Needs a '/' in the path, which check_executable_path has made sure of.
  // "/games/sons//SonsOfTheForest.exe" gives "/games/sons", and "/SonsOfTheForest.exe" leaves
  // nothing, hence "/".
  std::string_view parent = path.substr(0, path.rfind('/'));
  while (!parent.empty() && parent.back() == '/') parent.remove_suffix(1);
  return parent.empty() ? std::string("/") : std::string(parent);
}

}  // namespace

std::string_view kind_text(TargetKind kind) { return kind == TargetKind::Player ? "player" : "server"; }

Status read_field(json::Source& source, TargetKind& out) {
  // The kind is looked at before the value is taken, so a number or an object is reported as a
  // wrong type and not as an unknown variant. `out` is left alone on failure.
  KS_TRY_ASSIGN(kind, source.peek());
  if (kind != json::Kind::String) return fail(source.invalid_type("enum TargetKind"));
  KS_TRY_ASSIGN(scalar, source.take_scalar());
  if (scalar.text == "player") {
    out = TargetKind::Player;
  } else if (scalar.text == "server") {
    out = TargetKind::Server;
  } else {
    return fail(source.error(fmt::format("unknown variant `{}`, expected `player` or `server`", scalar.text)));
  }
  return {};
}

// Must write the same two words that read_field accepts, or a saved record could not be read back.
void write_field(json::Writer& writer, TargetKind kind) { writer.string(kind_text(kind)); }

const json::RecordDesc<Target>& json_record(const Target&) {
  static const json::RecordDesc<Target> desc{
      "Target",
      {json::field("id", &Target::id), json::field("name", &Target::name),
       json::field("executable", &Target::executable), json::field("kind", &Target::kind)}};
  return desc;
}

const json::RecordDesc<TargetInspection>& json_record(const TargetInspection&) {
  static const json::RecordDesc<TargetInspection> desc{
      "TargetInspection",
      {json::field("target", &TargetInspection::target), json::field("available", &TargetInspection::available),
       json::field("problem", &TargetInspection::problem), json::field("root", &TargetInspection::root)}};
  return desc;
}

Result<CheckedExecutable> check_executable_path(std::string_view executable) {
  // The later calls of front() and back() rely on the text not being empty, and the loop below on
  // its being valid UTF-8.
  if (executable.empty() || executable.size() > kMaxPathBytes || !is_valid_utf8(executable)) {
    return fail(std::string(kNotOrdinaryPath));
  }
  // next_scalar moves `i` past the character it reads, so the loop has no step of its own.
  for (size_t i = 0; i < executable.size();) {
    if (is_control_character(next_scalar(executable, i))) return fail(std::string(kNotOrdinaryPath));
  }
  // Absolute means from the root here; a drive letter or a share has no meaning.
  if (executable.front() != '/') return fail(std::string(kNotOrdinaryPath));
  size_t start = 0;
  // Only a whole component counts, so "..data" passes, while "/games/a\..\b" is refused although
  // '\' does not separate folders on disk. After the last component `start` is size + 1, which
  // ends the loop.
  while (start <= executable.size()) {
    size_t end = executable.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = executable.size();
    std::string_view component = executable.substr(start, end - start);
    if (component == "." || component == "..") return fail(std::string(kNotOrdinaryPath));
    start = end + 1;
  }
  // The loop above lets empty components through, so a separator at the end needs its own test.
  if (executable.back() == '/' || executable.back() == '\\') return fail(std::string(kNotOrdinaryPath));

  // '\' is an ordinary character in a name here.
  std::string_view file_name = executable.substr(executable.rfind('/') + 1);
  if (file_name.empty()) return fail("The installation executable has no filename.");
  TargetKind kind;
  // The whole name after the last '/' is compared: "/games\SonsOfTheForest.exe" has the name
  // "games\SonsOfTheForest.exe" and is refused.
  if (equals_ignoring_ascii_case(file_name, kGameExecutableName)) {
    kind = TargetKind::Player;
  } else if (equals_ignoring_ascii_case(file_name, kServerExecutableName)) {
    kind = TargetKind::Server;
  } else {
    return fail("Select SonsOfTheForest.exe or SonsOfTheForestDS.exe.");
  }
  return CheckedExecutable{parent_text(executable), kind};
}

Result<std::string> installation_path_text(const fs::path& path) {
  if (!is_valid_utf8(path.native())) return fail("The installation path is not valid Unicode.");
  return path.native();
}

Result<ResolvedExecutable> resolve_installation_executable(std::string_view executable) {
  KS_TRY_ASSIGN(checked, check_executable_path(executable));
  const fs::path folder(checked.parent);
  const std::string name(executable.substr(executable.rfind('/') + 1));
  // The folder is checked for links before it is searched, so the name is never looked up through
  // a linked folder.
  KS_TRY(refuse_linked_folder(folder));
  KS_TRY_ASSIGN(on_disk, find_executable(folder, name, executable));

  // The final path: no link was met on the way, so this spells the same file canonically.
  const fs::path found = folder / on_disk;
  // With a null buffer realpath allocates the result, which is freed below once `resolved` holds a
  // copy.
  char* real = ::realpath(found.c_str(), nullptr);
  if (real == nullptr) {
    return fail(fmt::format("Could not resolve {}: {}", executable, os_error_text(errno)));
  }
  const fs::path resolved(real);
  std::free(real);

  // The path may have changed since the checks above; check the resolved one the same way.
  const fs::path resolved_folder = resolved.parent_path();
  KS_TRY_ASSIGN(exists, refuse_linked_path(resolved_folder, resolved.filename()));
  if (!exists) return fail(missing_error(executable));

  KS_TRY_ASSIGN(text, installation_path_text(resolved));
  // The kind is derived again from the real file name; a different one means the path no longer
  // leads to the executable that was asked for.
  KS_TRY_ASSIGN(resolved_checked, check_executable_path(text));
  if (resolved_checked.kind != checked.kind) return fail("The resolved executable does not match the installation kind.");
  KS_TRY_ASSIGN(folder_text, installation_path_text(resolved_folder));
  return ResolvedExecutable{std::move(text), std::move(folder_text), checked.kind};
}

// Backslashes are turned first so that a trailing one is trimmed too: "/Games/Sons\" becomes
// "/Games/Sons/", then "/games/sons". The root folder gives an empty key. Changing a step changes
// the ids derived from affected folders, and saved records would stop matching.
std::string installation_path_key(std::string_view path) {
  std::string key(path);
  std::replace(key.begin(), key.end(), '\\', '/');
  while (!key.empty() && key.back() == '/') key.pop_back();
  return lower_unicode(key);
}

std::string installation_identity(std::string_view folder) { return sha256_hex(installation_path_key(folder)); }

Result<TargetInspection> inspect_installation(std::string_view executable) {
  KS_TRY_ASSIGN(checked, check_executable_path(executable));
  const std::string name(default_name(checked.kind));
  auto resolved = resolve_installation_executable(executable);
  if (!resolved) {
    // There is no resolved folder here, so the id comes from the parent as written. It equals the
    // id of the resolved folder only when both texts give the same key.
    return TargetInspection{Target{installation_identity(checked.parent), name, std::string(executable), checked.kind},
                            false, std::move(resolved.error().message), std::nullopt};
  }
  return TargetInspection{Target{installation_identity(resolved->folder), name, resolved->executable, resolved->kind},
                          true, std::nullopt, resolved->folder};
}

TargetInspection inspect_saved_target(const Target& saved) {
  auto resolved = resolve_installation_executable(saved.executable);
  if (!resolved) return TargetInspection{saved, false, std::move(resolved.error().message), std::nullopt};
  // The id covers the folder alone, and one folder can hold both executables, so the kind has to
  // be compared as well.
  if (resolved->kind != saved.kind || installation_identity(resolved->folder) != saved.id) {
    return TargetInspection{
        saved, false,
        "The installation no longer matches its saved identity. Remove it and add its current executable again.",
        std::nullopt};
  }
  // The saved record goes back unchanged, with its own name and executable text; only the root is
  // fresh.
  return TargetInspection{saved, true, std::nullopt, resolved->folder};
}

Result<TargetInspection> check_installation_identity(std::string_view executable, std::string_view expected_id,
                                                     std::optional<TargetKind> expected_kind,
                                                     const IdentityMessages& messages) {
  KS_TRY_ASSIGN(inspection, inspect_installation(executable));
  // The order decides which message is shown. The kind is known even for a path that does not
  // resolve, so it comes first; the id is compared last, because that of an unavailable record
  // comes from the path as written.
  if (expected_kind && inspection.target.kind != *expected_kind) return fail(std::string(messages.wrong_kind));
  if (!inspection.available) return fail(inspection.problem.value_or(std::string(messages.unavailable)));
  if (inspection.target.id != expected_id) return fail(std::string(messages.changed));
  return inspection;
}

Result<std::string> resolve_saved_installation(std::string_view executable, std::string_view expected_id) {
  // No kind is expected, so the sentence for a wrong kind is never used and stays empty.
  KS_TRY_ASSIGN(inspection, check_installation_identity(executable, expected_id, std::nullopt,
                                                        {"", "The installation is unavailable.", kChangedSelectAgain}));
  if (!inspection.root) return fail("The installation has no resolved folder.");
  return *inspection.root;
}

}  // namespace kestrine::installations
