// The backup store of a server data folder, `.kestrine-world-backups`: its marker `store.json`,
// the folders `backups`, `preparations` and `transactions`, and the small JSON files (recovery
// metadata) every part of the store is described by.
//
// Nothing here deletes anything. A store is published whole by one move that never replaces;
// workspaces and leftovers stay until the user moves them away, and reaching a limit of 64 refuses
// further work instead. Recovery metadata is written once and never replaced.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "base/result.h"
#include "base/sha256.h"

namespace kestrine {

inline constexpr std::string_view kStoreMarkerName = "store.json";
inline constexpr std::string_view kStoreBackupsName = "backups";
inline constexpr std::string_view kStorePreparationsName = "preparations";
inline constexpr std::string_view kStoreTransactionsName = "transactions";
inline constexpr std::string_view kStorePreparationPrefix = ".kestrine-world-store-";
inline constexpr std::string_view kStoreFormat = "kestrine-native-world-backups";
inline constexpr size_t kStoreFolderLimit = 64;
inline constexpr uint64_t kRecoveryMetadataByteLimit = 41'943'040;  // 40 MiB

inline constexpr std::string_view kInvalidRecoveryMetadataMessage =
    "Recovery metadata is invalid or unsupported. It was preserved.";

struct StoreMarker {
  uint32_t schema_version = 1;
  std::string format{kStoreFormat};
};
const json::RecordDesc<StoreMarker>& json_record(const StoreMarker&);

// 1 to 80 bytes of ASCII letters, digits and "-": the only names allowed in the store's folders,
// and the form of a backup id.
bool is_recovery_folder_name(std::string_view name);

// The store's path, or none when it does not exist and `create` is false. With `create`, a missing
// store is prepared in a ".kestrine-world-store-" folder beside it and published by one move that
// never replaces a store that appeared meanwhile; a failed preparation stays, and 64 of them refuse
// further attempts. Either way the store's marker and three folders are then checked.
Result<std::optional<std::filesystem::path>> open_backup_store(const std::filesystem::path& data_folder, bool create);

// The names in one of the store's folders, sorted by their bytes. Each must be a plain folder with
// a recovery folder name; more than `limit` of them fail.
Result<std::vector<std::string>> list_store_folder(const std::filesystem::path& folder, size_t limit);

// A new, empty folder `prefix` + 16 random letters and digits in the store folder `kind_folder`,
// while fewer than 64 are there. It stays: the caller publishes it or leaves it.
Result<std::filesystem::path> create_store_workspace(const std::filesystem::path& kind_folder,
                                                     std::string_view prefix);

// ---- Recovery metadata: store.json, manifest.json and pending.json ----

template <class T>
struct RecoveryMetadata {
  T record;
  std::string revision;  // SHA-256 of the file's exact bytes
};

// The bytes of the ordinary file folder/name, at most 40 MiB.
Result<std::string> read_recovery_metadata_bytes(const std::filesystem::path& folder, std::string_view name);

// "Recovery metadata already exists. Its contents were preserved." when folder/name exists.
Status ensure_recovery_metadata_absent(const std::filesystem::path& folder, std::string_view name);

// Writes `encoded` (Pretty JSON) to folder/name through a ".tmp" staging file and a move that never
// replaces; answers its revision.
Result<std::string> write_new_recovery_metadata(const std::filesystem::path& folder, std::string_view name,
                                                std::string_view encoded);

// The strict record of folder/name and its revision. Any fault of its JSON, its keys or their
// types is "Recovery metadata is invalid or unsupported. It was preserved."
template <json::JsonRecord T>
Result<RecoveryMetadata<T>> read_recovery_metadata(const std::filesystem::path& folder, std::string_view name) {
  KS_TRY_ASSIGN(bytes, read_recovery_metadata_bytes(folder, name));
  auto record = json::from_text<T>(bytes);
  if (!record) return fail(std::string(kInvalidRecoveryMetadataMessage));
  return RecoveryMetadata<T>{std::move(*record), sha256_hex(bytes)};
}

// Writes the record to folder/name, which must not exist yet; answers the file's revision.
template <json::JsonRecord T>
Result<std::string> write_recovery_metadata(const std::filesystem::path& folder, std::string_view name,
                                            const T& record) {
  KS_TRY(ensure_recovery_metadata_absent(folder, name));
  KS_TRY_ASSIGN(encoded, json::to_checked_text(record, json::kPretty));
  return write_new_recovery_metadata(folder, name, encoded);
}

inline Result<std::string> write_store_marker(const std::filesystem::path& folder, const StoreMarker& marker) {
  return write_recovery_metadata(folder, kStoreMarkerName, marker);
}

}  // namespace kestrine
