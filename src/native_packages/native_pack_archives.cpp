/*
 * Inspects the selected ZIPs in parallel, then judges the results one at a time in selection
 * order, so the error reported does not depend on which inspection finished first.
 * prepare_native_pack parses the optional descriptor text, settles the pack's name and hands over
 * to inspect_pack_archives, which the pack install calls directly on its private copies. The
 * totals, the IDs and the folders seen so far are carried from one archive to the next, and the
 * first failure ends the whole check.
 */
#include "native_packages/native_pack_archives.h"

#include <map>
#include <set>

#include <fmt/format.h>

#include "base/elastic_pool.h"
#include "base/text.h"
#include "game_facts/reserved_paths.h"
#include "native_formats/native_pack.h"
#include "native_packages/native_archive.h"

namespace kestrine::native_packages {

namespace {

bool usable_count(size_t count) { return count >= 1 && count <= kNativePackMaxPackages; }

bool all_usable(const std::vector<std::string>& sources) {
  for (const std::string& source : sources) {
    if (!is_usable_pack_source(source)) return false;
  }
  return true;
}

// The descriptor's package for the entry, which must be exactly the entry.
Status check_expected_entry(const NativePackDocument& expected, const NativePackPackage& entry) {
  const NativePackPackage* described = nullptr;
  for (const NativePackPackage& package : expected.packages) {
    // IDs match without regard to ASCII case, so an entry that differs only in case is found here
    // and then fails the full comparison below, which names the spelling, instead of being called
    // undeclared.
    if (equals_ignoring_ascii_case(package.id, entry.id)) {
      described = &package;
      break;
    }
  }
  if (described == nullptr) return fail(fmt::format("Selected package {} is not declared in the native pack.", entry.id));
  if (described->version != entry.version) {
    return fail(fmt::format(
        "Package version conflict: the descriptor requires {} version {}, but the selected archive is version {}.",
        entry.id, described->version, entry.version));
  }
  if (*described != entry) {
    return fail(fmt::format(
        "Selected package {} does not match the descriptor's ID spelling, name, version, folder, required "
        "dependencies, SHA-256, or archive size.",
        entry.id));
  }
  return {};
}

// "Selected archive {}: {}" with the 1-based position.
std::string selected_archive_error(size_t position, std::string_view message) {
  return fmt::format("Selected archive {}: {}", position + 1, message);
}

}  // namespace

// The argument only selects the overload and is not read. The description is built on the first
// call and lives until exit, so the reference stays valid.
const json::RecordDesc<PreparedNativePack>& json_record(const PreparedNativePack&) {
  using R = PreparedNativePack;
  static const json::RecordDesc<R> desc{
      "PreparedNativePack",
      {json::field("document", &R::document), json::field("totalArchiveBytes", &R::total_archive_bytes),
       json::field("totalDecodedBytes", &R::total_decoded_bytes), json::field("fileCount", &R::file_count)}};
  return desc;
}

bool is_usable_pack_source(std::string_view source) {
  // Only the blank test trims: surrounding whitespace still counts toward the length. Invalid
  // UTF-8 is refused before its units are counted.
  return !trim_unicode_whitespace(source).empty() && is_valid_utf8(source) &&
         count_utf16_units(source) <= kPackSourceMaxUtf16Units;
}

Result<PackArchives> inspect_pack_archives(std::string_view name, const std::vector<std::string>& sources,
                                           const std::optional<NativePackDocument>& expected,
                                           std::string_view home_folder) {
  KS_TRY(check_native_pack_name(name));
  if (!usable_count(sources.size()) || !all_usable(sources)) {
    return fail("Select 1–128 native ZIP paths, each at most 32768 UTF-16 units.");
  }
  // Equal counts, distinct IDs and a described match for every entry together prove that no
  // package is missing: three different archives that each match one of three packages cover them
  // all.
  if (expected && sources.size() != expected->packages.size()) return fail(std::string(kArchiveCountMismatch));

  // The archives are read all at once on the pool; what they hold is then judged in their order.
  std::vector<Result<NativeArchive>> inspected(sources.size(), NativeArchive{});
  (void)run_in_index_order(ElasticPool::shared(), processor_helpers(sources.size()), sources.size(),
                           [&](size_t) -> IndexStep {
                             return [&](uint64_t n) -> Status {
                               // Each index writes its own element of a vector sized beforehand,
                               // so no lock is needed. A failed inspection is kept in its element
                               // while the step answers success; the loop below reports it in its
                               // turn.
                               inspected[n] = inspect_native_archive(sources[n], home_folder);
                               return {};
                             };
                           });

  PackArchives result;
  PreparedNativePack& totals = result.prepared;
  std::vector<NativePackPackage> entries;
  std::set<std::string> ids;
  std::map<std::string, std::string> folders;  // folder key -> the id that uses it
  for (size_t n = 0; n < sources.size(); ++n) {
    Result<NativeArchive>& archive = inspected[n];
    if (!archive) return fail(selected_archive_error(n, archive.error().message));
    // Comparing with what is left avoids overflow in a sum, and the subtraction cannot wrap
    // because the total never passes the limit.
    if (archive->size > kNativePackMaxArchiveBytes - totals.total_archive_bytes) {
      return fail("The native pack exceeds 2 GiB of archive bytes.");
    }
    if (archive->files.size() > kNativePackMaxFiles - totals.file_count) {
      return fail("The native pack exceeds 32768 decoded files.");
    }
    for (const NativeArchiveFile& file : archive->files) {
      // With 2147483000 bytes already counted, 648 are left: a file of 648 bytes fits, one of 649
      // fails.
      if (file.size > kNativePackMaxDecodedBytes - totals.total_decoded_bytes) {
        return fail("The native pack exceeds 2 GiB of decoded files.");
      }
      totals.total_decoded_bytes += file.size;
    }
    KS_TRY_ASSIGN(entry, native_pack_package_from_archive(*archive));
    if (!ids.insert(lower_ascii(entry.id)).second) {
      return fail(fmt::format("Native pack ID conflict: package {} is selected more than once.", entry.id));
    }
    // When the folder is already taken, emplace keeps the earlier pair, so the message can name
    // the package that used it first.
    const auto [folder, added] = folders.emplace(lower_ascii(entry.folder), entry.id);
    if (!added) {
      return fail(fmt::format("Native pack folder conflict: {} and {} both use {}.", folder->second, entry.id,
                              entry.folder));
    }
    if (expected) KS_TRY(check_expected_entry(*expected, entry));
    totals.total_archive_bytes += archive->size;
    totals.file_count += archive->files.size();
    entries.push_back(std::move(entry));
    // Moved last, because the lines above still read the archive. Archive n stays the one of
    // source n, which the install relies on to pair it with its snapshot.
    result.archives.push_back(std::move(*archive));
  }

  // Runs even with an expected descriptor, whose own order may differ from the selection's; match
  // packages to archives by ID, not by position.
  KS_TRY_ASSIGN(validated, validate_native_pack_document(NativePackDocument{
                               std::string(kNativePackFormat), kNativePackSchemaVersion, std::string(name),
                               std::move(entries)}));
  totals.document = expected ? *expected : std::move(validated);
  return result;
}

Result<PreparedNativePack> prepare_native_pack(std::string_view name, const std::vector<std::string>& sources,
                                               const std::optional<std::string>& expected) {
  std::optional<NativePackDocument> descriptor;
  if (expected) {
    KS_TRY_ASSIGN(read, read_native_pack_document(*expected));
    descriptor = std::move(read);
  }
  const std::string pack_name = descriptor ? descriptor->name : std::string(trim_unicode_whitespace(name));
  // Checked before the sources, so a bad name is reported first.
  KS_TRY(check_native_pack_name(pack_name));
  if (!usable_count(sources.size())) return fail("Select 1–128 native ZIP archives for the pack.");
  if (!all_usable(sources)) {
    return fail("Each native archive source must be nonblank and at most 32768 UTF-16 units.");
  }
  // No game folder is involved here, so the fixed folder name stands where the install passes the
  // game's current home folder.
  KS_TRY_ASSIGN(checked, inspect_pack_archives(pack_name, sources, descriptor, kProductFolderName));
  return std::move(checked.prepared);
}

}  // namespace kestrine::native_packages
