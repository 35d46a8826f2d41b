/*
 * Finds the one manifest in an unpacked package tree that belongs to the plan step's package and
 * answers its path and hash. check_staged_package_archive keeps a stack of folders still to be
 * listed, has read_candidate fetch the bytes of each manifest.json, and tests where a matching one
 * lies with is_supported_place. The entry limit is applied during the walk, so a huge tree is
 * refused before its end is reached.
 */
#include "mod_profile/staged_package_check.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/os_error.h"
#include "base/safe_fs.h"
#include "base/sha256.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace kestrine::mod_profile {

namespace fs = std::filesystem;

namespace {

// At most limit + 1 bytes, so an oversized manifest is never read whole. Failures are the system
// error alone.
Result<std::string> read_candidate(const fs::path& file) {
  // O_NOFOLLOW makes the open fail on a link, and O_NONBLOCK keeps it from waiting for a writer
  // when a FIFO bears the manifest's name.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return fail(os_error(errno));
  KS_TRY_ASSIGN(bytes, read_up_to(fd.get(), kStagedManifestByteLimit + 1));
  if (bytes.size() > kStagedManifestByteLimit) return fail("The package manifest is too large.");
  return bytes;
}

bool is_supported_place(const fs::path& relative) {
  const std::vector<std::string_view> parts = path_components(relative.native());
  // The file name counts too: Mods/Foo/manifest.json has 3 components and passes,
  // Mods/manifest.json has 2 and does not.
  if (parts.size() < 3 || parts.size() > 6) return false;
  const std::string first = lower_unicode(lossy_utf8(parts.front()));
  return first == "mods" || first == "libs";
}

}  // namespace

Result<StagedManifest> check_staged_package_archive(const fs::path& staging_folder, const InstallStep& step) {
  const ProfilePackage& package = step.package;
  const std::string package_key = match_key(package.id);
  std::optional<StagedManifest> accepted;
  size_t accepted_count = 0;
  uint64_t entries = 0;

  std::vector<fs::path> folders{fs::path()};
  while (!folders.empty()) {
    const fs::path folder = std::move(folders.back());
    folders.pop_back();
    KS_TRY_ASSIGN(names, list_folder_names(staging_folder / folder));
    for (const std::string& name : names) {
      if (++entries > kMaxStagedPackageEntries) {
        return fail(fmt::format("The package exceeds {} staged entries.", kMaxStagedPackageEntries));
      }
      const fs::path relative = folder / name;
      const fs::path full = staging_folder / relative;
      struct stat st;
      // lstat reports a link as a link, so a link to a folder is not pushed and cannot lead the
      // walk elsewhere or round in a loop.
      if (::lstat(full.c_str(), &st) != 0) return fail(os_error(errno));
      if (S_ISDIR(st.st_mode)) {
        folders.push_back(relative);
        continue;
      }
      if (!equals_ignoring_ascii_case(name, "manifest.json")) continue;

      KS_TRY_ASSIGN(bytes, read_candidate(full));
      auto document = json::parse(bytes);
      if (!document) return fail("The package contains an invalid manifest.");
      const json::Value* id = document->is_object() ? document->find("id") : nullptr;
      // A manifest with another id, or with no string id, is passed over, though not before it has
      // parsed.
      if (id == nullptr || !id->is_string() || match_key(*id->as_string()) != package_key) continue;
      const json::Value* version = document->find("version");
      const bool pinned = version != nullptr && version->is_string() && *version->as_string() == package.version;
      // A matching manifest at a wrong version or place refuses the archive, even when a good one
      // was accepted earlier.
      if (!pinned || !is_supported_place(relative)) {
        return fail(fmt::format(
            "The archive for {} does not contain its pinned version {} in a supported Mods/Libs inventory location.",
            package.id, package.version));
      }
      accepted = StagedManifest{relative, sha256_hex(bytes)};
      ++accepted_count;
    }
  }
  // Passing this test also guarantees that accepted holds a value for the dereference below.
  if (accepted_count != 1) {
    return fail(fmt::format("The archive must contain exactly one manifest for the pinned package {} {}.", package.id,
                            package.version));
  }
  return std::move(*accepted);
}

}  // namespace kestrine::mod_profile
