/*
 * Decides whether the client package under an installation root is complete, stopping at the first
 * problem. Both paths are resolved to their on-disk spelling, then the manifest is read, parsed
 * and checked for entry point and version, and last the assembly is checked for presence and size.
 * Each failure becomes the text of an unavailable result, and the version is handed out only when
 * every check has passed.
 */
#include "staff/client_package.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "base/json_record.h"
#include "base/os_error.h"
#include "base/safe_fs.h"
#include "base/text.h"
#include "installations/native_inventory.h"

namespace kestrine::staff {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kManifestByteLimit = 65536;
constexpr size_t kMaxVersionCharacters = 128;

struct ClientManifest {
  std::string id;
  std::string type;
  std::string version;
  std::string assembly;
  std::string entry_type;
  std::string entry_method;
};

// Unknown keys are ignored, so a manifest may carry more than the six fields checked here.
const json::RecordDesc<ClientManifest>& json_record(const ClientManifest&) {
  static const json::RecordDesc<ClientManifest> desc{
      "ClientManifest",
      {json::field("id", &ClientManifest::id), json::field("type", &ClientManifest::type),
       json::field("version", &ClientManifest::version), json::field("assembly", &ClientManifest::assembly),
       json::field("entryType", &ClientManifest::entry_type),
       json::field("entryMethod", &ClientManifest::entry_method)},
      json::UnknownKeys::Ignore};
  return desc;
}

// All five values must match exactly, letter case included, although the files themselves are
// found ignoring case. The version is left out because it varies between packages and has its own
// check.
bool is_supported_entry_point(const ClientManifest& manifest) {
  return manifest.id == "kestrine.client" && manifest.type == "CorvaneMod" &&
         manifest.assembly == "Kestrine.Client.dll" && manifest.entry_type == "Kestrine.Client.Mod" &&
         manifest.entry_method == "Initialize";
}

ClientPackageCheck unavailable(std::string problem) { return {false, std::nullopt, std::move(problem)}; }

}  // namespace

ClientPackageCheck check_client_package(std::string_view root_text) {
  const fs::path root(root_text);
  // The folder that holds `Mods` is looked up rather than fixed, and both package paths build on
  // this one result, so manifest and assembly are sought in the same package.
  const std::string package =
      fmt::format("{}/Mods/Kestrine.Client", installations::native_home_folder_name(root, "Mods"));
  // Spelled as on disk: the game's loader finds the package ignoring letter case.
  auto manifest_path = resolve_game_path(root, fs::path(package + "/corvane.mod.json"));
  if (!manifest_path) return unavailable(std::move(manifest_path.error().message));
  auto assembly_path = resolve_game_path(root, fs::path(package + "/Kestrine.Client.dll"));
  if (!assembly_path) return unavailable(std::move(assembly_path.error().message));

  auto bytes = read_optional_target(root, *manifest_path, kManifestByteLimit);
  if (!bytes) return unavailable(std::move(bytes.error().message));
  // An absent manifest is told apart from a failed read, because the remedy differs: install the
  // package, or deal with the reported error.
  if (!*bytes) {
    return unavailable(
        "Install the Kestrine Client package in this player installation before changing managed admission.");
  }
  auto manifest = json::from_text<ClientManifest>(**bytes);
  if (!manifest) {
    return unavailable(
        fmt::format("The Kestrine Client package manifest is unreadable or unsupported: {}", manifest.error().message));
  }
  if (!is_supported_entry_point(*manifest)) {
    return unavailable("The installed Kestrine Client manifest does not identify the supported client entry point.");
  }
  // The version ends up in the state record for display, so it has to be one trimmed line of at
  // most 128 characters.
  if (!is_trimmed_single_line(manifest->version, kMaxVersionCharacters))
    return unavailable("The Kestrine Client manifest has an invalid version.");

  // Holds an error for a refused path and otherwise whether the file exists, so both layers are
  // tested before the size is looked at.
  auto assembly_exists = refuse_linked_path(root, *assembly_path);
  if (!assembly_exists) return unavailable(std::move(assembly_exists.error().message));
  if (!*assembly_exists) {
    return unavailable(
        "The Kestrine Client assembly is missing. Install the complete client package before changing managed "
        "admission.");
  }
  struct stat st;
  const fs::path assembly = root / *assembly_path;
  // Can still fail although the assembly was just found, for instance when it is removed in
  // between; that becomes a problem like the others.
  if (::stat(assembly.c_str(), &st) != 0) {
    return unavailable(
        fmt::format("Could not inspect the Kestrine Client assembly: {}", os_error_text(errno)));
  }
  // An empty file passes the existence check, so the size is tested separately.
  if (st.st_size == 0) {
    return unavailable(
        "The Kestrine Client assembly is empty. Install the complete client package before changing managed "
        "admission.");
  }
  return {true, std::move(manifest->version), std::nullopt};
}

}  // namespace kestrine::staff
