// Feeds arbitrary bytes to the reader of backup manifests and store markers. Whatever it accepts
// must be written back, in the pretty form of the store's files, to a text that reads as the same
// record. A manifest whose inventory passes the checks must have only safe, sorted, unaliased paths
// below listed folders, the SaveData file at its root, and a world revision that is the digest of
// its compact text.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "base/json_record.h"
#include "base/sha256.h"
#include "base/text.h"
#include "worlds/backup_manifest.h"
#include "worlds/backup_store.h"
#include "worlds/save_inventory.h"
#include "worlds/save_selection.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool same_manifest(const kestrine::Manifest& a, const kestrine::Manifest& b) {
  return a.schema_version == b.schema_version && a.id == b.id && a.installation_id == b.installation_id &&
         a.installation_root == b.installation_root && a.data_directory == b.data_directory &&
         a.save_directory == b.save_directory && a.created_utc == b.created_utc && a.label == b.label &&
         kestrine::inventories_equal(a.inventory, b.inventory);
}

void check_valid_inventory(const kestrine::Inventory& inventory) {
  using namespace kestrine;
  std::set<std::string> folded;
  std::set<std::string> folders(inventory.directories.begin(), inventory.directories.end());
  check(folders.size() == inventory.directories.size());
  auto check_path = [&](const std::string& path) {
    check(check_save_relative_path(path).has_value());
    check(folded.insert(lower_unicode(path)).second);
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      check(folders.contains(path.substr(0, slash)));
    }
  };
  for (const std::string& directory : inventory.directories) check_path(directory);
  uint64_t total = 0;
  for (const WorldFile& file : inventory.files) {
    check_path(file.path);
    check(file.bytes <= kSaveFileByteLimit && is_sha256_hex(file.sha256));
    total += file.bytes;
  }
  check(total <= kSaveTotalByteLimit);
  check(has_save_data_file(inventory.files));
  auto revision = inventory_revision(inventory);
  auto compact = json::to_checked_text(inventory, json::kCompact);
  check(revision.has_value() && compact.has_value() && *revision == sha256_hex(*compact));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrine;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  if (auto manifest = json::from_text<Manifest>(bytes)) {
    auto pretty = json::to_checked_text(*manifest, json::kPretty);
    check(pretty.has_value());
    auto again = json::from_text<Manifest>(*pretty);
    check(again.has_value() && same_manifest(*manifest, *again));
    if (validate_save_inventory(manifest->inventory)) check_valid_inventory(manifest->inventory);
    for (const std::string* path : {&manifest->installation_root, &manifest->data_directory, &manifest->save_directory}) {
      if (check_save_folder_path(*path)) check(path->starts_with("/") && is_valid_utf8(*path));
    }
  }
  if (auto marker = json::from_text<StoreMarker>(bytes)) {
    auto pretty = json::to_checked_text(*marker, json::kPretty);
    check(pretty.has_value());
    auto again = json::from_text<StoreMarker>(*pretty);
    check(again.has_value() && again->schema_version == marker->schema_version && again->format == marker->format);
  }
  return 0;
}
