#include "mod_profile/profile_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "base/durable_write.h"
#include "base/elastic_pool.h"
#include "base/fault_injection.h"
#include "base/os_error.h"
#include "base/safe_fs.h"
#include "base/sha256.h"
#include "base/temp_name.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "game_facts/game_executables.h"
#include "game_facts/reserved_paths.h"
#include "mod_profile/native_profile_records.h"
#include "mod_profile/profile_validation.h"

namespace kestrine::mod_profile {

namespace fs = std::filesystem;

namespace {

// The name a file has directly in the game folder, found ignoring letter case as the game finds it
// and reached without links; none when it is missing. Every lookup of the profile code inside a
// game folder goes through here.
Result<std::optional<std::string>> game_file(const fs::path& game_folder, std::string_view name) {
  KS_TRY_ASSIGN(found, find_game_file(game_folder, fs::path(name)));
  if (!found) return std::optional<std::string>();
  return std::optional<std::string>(found->native());
}

// Profile texts whose bytes were written. The system hands a new megabyte out page by page, each
// page taken on first touch; a block kept here is already the process's.
class SpareProfileTexts {
 public:
  // The roomiest: the texts grow as a pack goes on.
  std::string take() {
    const std::lock_guard lock(mutex_);
    const auto roomiest = std::max_element(spare_.begin(), spare_.end(), [](const auto& a, const auto& b) {
      return a.capacity() < b.capacity();
    });
    if (roomiest == spare_.end()) return {};
    std::string text = std::move(*roomiest);
    spare_.erase(roomiest);
    return text;
  }

  // Called where a text ends, destructors included: it never throws.
  void give(std::string text) noexcept {
    // A short one is not worth keeping, and a few are enough for the texts of a step; what the
    // store holds stays within a bound, being memory the process keeps.
    if (text.capacity() < kLeastKeptBytes) return;
    const std::lock_guard lock(mutex_);
    size_t kept = text.capacity();
    for (const std::string& spare : spare_) kept += spare.capacity();
    if (spare_.size() >= kKeptTexts || kept > kMostKeptBytes) return;
    try {
      spare_.push_back(std::move(text));
    } catch (...) {
      // No room to keep it: it goes back to the system.
    }
  }

 private:
  static constexpr size_t kKeptTexts = 4;
  static constexpr size_t kLeastKeptBytes = 64 * 1024;
  static constexpr size_t kMostKeptBytes = 12 * 1024 * 1024;
  std::mutex mutex_;
  std::vector<std::string> spare_;
};

SpareProfileTexts& spare_profile_texts() {
  static SpareProfileTexts spare;
  return spare;
}

// Hands its text back when it ends, on every way out.
struct RecycledProfileText {
  std::string text;
  ~RecycledProfileText() { recycle_profile_text(std::move(text)); }
};

// Counts what a writer sends it and keeps nothing.
class ByteCounter final : public json::Sink {
 public:
  Status write(std::string_view bytes) override {
    count_ += bytes.size();
    return {};
  }
  uint64_t count() const { return count_; }

 private:
  uint64_t count_ = 0;
};

// The length of the record's indented text, without building it.
template <class T>
Result<uint64_t> indented_length(const T& record) {
  ByteCounter counter;
  json::Writer writer(json::kPretty, counter);
  json::write_field(writer, record);
  writer.finish();
  KS_TRY(writer.status());
  return counter.count();
}

// The length of the indented text of `packages` as a list `depth` levels deep.
Result<uint64_t> list_length_at(const std::vector<ProfilePackage>& packages, size_t depth) {
  json::Writer writer = json::Writer::nested(json::kPretty, depth);
  json::write_field(writer, packages);
  KS_TRY(writer.status());
  return writer.finish().size();
}

// A checkpoint's earlier package records stand twice in the profile after a rollback: as its
// packages, one level deep, and in the checkpoint, two levels deep. They are most of that text,
// and every write of a pack holds the same ones: their length is measured once for each set.
class EarlierRecordLengths {
 public:
  Result<uint64_t> of(const std::vector<ProfilePackage>& packages) {
    {
      const std::lock_guard lock(mutex_);
      if (measured_ && packages == packages_) return length_;
    }
    KS_TRY_ASSIGN(first, list_length_at(packages, 1));
    KS_TRY_ASSIGN(second, list_length_at(packages, 2));
    const std::lock_guard lock(mutex_);
    packages_ = packages;
    length_ = first + second;
    measured_ = true;
    return length_;
  }

