#include "app/downloads.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/durable_write.h"
#include "base/elastic_pool.h"
#include "base/fault_injection.h"
#include "base/os_error.h"
#include "base/outside_hosts.h"
#include "base/safe_fs.h"
#include "base/sha256.h"
#include "base/temp_name.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "platform/known_folders.h"

namespace kestrine::app {

namespace fs = std::filesystem;

DownloadSources DownloadSources::production() {
  return DownloadSources{
      .mod_catalog_site = std::string(outside_hosts::catalog_web),
      .mod_catalog_files = std::string(outside_hosts::catalog_files),
      .maker_site = std::string(outside_hosts::maker_web),
      .code_hosting_site = std::string(outside_hosts::code_hosting_web),
      .maker_account = std::string(outside_hosts::maker_code_account),
      .tool_author_account = std::string(outside_hosts::explorer_code_account),
      .tool_repository = std::string(outside_hosts::explorer_repository),
      .code_release_assets = std::string(outside_hosts::code_release_assets),
      .code_object_storage = std::string(outside_hosts::code_object_storage),
  };
}

std::vector<std::string> DownloadSources::prefixes() const {
  auto https = [](std::string_view host, std::string_view path) { return fmt::format("https://{}{}", host, path); };
  return {
      https(mod_catalog_site, "/mods/"),
      https(mod_catalog_files, "/"),
      https(maker_site, "/releases/"),
      https(maker_site, "/downloads/loader/"),
      https(code_hosting_site, fmt::format("/{}/", maker_account)),
      https(code_hosting_site, fmt::format("/{}/{}/releases/", tool_author_account, tool_repository)),
      https(code_release_assets, "/"),
      https(code_object_storage, "/"),
  };
}

http::ClientSettings DownloadSettings::default_client_settings() {
  http::ClientSettings settings;
  settings.user_agent = "Kestrine-Manager/0.3.0";
  settings.connect_timeout = std::chrono::seconds(15);
  settings.idle_timeout = std::chrono::seconds(60);
  settings.minimum_progress = http::ClientSettings::MinimumProgress{kMinimumProgressBytes, kMinimumProgressPeriod};
  return settings;
}

const json::RecordDesc<DownloadProgress>& json_record(const DownloadProgress&) {
  static const json::RecordDesc<DownloadProgress> desc{
      "DownloadProgress", {json::field("received", &DownloadProgress::received), json::field("total", &DownloadProgress::total)}};
  return desc;
}

bool is_allowed_download_url(const Url& url, const DownloadSources& sources) {
  std::string text = url.href();
  for (const auto& prefix : sources.prefixes()) {
    if (text.starts_with(prefix)) return true;
  }
  return false;
}

Status download_redirect_policy(const Url& target, size_t requested, const DownloadSources& sources) {
  constexpr size_t kMaxAddresses = 10;
  if (requested >= kMaxAddresses) return fail("too many redirects");
  if (is_allowed_download_url(target, sources)) return {};
  std::string host = target.host && !target.host->empty() ? *target.host : "an unknown address";
  return fail(fmt::format("redirected to {}, which is not an allowed download source", host));
}

Result<fs::path> download_cache_folder() {
  KS_TRY_ASSIGN(local, platform::local_folder());
  return local / "downloads";
}

Result<fs::path> download_records_folder() {
  KS_TRY_ASSIGN(local, platform::local_folder());
  return local / "download-records";
}

namespace {

constexpr std::string_view kTooLarge = "The download is larger than the Manager accepts.";

// The record of one cache file, stored as "<file name>.json" in the records folder.
struct DownloadRecord {
  uint64_t schema_version = 1;
  std::string sha256;
};

const json::RecordDesc<DownloadRecord>& json_record(const DownloadRecord&) {
  static const json::RecordDesc<DownloadRecord> desc{
      "DownloadRecord",
      {json::field("schemaVersion", &DownloadRecord::schema_version), json::field("sha256", &DownloadRecord::sha256)}};
  return desc;
}

constexpr std::string_view kRecordSuffix = ".json";
// What a link on the way to the records folder is refused for.
constexpr std::string_view kKeepRecords = "keep download records";
constexpr std::string_view kReadRecords = "read download records";
// A record is a few dozen bytes; anything longer is not one of ours.
constexpr uint64_t kRecordByteLimit = 1024;

std::string record_name(const fs::path& cache_name) { return cache_name.native() + std::string(kRecordSuffix); }

// Drops the records, and the staging files of records, whose cache file has left the cache. Both
// are named after their cache file, so the staging file of a download still at work is kept with
// it. What cannot be removed now goes next time.
Status drop_records_of_removed_files(int records, const fs::path& cache) {
  KS_TRY_ASSIGN(names, list_folder_names_at(records, "."));
  for (const std::string& name : names) {
    const size_t end = name.find(kRecordSuffix);
    if (end == std::string::npos || end == 0) continue;
    struct stat st;
    if (::lstat((cache / name.substr(0, end)).c_str(), &st) == 0 || errno != ENOENT) continue;
    KS_TRY(fault_point("remove"));
    if (::unlinkat(records, name.c_str(), 0) != 0 && errno != ENOENT) return fail(os_error(errno));
  }
  return {};
}

constexpr std::string_view kCacheFilePrefix = "download-";
constexpr std::string_view kCacheFileSuffix = ".tmp";

bool is_cache_file_name(std::string_view name) {
  return name.ends_with(kCacheFileSuffix) &&
         is_random_name(name.substr(0, name.size() - kCacheFileSuffix.size()), kCacheFilePrefix);
}

// Removes the cache files that a download which died left without a record: nothing can install
// them, and each may be hundreds of megabytes. A download at work holds a lock on its file until
// its record is written, so a file that can be locked and still has no record is no one's. Their
// records' staging files go with drop_records_of_removed_files. What cannot be removed now goes
// next time. The file being recorded is never one of them.
Status remove_unrecorded_cache_files(int records, const fs::path& cache, const fs::path& being_recorded) {
  UniqueFd cache_fd(::open(cache.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!cache_fd) return {};
  auto names = list_folder_names_at(cache_fd.get(), ".");
  if (!names) return {};
  auto recorded = [&](const std::string& name) {
    struct stat st;
    return ::fstatat(records, record_name(fs::path(name)).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
  };
  for (const std::string& name : *names) {
    if (!is_cache_file_name(name) || name == being_recorded.native() || recorded(name)) continue;
    UniqueFd file(::openat(cache_fd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) continue;  // a download still at work
    // Its download may have recorded it and let go just before the lock was taken.
    if (recorded(name)) continue;
    KS_TRY(fault_point("remove"));
    (void)::unlinkat(cache_fd.get(), name.c_str(), 0);
  }
  return {};
}

// A cache file that is deleted again unless kept: "download-" + 6 random characters + ".tmp",
// created exclusively, so concurrent downloads never share one.
class CacheFile {
 public:
  static Result<CacheFile> create(const fs::path& folder) {
    auto creation_error = [](int code, const fs::path& path) {
      return fail(fmt::format("Could not create a download file: {} at path \"{}\"", os_error_text(code),
                              display_path(path)));
    };
    UniqueFd folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder_fd) return creation_error(errno, folder);
    constexpr int kAttempts = 100;
    for (int attempt = 1;; ++attempt) {
      std::string name = random_name(kCacheFilePrefix) + std::string(kCacheFileSuffix);
      if (auto injected = fault_point("create download file"); !injected) return fail(std::move(injected).error());
      int fd = ::openat(folder_fd.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) {
        UniqueFd file(fd);
        // Held until the file is recorded or gone: it tells a leftover from a download at work.
        if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
          const int code = errno;
          ::unlinkat(folder_fd.get(), name.c_str(), 0);
          return creation_error(code, folder / name);
        }
        return CacheFile(std::move(folder_fd), folder / name, name, std::move(file));
      }
      if (errno != EEXIST || attempt == kAttempts) return creation_error(errno, folder / name);
    }
  }

  CacheFile(CacheFile&& other) noexcept
      : folder_(std::move(other.folder_)), path_(std::move(other.path_)), name_(std::move(other.name_)),
        file_(std::move(other.file_)), kept_(std::exchange(other.kept_, true)) {}
  CacheFile& operator=(CacheFile&&) = delete;
  ~CacheFile() {
    file_.reset();
    if (kept_) return;
    if (!fault_point("remove download file")) return;  // an injected crash leaves it, as a real one would
    ::unlinkat(folder_.get(), name_.c_str(), 0);
  }

  const fs::path& path() const { return path_; }

  Status write_all(std::string_view bytes) {
    KS_TRY(fault_point("write"));
    while (!bytes.empty()) {
      ssize_t n = ::write(file_.get(), bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        return fail(fmt::format("Could not save the download: {} at path \"{}\"", os_error_text(errno),
                                display_path(path_)));
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  Status sync() {
    KS_TRY(fault_point("sync file", {file_.get(), ""}));
    if (::fsync(file_.get()) != 0) return fail(fmt::format("Could not save the download: {}", os_error_text(errno)));
    return {};
  }

  void keep() { kept_ = true; }

 private:
  CacheFile(UniqueFd folder, fs::path path, std::string name, UniqueFd file)
      : folder_(std::move(folder)), path_(std::move(path)), name_(std::move(name)), file_(std::move(file)) {}

  UniqueFd folder_;
  fs::path path_;
  std::string name_;
  UniqueFd file_;
  bool kept_ = false;
};

}  // namespace

Status record_download(const fs::path& cache_file, std::string_view sha256) {
  KS_TRY_ASSIGN(folder, download_records_folder());
  KS_TRY(fault_point("create folder"));
  if (auto created = platform::create_private_folder(folder); !created) return fail(created.error().message);
  KS_TRY_ASSIGN(records, walk_to_folder_saying_why(folder, kKeepRecords));
  KS_TRY(remove_unrecorded_cache_files(records.get(), cache_file.parent_path(), cache_file.filename()));
  KS_TRY(drop_records_of_removed_files(records.get(), cache_file.parent_path()));
  const std::string name = record_name(cache_file.filename());
  KS_TRY_ASSIGN(staging, stage_file(folder, name + ".pending-", json::to_text(DownloadRecord{1, std::string(sha256)})));
  return replace_with_staging_file(staging, name);
}

Result<std::optional<std::string>> recorded_download_digest(const fs::path& name) {
  using Stage = SmallFileFailure::Stage;
  KS_TRY_ASSIGN(folder, download_records_folder());
  // A link on the way to the records is refused in words; a missing folder holds no record.
  if (auto opened = walk_to_folder_saying_why(folder, kReadRecords); !opened) {
    if (opened.error().kind == ErrorKind::NotFound) return std::optional<std::string>();
    return fail(std::move(opened).error());
  }
  auto bytes = read_small_ordinary_file(folder, record_name(name), kRecordByteLimit);
  if (!bytes && (bytes.error().stage == Stage::Read || bytes.error().stage == Stage::Inspect ||
                 (bytes.error().stage == Stage::Open && bytes.error().cause.kind != ErrorKind::NotFound))) {
    return fail(std::move(bytes.error().cause));
  }
  // Missing, or anything but a record this program wrote: no record.
  if (!bytes) return std::optional<std::string>();
  auto record = json::from_text<DownloadRecord>(*bytes);
  if (!record || record->schema_version != 1 || !is_sha256_hex(record->sha256)) return std::optional<std::string>();
  return std::optional<std::string>(std::move(record->sha256));
}

namespace {

constexpr size_t kCountedPart = 64 * 1024;

// Blocks received and not yet hashed and written, at most: each is what arrived while the one
// before was being written (about 1 MiB at most), so memory stays bounded.
constexpr size_t kQueuedBlocks = 3;

// The body's blocks are hashed and written on a pool thread while the next ones arrive, each
// block once, in order: one thread at a time holds the writer's part and takes the oldest block.
// The receiving thread takes that part itself whenever the queue is full and nobody writes, so
// the download never waits for the pool.
class BodyWriter {
 public:
  BodyWriter(CacheFile& file, Sha256& digest) : file_(file), digest_(digest) {}

  // A buffer to receive the next block into: a written block's storage when there is one.
  std::string spare() {
    std::lock_guard lock(mutex_);
    if (spare_.empty()) return {};
    std::string buffer = std::move(spare_.back());
    spare_.pop_back();
    return buffer;
  }

  Status push(std::string block) {
    std::unique_lock lock(mutex_);
    if (failure_) return fail(*failure_);
    queued_.push_back(std::move(block));
    changed_.notify_all();
    return write_until(lock, [this] { return queued_.size() <= kQueuedBlocks; });
  }

  // Waits until every queued block is written.
  Status drain() {
    std::unique_lock lock(mutex_);
    return write_until(lock, [this] { return !writing_ && queued_.empty(); });
  }

  // No block comes any more; what is still queued is dropped.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

  // The pool thread's part: writes blocks as they come until closed.
  void write_until_closed() {
    std::unique_lock lock(mutex_);
    for (;;) {
      {
        // The blocks come from the network, at the sender's pace.
        ElasticPool::OutsideWait waiting;
        changed_.wait(lock, [this] { return closed_ || failure_ || (!writing_ && !queued_.empty()); });
      }
      if (closed_ || failure_) return;
      write_oldest(lock);
    }
  }

 private:
  // Writes the oldest block, or waits while another thread writes one, until `done` holds or a
  // write has failed.
  template <typename Done>
  Status write_until(std::unique_lock<std::mutex>& lock, Done done) {
    while (!failure_ && !done()) {
      if (writing_) {
        changed_.wait(lock);
      } else {
        write_oldest(lock);
      }
    }
    if (failure_) return fail(*failure_);
    return {};
  }

  // Holds the writer's part for the oldest block; the lock is let go while it is written.
  void write_oldest(std::unique_lock<std::mutex>& lock) {
    writing_ = true;
    std::string block = std::move(queued_.front());
    queued_.pop_front();
    lock.unlock();
    digest_.update(block);
    Status written = file_.write_all(block);
    lock.lock();
    writing_ = false;
    if (!written && !failure_) failure_ = std::move(written).error();
    spare_.push_back(std::move(block));
    changed_.notify_all();
  }

  CacheFile& file_;
  Sha256& digest_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> queued_;
  std::vector<std::string> spare_;
  bool writing_ = false;
  bool closed_ = false;
  std::optional<Error> failure_;
};

}  // namespace

Result<std::string> download_to_cache(std::string_view url, const std::optional<std::string>& sha256,
                                      const ProgressSink& on_progress, const DownloadSettings& settings) {
  auto parsed = parse_url(url);
  if (!parsed) return fail("The download link is not valid.");
  if (!is_allowed_download_url(*parsed, settings.sources)) {
    std::string host = parsed->host && !parsed->host->empty() ? *parsed->host : "this address";
    return fail(fmt::format("Downloads from {} are not allowed.", host));
  }

  auto client = http::Client::create(settings.client);
  if (!client) return fail(client.error().message);
  auto policy = [&settings](const Url& target, size_t requested) {
    return download_redirect_policy(target, requested, settings.sources);
  };
  // The serialised URL, not the text as given: what was checked is what is requested.
  http::Request request;
  request.url = parsed->href();
  auto response = client->send_following(std::move(request), policy);
  if (!response) return fail(fmt::format("The download failed: {}", response.error().message));
  if (response->status() < 200 || response->status() > 299) {
    return fail(fmt::format("The download failed: {}", http::status_text(response->status())));
  }
  const std::optional<uint64_t> total = response->content_length();
  if (total && *total > settings.size_limit) return fail(std::string(kTooLarge));

  KS_TRY_ASSIGN(folder, download_cache_folder());
  if (auto created = fault_point("create folder"); !created) return fail(std::move(created).error());
  if (auto created = platform::create_private_folder(folder); !created) return fail(created.error().message);
  KS_TRY_ASSIGN(file, CacheFile::create(folder));

  Sha256 digest;
  uint64_t received = 0;
  uint64_t reported = 0;
  auto report = [&] {
    if (on_progress) on_progress(DownloadProgress{received, total});
  };
  BodyWriter writer(file, digest);
  auto receive = [&]() -> Status {
    for (;;) {
      std::string block = writer.spare();
      auto more = response->read_available(block);
      if (!more) return fail(fmt::format("The download failed: {}", more.error().message));
      if (!*more) break;
      // Counted in parts of at most 64 KiB, as the client hands them out one by one: a block holds
      // what arrived meanwhile, and progress and the size limit go by the same steps however
      // large it is. A block that would pass the limit is refused before any of it is written.
      for (size_t counted = 0; counted < block.size();) {
        const size_t part = std::min(kCountedPart, block.size() - counted);
        if (part > settings.size_limit - received) return fail(std::string(kTooLarge));
        received += part;
        counted += part;
        if (received - reported >= kProgressStep) {
          reported = received;
          report();
        }
      }
      KS_TRY(writer.push(std::move(block)));
    }
    return writer.drain();
  };
  Status received_all;
  run_with_helpers(ElasticPool::shared(), 1, [&](size_t worker) {
    if (worker != 0) return writer.write_until_closed();
    received_all = receive();
    writer.close();
  });
  KS_TRY(received_all);
  report();

  std::string computed = digest.finish_hex();
  if (sha256 && !equals_ignoring_ascii_case(trim_unicode_whitespace(*sha256), computed)) {
    return fail(fmt::format("The download does not match its published hash. Expected {}, got {}.", *sha256, computed));
  }
  KS_TRY(file.sync());
  // An answered download must survive a power cut: its name too, not only its bytes.
  if (auto flushed = sync_folder(AT_FDCWD, folder); !flushed) {
    return fail(fmt::format("Could not save the download: {}", flushed.error().message), flushed.error().kind);
  }
  // Only a recorded file can be installed; one that cannot be recorded is not kept.
  if (auto recorded = record_download(file.path(), computed); !recorded) {
    return fail(fmt::format("Could not save the download: {}", recorded.error().message), recorded.error().kind);
  }
  file.keep();
  return lossy_utf8(file.path().native());
}

}  // namespace kestrine::app
