// The program's only client of the maker's community directory: one HTTPS GET per request, with
// a fixed user agent, no redirects followed, one 15-second limit for the whole exchange and a
// size limit per answer. Each answer is read as its record and validated before it is handed on;
// nothing is sent but the request line and headers, and nothing is cached or retried.
//
// Calls block: they run on the elastic pool's threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/http.h"
#include "base/result.h"
#include "community/directory_records.h"

namespace kestrine::community {

inline constexpr std::string_view kDirectoryBasePath = "/api/community/v1";

inline constexpr uint64_t kServerListLimit = 2'097'152;
inline constexpr uint64_t kServerDetailLimit = 65'536;
inline constexpr uint64_t kServerHistoryLimit = 262'144;

struct DirectorySettings {
  // "https://" + host + kDirectoryBasePath; request paths follow it directly.
  std::string base_url;
  // User agent "Kestrine-Manager/0.3.0" and one 15-second limit from connecting to the body's end.
  http::ClientSettings client;

  static DirectorySettings for_host(std::string_view host);
};

// One request: the answer's body, or the message of the first failure.
Result<std::string> request_directory(const DirectorySettings& settings, std::string_view path, uint64_t size_limit);

// The commands `list_community_servers`, `get_community_server` (the same as the re-read before a
// join) and `get_community_server_history`. A server id without the server id form fails with
// "Invalid community server ID." before any request.
Result<ServerList> list_community_servers(const DirectorySettings& settings);
Result<CommunityServer> fetch_community_server(const DirectorySettings& settings, std::string_view server_id);
Result<ServerHistory> get_community_server_history(const DirectorySettings& settings, std::string_view server_id);

}  // namespace kestrine::community