 private:
  std::mutex mutex_;
  bool measured_ = false;
  std::vector<ProfilePackage> packages_;
  uint64_t length_ = 0;
};

EarlierRecordLengths& earlier_record_lengths() {
  static EarlierRecordLengths lengths;
  return lengths;
}

// The length of the profile's indented text as it stands when its checkpoint is released after a
// complete rollback: the earlier records and roots in place of the current ones, no plan, and the
// checkpoint discarding with every receipt restored.
Result<uint64_t> length_after_rollback(const ModProfile& profile) {
  // Every field named, so that the build warns about one added later and left out here. Both
  // places of the earlier package records hold an empty list, whose text "[]" theirs replaces.
  const PackCheckpoint& before = *profile.rollback;
  ModProfile settled{profile.schema_version,
                     profile.game_root,
                     before.before_requested_roots,
                     {},
                     profile.archives,
                     std::nullopt,
                     PackCheckpoint{before.plan_id, before.root_name, before.workspace, std::string(kPhaseDiscarding),
                                    {}, before.before_requested_roots, before.receipts}};
  for (PackReceipt& receipt : settled.rollback->receipts) receipt.restored = true;
  KS_TRY_ASSIGN(rest, indented_length(settled));
  KS_TRY_ASSIGN(earlier, earlier_record_lengths().of(before.before_packages));
  constexpr uint64_t kEmptyLists = 2 * std::string_view("[]").size();
  return rest - kEmptyLists + earlier;
}

// The open lock file, refused when it is anything but an ordinary file of one link. Fails with the
// system error alone where the system refuses.
Result<UniqueFd> open_lock_file(const fs::path& game_folder, const std::string& name, const fs::path& shown) {
  KS_TRY_ASSIGN(folder, open_folder_no_follow(game_folder));
  UniqueFd file(::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) {
    if (errno == ELOOP) return fail(fmt::format("Refusing to update through a linked path: {}", display_path(shown)));
    return fail(os_error(errno));
  }
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return fail(os_error(errno));
  if (!S_ISREG(st.st_mode)) return fail(fmt::format("Expected an ordinary file at {}", display_path(shown)));
  // A second name for the same file is a link as well: the profile would describe another path.
  if (st.st_nlink > 1) return fail(fmt::format("Refusing to update through a linked path: {}", display_path(shown)));
  return file;
}

// Size from the open file first, then at most limit + 1 bytes.
Result<std::string> read_lock_bytes(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(os_error(errno));
  if (static_cast<uint64_t>(st.st_size) > kProfileLockByteLimit) return incomplete_profile_failure();
  KS_TRY_ASSIGN(bytes, read_up_to(fd, kProfileLockByteLimit + 1));
  // The file grew after its size was taken.
  if (bytes.size() > kProfileLockByteLimit) return incomplete_profile_failure();
  return bytes;
}

bool has_supported_schema(const json::Value& value) {
  const json::Value* schema = value.find("schemaVersion");
  if (schema == nullptr) return false;
  const uint64_t* number = schema->as_unsigned();
  return number != nullptr && (*number == 1 || *number == 2);
}

// The path text without trailing separators and "." components: what names its last entry.
std::string_view without_trailing_current(std::string_view text) {
  for (;;) {
    if (text.size() > 1 && text.back() == '/') {
      text.remove_suffix(1);
    } else if (text.size() > 2 && text.ends_with("/.")) {
      text.remove_suffix(2);
    } else {
      return text;
    }
  }
}

}  // namespace

const json::RecordDesc<ModProfileRead>& json_record(const ModProfileRead&) {
  using R = ModProfileRead;
  static const json::RecordDesc<R> desc{"ModProfileRead",
                                        {json::field("profile", &R::profile), json::field("revision", &R::revision)}};
  return desc;
}

Result<std::string> serialize_mod_profile_read(const ModProfileRead& read) {
  return json::to_checked_text(read, json::kCompact);
}

Result<fs::path> resolve_profile_game_root(std::string_view folder, ServerFolders server_folders) {
  const fs::path selected(folder);
  KS_TRY(refuse_linked_folder(selected));
  KS_TRY_ASSIGN(canonical, canonical_path(selected));
  KS_TRY_ASSIGN(player, game_file(canonical, kGameExecutableName));
  if (server_folders == ServerFolders::Refused) {
    if (!player) return fail(std::string(kNoPlayerFolderForProfile));
    return canonical;
  }
  KS_TRY_ASSIGN(server, game_file(canonical, kServerExecutableName));
  if (!player && !server) return fail(std::string(kNoGameFolderForProfile));
  return canonical;
}

Result<ModProfileRead> read_profile_lock(const fs::path& game_folder) {
  KS_TRY_ASSIGN(name, game_file(game_folder, kProfileLockFileName));
  if (!name) return ModProfileRead{};
  const fs::path shown = game_folder / *name;
  KS_TRY_ASSIGN(file, open_lock_file(game_folder, *name, shown));
  KS_TRY_ASSIGN(bytes, read_lock_bytes(file.get()));
  file.reset();

  auto value = json::parse(bytes);
  if (!value) return incomplete_profile_failure();
  if (!value->is_object() || !has_supported_schema(*value)) return fail(std::string(kUnsupportedProfileSchema));
  auto profile = deserialize_mod_profile(*value);
  if (!profile) return incomplete_profile_failure();
  rebase_profile_native_paths(game_folder, *profile);
  KS_TRY(validate_mod_profile(game_folder, *profile));
  return ModProfileRead{std::move(*profile), sha256_hex(bytes)};
}

Result<std::string> encode_profile_lock(const fs::path& game_folder, const ModProfile& profile) {
  // The checks read the profile while its text is made on this thread, which remembers the texts
  // of its records. The answer is the one of doing it all in turn: a failed check first, then the
  // text's own failure, then the limits.
  Result<std::string> made = fail(incomplete_profile());
  const auto make = [&] {
    const RememberRecordTexts remember;
    // A pack writes its profile several times per package, each text about as long as the one
    // before: made in one block of about that size rather than grown into it step by step, and
    // where one is spare, in the block of a text already written.
    static std::atomic<size_t> last_length{0};
    made = serialize_profile_record(profile, json::Layout::Pretty, last_length.load(std::memory_order_relaxed) / 8 * 9,
                                    spare_profile_texts().take());
    if (made) last_length.store(made->size(), std::memory_order_relaxed);
  };
  Status rollback_room;
  const IndexStep check = [&](uint64_t index) -> Status {
    if (index < kProfileValidationParts) return validate_mod_profile_part(game_folder, profile, index);
    // Answered after the text's limits.
    if (profile.rollback && profile.rollback->phase != kPhaseDiscarding) {
      auto length = length_after_rollback(profile);
      if (!length) {
        rollback_room = fail(std::move(length.error()));
      } else if (*length > kProfileLockByteLimit) {
        rollback_room = fail(std::string(kNoRollbackRoom));
      }
    }
    return {};
  };
  constexpr uint64_t kChecks = kProfileValidationParts + 1;
  const size_t helpers = fault_plan_keeps_order() ? 0 : processor_helpers(kChecks + 1);
  KS_TRY(run_in_index_order(ElasticPool::shared(), helpers, kChecks, [&](size_t worker) {
    if (worker == 0) make();
    return check;
  }));
  KS_TRY_ASSIGN(bytes, std::move(made));
  const bool available = profile.rollback && profile.rollback->phase == kPhaseAvailable;
  if (bytes.size() > (available ? kProfileLockAvailableCheckpointLimit : kProfileLockByteLimit)) {
    recycle_profile_text(std::move(bytes));
    return incomplete_profile_failure();
  }
  KS_TRY(rollback_room);
  return bytes;
}

void recycle_profile_text(std::string text) noexcept { spare_profile_texts().give(std::move(text)); }

namespace {

// Stores the profile; where `revision` is given, it becomes the digest of the bytes written. Only
// the answer of a write needs it: a pack writes its profile three times per package, a megabyte or
// more each time, and the texts in between are never named by their revision.
Status store_profile_text(const fs::path& game_folder, const ModProfile& profile, const EncodedProfile* encoded,
                          std::string* revision) {
  // The bytes written: the earlier encoding's own, without a copy, or those made here.
  RecycledProfileText made;
  std::string_view bytes;
  if (encoded != nullptr && encoded->profile == profile) {
    KS_TRY(check_profile_game_root(game_folder, profile));
    bytes = encoded->bytes;
  } else {
    KS_TRY_ASSIGN(fresh, encode_profile_lock(game_folder, profile));
    made.text = std::move(fresh);
    bytes = made.text;
  }
  KS_TRY_ASSIGN(staged, stage_profile_lock(game_folder, bytes));
  if (revision != nullptr) *revision = sha256_hex(bytes);
  return place_profile_lock(game_folder, staged);
}

}  // namespace

Result<ModProfileRead> write_profile_lock(const fs::path& game_folder, const ModProfile& profile,
                                          const EncodedProfile* encoded) {
  std::string revision;
  KS_TRY(store_profile_text(game_folder, profile, encoded, &revision));
  return ModProfileRead{profile, std::move(revision)};
}

Status store_profile_lock(const fs::path& game_folder, const ModProfile& profile, const EncodedProfile* encoded) {
  return store_profile_text(game_folder, profile, encoded, nullptr);
}

Result<StagedProfileLock> stage_profile_lock(const fs::path& game_folder, std::string_view bytes) {
  // An existing file is replaced under the name it has on disk.
  KS_TRY_ASSIGN(existing, game_file(game_folder, kProfileLockFileName));
  KS_TRY_ASSIGN(staging, create_profile_staging_file(game_folder));
  // Staging files are made private; the profile is an ordinary file of the game folder. Set before
  // the flush, so the mode is as durable as the bytes.
  KS_TRY(fault_point("set permissions"));
  if (::fchmod(staging.fd(), 0644) != 0) return fail(os_error(errno));
  KS_TRY(write_and_flush(staging, bytes));
  staging.close();
  return StagedProfileLock{std::move(staging), existing.value_or(std::string(kProfileLockFileName)),
                           existing.has_value()};
}

Status place_profile_lock(const fs::path& game_folder, StagedProfileLock& staged) {
  return move_staging_file(staged.staging, staged.staging.folder_fd(), fs::path(staged.name),
                           game_folder / staged.name, staged.existed);
}

Result<StagingFile> create_profile_staging_file(const fs::path& game_folder) {
  auto staging = StagingFile::create(game_folder, kProfileStagingPrefix);
  if (!staging) {
    return fail(fmt::format("{} at path {}", staging.error().message,
                            display_path(game_folder / fmt::format("{}XXXXXX", kProfileStagingPrefix))),
                staging.error().kind);
  }
  return staging;
}

ModProfile new_mod_profile(const fs::path& game_folder) {
  ModProfile profile;
  profile.schema_version = 1;
  profile.game_root = display_path(game_folder);
  return profile;
}

Result<fs::path> relative_install_path(const fs::path& game_folder, std::string_view observed_path) {
  return InstallPathResolver(game_folder).relative(observed_path);
}

namespace {

// The components of `path` after those of `game_folder`, which must lead it; none otherwise.
std::optional<fs::path> path_inside(const fs::path& game_folder, const fs::path& path) {
  auto inside = path.begin();
  for (const fs::path& part : game_folder) {
    if (inside == path.end() || *inside != part) return std::nullopt;
    ++inside;
  }
  fs::path relative;
  for (; inside != path.end(); ++inside) relative /= *inside;
  return relative;
}

}  // namespace

Result<fs::path> InstallPathResolver::relative(std::string_view observed_path) {
  const fs::path observed(without_trailing_current(observed_path));
  const fs::path parent = observed.parent_path();
  if (parent.empty()) return incomplete_profile_failure();
  auto folder = folders_.find(parent.native());
  if (folder == folders_.end()) {
    KS_TRY_ASSIGN(canonical_parent, canonical_unlinked_folder(parent));
    std::optional<fs::path> inside = path_inside(game_folder_, canonical_parent);
    folder = folders_.emplace(parent.native(), Folder{std::move(canonical_parent), std::move(inside)}).first;
  }
  const fs::path name = observed.filename();
  if (name.empty() || name == "." || name == "..") return incomplete_profile_failure();

  std::optional<fs::path> relative;
  if (folder->second.inside) {
    relative = *folder->second.inside / name;
  } else {
    // The game folder may still end in this name.
    relative = path_inside(game_folder_, folder->second.canonical / name);
  }
  if (!relative) return fail(std::string(kObservedPathOutside));
  KS_TRY(check_reserved_update_path(*relative));
  return std::move(*relative);
}

const json::RecordDesc<ProtectedPath>& json_record(const ProtectedPath&) {
  static const json::RecordDesc<ProtectedPath> desc{
      "ProtectedPath",
      {json::field("path", &ProtectedPath::path), json::field("directory", &ProtectedPath::directory)}};
  return desc;
}

Result<std::vector<ProtectedKey>> protected_path_keys(const fs::path& game_folder,
                                                      const std::vector<ProtectedPath>& paths) {
  std::vector<ProtectedKey> keys;
  keys.reserve(paths.size());
  for (const ProtectedPath& entry : paths) {
    KS_TRY_ASSIGN(relative, relative_install_path(game_folder, entry.path));
    keys.push_back({path_match_key(relative), entry.directory});
  }
  return keys;
}

}  // namespace kestrine::mod_profile
