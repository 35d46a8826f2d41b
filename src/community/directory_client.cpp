/*
 * Turns requests to the community directory into checked records. A server id, where the call
 * takes one, is checked first; request_directory then brings back the body as text, read_answer
 * parses it, and a validator from the records code has the last word before the caller gets the
 * result. The first step that fails ends the call with its message. The settings are only read,
 * and no state here outlives a call.
 */
#include "community/directory_client.h"

#include <fmt/format.h>

namespace kestrine::community {

namespace {

constexpr std::string_view kUnsupportedResponse = "The community directory returned an unsupported response.";
constexpr std::string_view kTooLarge = "The community directory response is too large.";

// Reads the whole body as one record; the reader's own explanation is not shown.
template <class T>
Result<T> read_answer(std::string_view body) {
  auto record = json::from_text<T>(body);
  if (!record) return fail(std::string(kUnsupportedResponse));
  return std::move(*record);
}

// Must run before a path is built, because the id goes into the URL unescaped. The form admits
// only hex digits and hyphens, so no slash, question mark or percent sign gets through.
Status check_server_id(std::string_view server_id) {
  if (!is_server_id_form(server_id)) return fail("Invalid community server ID.");
  return {};
}

}  // namespace

DirectorySettings DirectorySettings::for_host(std::string_view host) {
  DirectorySettings settings;
  // The base has no trailing slash, so a path given to request_directory has to start with one.
  settings.base_url = fmt::format("https://{}{}", host, kDirectoryBasePath);
  settings.client.user_agent = "Kestrine-Manager/0.3.0";
  settings.client.total_timeout = std::chrono::seconds(15);
  return settings;
}

Result<std::string> request_directory(const DirectorySettings& settings, std::string_view path, uint64_t size_limit) {
  constexpr std::string_view kCannotBuild = "Could not initialize the directory connection.";
  // A client of its own for every request: nothing is shared between requests.
  auto client = http::Client::create(settings.client);
  if (!client) return fail(std::string(kCannotBuild));
  http::Request request;
  request.url = settings.base_url + std::string(path);
  auto response = client->send(request);
  if (!response) {
    if (response.error().kind == http::FailureKind::Build) return fail(std::string(kCannotBuild));
    return fail("Could not reach the community directory. Check your connection and try again.");
  }
  long status = response->status();
  // Tested ahead of the range check, which would otherwise report 404 as a bare status number.
  if (status == 404) return fail("This server is no longer listed in the community directory.");
  // A redirect is one more status the directory should not send: its target is never requested.
  if (status < 200 || status > 299) {
    return fail(fmt::format("The community directory returned HTTP {}. Try again later.", status));
  }
  // Reached only for a 2xx status, so the body of an error answer is not read.
  auto body = response->read_body(size_limit, kTooLarge);
  if (!body) {
    if (body.error().kind == http::FailureKind::TooLarge) return fail(std::string(kTooLarge));
    return fail("Could not read the directory response.");
  }
  return std::move(*body);
}

Result<ServerList> list_community_servers(const DirectorySettings& settings) {
  KS_TRY_ASSIGN(body, request_directory(settings, "/servers", kServerListLimit));
  KS_TRY_ASSIGN(list, read_answer<ServerList>(body));
  KS_TRY(validate_server_list(list));
  return list;
}

Result<CommunityServer> fetch_community_server(const DirectorySettings& settings, std::string_view server_id) {
  KS_TRY(check_server_id(server_id));
  KS_TRY_ASSIGN(body, request_directory(settings, fmt::format("/servers/{}", server_id), kServerDetailLimit));
  KS_TRY_ASSIGN(detail, read_answer<ServerDetail>(body));
  // The validator hands back the server itself, so the envelope with its schema version ends here.
  return validate_server_detail(detail, server_id);
}

Result<ServerHistory> get_community_server_history(const DirectorySettings& settings, std::string_view server_id) {
  KS_TRY(check_server_id(server_id));
  KS_TRY_ASSIGN(body, request_directory(settings, fmt::format("/servers/{}/history", server_id), kServerHistoryLimit));
  KS_TRY_ASSIGN(history, read_answer<ServerHistory>(body));
  KS_TRY(validate_server_history(history, server_id));
  return history;
}

}  // namespace kestrine::community
