#include "app/archive_install.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/downloads.h"
#include "base/nul_byte.h"
#include "base/os_error.h"
#include "base/safe_fs.h"
#include "base/sha256.h"
#include "base/unique_fd.h"
#include "game_facts/game_executables.h"
#include "updates/update_lock.h"
#include "updates/update_recovery.h"
#include "updates/update_transaction.h"

namespace kestrine::app {

namespace fs = std::filesystem;

namespace {

bool is_ordinary_file(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

Status unzip_handler(std::string_view source, std::string_view destination, const platform::ProcessList& processes,
                     SharedServerProcessRecord& server_record) {
  auto archive = canonical_path(fs::path(source));
  if (!archive) return fail(std::string(kArchiveUnavailable));

  KS_TRY_ASSIGN(cache, download_cache_folder());
  auto canonical_cache = canonical_path(cache);
  if (!canonical_cache) return fail(std::move(canonical_cache).error());

  if (archive->parent_path() != *canonical_cache || !is_ordinary_file(*archive)) {
    return fail(std::string(kNotDownloadedArchive));
  }
  // The page may keep files of its own in the cache: only what a download recorded is installed,
  // and only while its content is what was downloaded.
  KS_TRY_ASSIGN(recorded, recorded_download_digest(archive->filename()));
  if (!recorded) return fail(std::string(kNotDownloadedArchive));
  // Hashed and unpacked from this one descriptor: a file renamed over the name after the check
  // reaches neither. O_NOFOLLOW: a link put there since the check is refused, not followed.
  UniqueFd file(::open(archive->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
  if (!file) {
    if (errno == ENOENT) return fail(std::string(kArchiveUnavailable));
    if (errno == ELOOP) return fail(std::string(kNotDownloadedArchive));
    return fail(os_error(errno));
  }
  struct stat opened;
  if (::fstat(file.get(), &opened) != 0) return fail(os_error(errno));
  if (!S_ISREG(opened.st_mode)) return fail(std::string(kNotDownloadedArchive));
  KS_TRY_ASSIGN(digest, sha256_open_file(file.get()));
  if (digest != *recorded) return fail(std::string(kChangedDownload));
  return install_downloaded_archive(file.get(), destination, processes, server_record);
}

Status install_downloaded_archive(int archive_file, std::string_view destination,
                                  const platform::ProcessList& processes, SharedServerProcessRecord& server_record) {
  const fs::path folder(destination);
  KS_TRY_ASSIGN(canonical_folder, canonical_unlinked_folder(folder));

  KS_TRY_ASSIGN(kind, game_folder_kind(canonical_folder));
  if (!kind) return fail(std::string(kNotGameFolder));

  // Held until the transaction has ended, whatever its outcome.
  KS_TRY_ASSIGN(lock, lock_native_updates(canonical_folder, processes, server_record));
  KS_TRY(recover_retained_updates(canonical_folder));
  return run_update_transaction(archive_file, folder, std::nullopt, nullptr, skip_pre_apply);
}

}  // namespace kestrine::app
