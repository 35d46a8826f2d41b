// Every request the program sends to the mod site goes through here: the two clients (the API
// host's, carrying the access token, and the sign-in host's), the program's identification
// headers, no redirect ever followed, the rate-limit headers of every answer, the messages of
// HTTP outcomes, and the reading of answer bodies as JSON, each capped at 32 MiB.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/result.h"
#include "base/url.h"
#include "nexus/services.h"

namespace kestrine::nexus {

// The site's name for the game in every path and form.
inline constexpr std::string_view kGameDomain = "sonsoftheforest";
inline constexpr std::string_view kUserAgent = "Kestrine-Manager/0.3.0 (SonsOfTheForest; Windows; Publisher=Corvane)";
inline constexpr std::string_view kApplicationName = "Kestrine";
inline constexpr std::string_view kApplicationVersion = "0.3.0";
// No answer body is read past this many bytes: the time limit alone would let a fast server
// fill memory.
inline constexpr uint64_t kAnswerSizeLimit = 33'554'432;

inline constexpr std::string_view kSignInFirst = "Sign in with Nexus Mods first.";
inline constexpr std::string_view kUnusableSignIn = "Nexus Mods returned an unusable sign-in. Sign in again.";

// The six rate-limit header texts of an answer, exactly as received; null when absent or not
// plain printable ASCII.
struct RateLimit {
  std::optional<std::string> hourly_limit;
  std::optional<std::string> hourly_remaining;
  std::optional<std::string> hourly_reset;
  std::optional<std::string> daily_limit;
  std::optional<std::string> daily_remaining;
  std::optional<std::string> daily_reset;

  friend bool operator==(const RateLimit&, const RateLimit&) = default;
};
const json::RecordDesc<RateLimit>& json_record(const RateLimit&);

// Header names matched ignoring case; the first of a repeated header counts.
RateLimit read_rate_limit(const std::vector<http::Header>& headers);

// An answer of status 200 to 299, its body not read yet.
struct ApiAnswer {
  http::Response response;
  RateLimit rate_limit;
};

struct JsonAnswer {
  json::Value body;
  RateLimit rate_limit;
};

// The API host's client for one command.
class ApiClient {
 public:
  // The API base followed by `path` (which begins with '/' and may carry a query).
  std::string url(std::string_view path) const { return base_ + std::string(path); }

  // Sends the request. No answer fails with the HTTP client's description; 401 marks the access
  // token expired and fails with the sign-in sentence after the label; any other status outside
  // 200 to 299 fails with "{label} failed: {status}".
  Result<ApiAnswer> send_api_request(const http::Request& request, std::string_view label) const;
  // send_api_request, then the whole body read strictly as one JSON value.
  Result<JsonAnswer> fetch_api_json(const http::Request& request, std::string_view label) const;
  // Sends the request and answers whatever comes, whatever its status, without expiring the
  // access token: for requests that word their own failures.
  http::HttpResult<http::Response> send(const http::Request& request) const { return client_.send(request); }

 private:
  friend Result<ApiClient> build_api_client(const ModSiteSettings&, std::string_view, std::function<void()>);
  ApiClient(http::Client client, std::string base, std::function<void()> on_refused)
      : client_(std::move(client)), base_(std::move(base)), on_refused_(std::move(on_refused)) {}

  http::Client client_;
  std::string base_;
  std::function<void()> on_refused_;
};

// The API client with "Bearer {token}" as its Authorization. `on_refused` runs when an answer is
// 401 (it expires the access token).
Result<ApiClient> build_api_client(const ModSiteSettings& settings, std::string_view access_token,
                                   std::function<void()> on_refused);

// The sign-in host's client: the identification headers, no Authorization.
class SignInClient {
 public:
  std::string url(std::string_view path) const { return base_ + std::string(path); }
  // POSTs the form (application/x-www-form-urlencoded) to `path`.
  http::HttpResult<http::Response> post_form(std::string_view path, const FormPairs& form) const;

 private:
  friend Result<SignInClient> build_sign_in_client(const ModSiteSettings&);
  SignInClient(http::Client client, std::string base) : client_(std::move(client)), base_(std::move(base)) {}

  http::Client client_;
  std::string base_;
};

Result<SignInClient> build_sign_in_client(const ModSiteSettings& settings);

// The whole body, failing past kAnswerSizeLimit with "the answer is larger than 33554432 bytes".
http::HttpResult<std::string> read_capped_body(http::Response& response);

// The body as one JSON value. An interrupted body fails with the HTTP client's description; a
// body that is too large, empty or not JSON with "error decoding response body: {why}".
Result<json::Value> read_strict_json(http::Response& response);

// The body decoded as text (the Content-Type charset, a byte-order mark overriding it, UTF-8
// when neither names a known encoding, U+FFFD for bad sequences): an empty or blank text is an
// empty JSON object, anything else must parse, else the JSON reader's description.
Result<json::Value> read_lenient_json(http::Response& response);

// The body bytes as text the way read_lenient_json decodes them.
std::string decode_answer_text(std::string_view body, std::optional<std::string_view> content_type);

}  // namespace kestrine::nexus
