// Downloads into the per-user download cache: `download_to_cache` fetches a file from an allowed
// https source, streams it to a new cache file while hashing it, reports progress, checks the
// published digest and answers the file's path. Every failure leaves no file behind.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/current_settings.h"
#include "base/http.h"
#include "base/json_record.h"
#include "base/result.h"
#include "base/url.h"

namespace kestrine::app {

// 512 MiB, inclusive.
inline constexpr uint64_t kDownloadSizeLimit = 536'870'912;
// A progress message once at least this many bytes arrived since the last one.
inline constexpr uint64_t kProgressStep = 262'144;
// A download that receives less than this in a minute of waiting has stalled and fails: a host
// that trickles bytes would otherwise hold it for ever, as no single wait reaches the read time.
inline constexpr uint64_t kMinimumProgressBytes = 65'536;
inline constexpr std::chrono::milliseconds kMinimumProgressPeriod{60'000};

// The hosts, accounts and repository the allow-list is made of. Production values come from production();
// tests substitute hosts of their own.
struct DownloadSources {
  std::string mod_catalog_site;         // "/mods/" below it
  std::string mod_catalog_files;        // any path
  std::string maker_site;               // "/releases/" and "/downloads/loader/" below it
  std::string code_hosting_site;        // the two account paths below
  std::string maker_account;            // "/<account>/": the maker's projects
  std::string tool_author_account;      // "/<account>/<repository>/releases/"
  std::string tool_repository;          // the runtime inspection tool's repository
  std::string code_release_assets;      // any path
  std::string code_object_storage;      // any path

  // The compiled-in sources, from the build's outside hosts (base/outside_hosts.h).
  static DownloadSources production();
  // The eight allowed prefixes, "https://" + host + path prefix, in table order.
  std::vector<std::string> prefixes() const;
};

struct DownloadSettings {
  DownloadSources sources = DownloadSources::production();
  // User agent "Kestrine-Manager/0.3.0", 15 s to connect, 60 s for every wait for data, and at
  // least 64 KiB in every minute of waiting.
  http::ClientSettings client = default_client_settings();
  uint64_t size_limit = kDownloadSizeLimit;

  static http::ClientSettings default_client_settings();
};

// The settings a download takes when it starts (a test build routes them to a loopback server).
using DownloadSettingsSource = CurrentSettings<DownloadSettings>;

// One progress message of a download.
struct DownloadProgress {
  uint64_t received = 0;
  std::optional<uint64_t> total;  // the announced length; null when none was announced
};
const json::RecordDesc<DownloadProgress>& json_record(const DownloadProgress&);

// Delivers progress messages; it must not throw. A message it cannot deliver is dropped.
using ProgressSink = std::function<void(const DownloadProgress&)>;

// The URL's WHATWG serialisation begins with one of the allowed prefixes.
bool is_allowed_download_url(const Url& url, const DownloadSources& sources);

// Decides one redirect of a download: refuses the 10th redirect ("too many redirects") and a
// target outside the allow-list ("redirected to {host}, which is not an allowed download source").
Status download_redirect_policy(const Url& target, size_t requested, const DownloadSources& sources);

// The local application folder joined with "downloads".
Result<std::filesystem::path> download_cache_folder();

// Each finished download is recorded by its file name, with the digest of its content, in this
// folder of the local application folder, outside every folder the page may write: only a
// recorded file whose content still has that digest can be installed from the cache. A record
// outlives the program and is dropped once its file has left the cache.
Result<std::filesystem::path> download_records_folder();

// Records a finished cache file and its digest (64 lower-case hexadecimal digits), durably; first
// drops the records of files no longer in the cache. Fails with the system error alone.
Status record_download(const std::filesystem::path& cache_file, std::string_view sha256);

// The recorded digest of the cache file named `name`; none when there is no usable record.
Result<std::optional<std::string>> recorded_download_digest(const std::filesystem::path& name);

// The command: answers the cache file's full path, once the file is flushed and recorded.
Result<std::string> download_to_cache(std::string_view url, const std::optional<std::string>& sha256,
                                      const ProgressSink& on_progress, const DownloadSettings& settings);

}  // namespace kestrine::app
