/*
 * Connects the stored sign-in with the API client, and opens nxm links through the browser
 * service.
 */
#include "nexus/mod_site.h"

namespace kestrine::nexus {

Result<std::string> ModSite::require_access_token() {
  KS_TRY_ASSIGN(token, stored_.current_access_token());
  if (!token) return fail(std::string(kSignInFirst));
  return std::move(*token);
}

Result<ApiClient> ModSite::build_api_client(std::string_view access_token) {
  // The callback holds this object, so the client must not outlive it.
  return nexus::build_api_client(*services_.settings->current(), access_token, [this] { stored_.expire_access_token(); });
}

Status ModSite::open_nxm_link(std::string_view url) { return nexus::open_nxm_link(url, services_.browser); }

}  // namespace kestrine::nexus
