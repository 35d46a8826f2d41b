// The sign-in host's token endpoint (authorization-code and refresh grants) and its revocation
// endpoint.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json_record.h"
#include "base/url.h"
#include "nexus/services.h"

namespace kestrine::nexus {

inline constexpr std::string_view kClientId = "kestrine";
inline constexpr std::string_view kRedirectUri = "kestrine://oauth/nexus/callback";

// A successful token answer. Members not named here are ignored; a member given twice makes the
// answer unreadable.
struct TokenResponse {
  std::string access_token;
  std::optional<uint64_t> expires_in;
  std::optional<std::string> refresh_token;
};
const json::RecordDesc<TokenResponse>& json_record(const TokenResponse&);

// The body of a refused token request.
struct OAuthError {
  std::optional<std::string> error;
  std::optional<std::string> error_description;
};
const json::RecordDesc<OAuthError>& json_record(const OAuthError&);

// Anything that kept the site from issuing a token, as the sentence the user sees.
struct TokenFailure {
  std::string message;
};

// The site refused the grant itself ("invalid_grant", "invalid_client", "unauthorized_client"):
// the code or the refresh token is of no further use. The detail is the site's description.
struct RefusedGrant {
  std::string detail;
};

using TokenOutcome = std::variant<TokenResponse, TokenFailure, RefusedGrant>;

// POSTs the form to /oauth/token on the sign-in host and reads the answer.
TokenOutcome request_token(const ModSiteSettings& settings, const FormPairs& form);

// The refresh grant's form.
FormPairs refresh_form(std::string_view refresh_token);

// Asks the sign-in host to revoke a refresh token (RFC 7009). Whatever the answer or error,
// nothing is reported.
void send_revocation(const ModSiteSettings& settings, std::string_view refresh_token);

}  // namespace kestrine::nexus
