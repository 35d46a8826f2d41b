/*
 * Posts token and revocation forms to the sign-in host and sorts the token answers into three
 * outcomes. A token, a refusal of the grant itself and any other failure stay apart because
 * StoredSignIn::refresh drops the stored sign-in only on a refusal. The JSON records decide which
 * answers count as readable.
 */
#include "nexus/token_request.h"

#include <fmt/format.h>

#include "nexus/request_layer.h"

namespace kestrine::nexus {

namespace {

constexpr std::string_view kUnreadable = "Nexus Mods returned an unreadable sign-in response.";

TokenFailure sign_in_failed(std::string_view detail) {
  return TokenFailure{fmt::format("Nexus Mods sign-in failed: {}", detail)};
}

// Other error codes become a TokenFailure, which leaves the stored sign-in alone.
bool refuses_the_grant(std::string_view error) {
  return error == "invalid_grant" || error == "invalid_client" || error == "unauthorized_client";
}

}  // namespace

// Only access_token is required: a success answer without it fails to parse and is reported as
// unreadable.
const json::RecordDesc<TokenResponse>& json_record(const TokenResponse&) {
  static const json::RecordDesc<TokenResponse> desc{
      "TokenResponse",
      {json::field("access_token", &TokenResponse::access_token),
       json::field("expires_in", &TokenResponse::expires_in).optional(),
       json::field("refresh_token", &TokenResponse::refresh_token).optional()},
      json::UnknownKeys::Ignore};
  return desc;
}

// Both members are optional, so a body that has just one of them can still supply the message.
const json::RecordDesc<OAuthError>& json_record(const OAuthError&) {
  static const json::RecordDesc<OAuthError> desc{
      "OAuthError",
      {json::field("error", &OAuthError::error).optional(),
       json::field("error_description", &OAuthError::error_description).optional()},
      json::UnknownKeys::Ignore};
  return desc;
}

FormPairs refresh_form(std::string_view refresh_token) {
  return {{"grant_type", "refresh_token"}, {"client_id", std::string(kClientId)},
          {"refresh_token", std::string(refresh_token)}};
}

TokenOutcome request_token(const ModSiteSettings& settings, const FormPairs& form) {
  auto client = build_sign_in_client(settings);
  if (!client) return TokenFailure{client.error().message};
  auto response = client->post_form("/oauth/token", form);
  if (!response) return TokenFailure{fmt::format("Could not reach Nexus Mods: {}", response.error().message)};

  long status = response->status();
  if (status >= 200 && status <= 299) {
    auto body = read_capped_body(*response);
    if (!body) return TokenFailure{std::string(kUnreadable)};
    auto token = json::from_text<TokenResponse>(*body);
    if (!token) return TokenFailure{std::string(kUnreadable)};
    return std::move(*token);
  }
  // Only 4xx bodies are searched for an error code. A 503 goes straight to the status text, so a
  // server outage cannot pass for a refused grant.
  if (status >= 400 && status <= 499) {
    std::optional<OAuthError> error;
    // A body that cannot be read or parsed leaves the error empty, and the status text is used
    // instead.
    if (auto body = read_capped_body(*response)) {
      if (auto parsed = json::from_text<OAuthError>(*body)) error = std::move(*parsed);
    }
    if (error && error->error) {
      // A bare "invalid_grant" gives a RefusedGrant whose detail is the code itself;
      // "invalid_request" described as "bad form" gives "Nexus Mods sign-in failed: bad form".
      std::string detail = error->error_description.value_or(*error->error);
      if (refuses_the_grant(*error->error)) return RefusedGrant{std::move(detail)};
      return sign_in_failed(detail);
    }
    if (error && error->error_description) return sign_in_failed(*error->error_description);
  }
  return sign_in_failed(http::status_text(status));
}

// Runs inside the task made by revoke_refresh_token, where no caller waits for a result, so a
// client that cannot be built just ends it.
void send_revocation(const ModSiteSettings& settings, std::string_view refresh_token) {
  auto client = build_sign_in_client(settings);
  if (!client) return;
  auto response = client->post_form("/oauth/revoke", {{"token", std::string(refresh_token)},
                                                      {"client_id", std::string(kClientId)},
                                                      {"token_type_hint", "refresh_token"}});
  // Read to the end so the exchange is complete; the answer itself does not matter.
  if (response) (void)read_capped_body(*response);
}

}  // namespace kestrine::nexus
