// The mod-site client of the program: its services, the stored sign-in with its token session,
// and the sign-in attempts, with the commands of the sign-in and the session on top. The program
// keeps one for its whole run (src/app); tests make their own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "nexus/request_layer.h"
#include "nexus/services.h"
#include "nexus/session_identity.h"
#include "nexus/sign_in.h"
#include "nexus/stored_sign_in.h"

namespace kestrine::nexus {

class ModSite {
 public:
  explicit ModSite(ModSiteServices services) : services_(std::move(services)), stored_(services_), sign_in_(services_, stored_) {}
  ModSite(const ModSite&) = delete;
  ModSite& operator=(const ModSite&) = delete;

  const ModSiteServices& services() const { return services_; }
  StoredSignIn& stored() { return stored_; }
  SignIn& sign_in() { return sign_in_; }

  // The access token every catalogue and account command needs before it sends anything:
  // "Sign in with Nexus Mods first." when no sign-in is stored.
  Result<std::string> require_access_token();
  // The API client for one command; a 401 answer expires the token session's access token.
  Result<ApiClient> build_api_client(std::string_view access_token);

  NexusSession nexus_get_session() { return nexus::nexus_get_session(services_, stored_); }
  Result<SignInStart> nexus_begin_sign_in() { return sign_in_.begin(); }
  Status nexus_finish_sign_in(std::string_view pasted) { return sign_in_.finish(pasted); }
  Status nexus_sign_out() {
    return stored_.sign_out([this] { sign_in_.clear_pending(); });
  }
  Status open_nxm_link(std::string_view url);
  void handle_sign_in_link(const std::vector<std::string>& argv) { sign_in_.handle_sign_in_link(argv); }

 private:
  ModSiteServices services_;
  StoredSignIn stored_;
  SignIn sign_in_;
};

}  // namespace kestrine::nexus
