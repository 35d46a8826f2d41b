// Keeps the user signed in to the mod site across runs: the refresh token in the desktop
// keyring, the access token in memory only (the token session), renewed shortly before it
// expires when a command needs it, and sign-out with revocation.
//
// Two locks:
//  - the token session lock guards the session and is held for a whole refresh, so that one
//    refresh runs at a time and the others wait for its token;
//  - the store lock orders the changes of the keyring entry (sign-out, a sign-in's commit, a
//    rotated or refused token), so a sign-out never races a write.
// The keyring is never called while the token session lock is held: a locked keyring may keep a
// call waiting on the user for up to its limit, and commands with a valid token must not wait
// behind that. The store lock may be held while the session lock is taken, never the reverse.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "nexus/services.h"
#include "nexus/token_request.h"
#include "platform/credential_store.h"

namespace kestrine::nexus {

inline const platform::CredentialKey kRefreshTokenEntry{"Kestrine Manager", "nexusmods-refresh-token"};
// Stored by an older version for its API-key sign-in: only ever deleted.
inline const platform::CredentialKey kLegacyApiKeyEntry{"Corvane Mod Manager", "nexusmods-api-key"};
// The most UTF-16 code units an entry's secret may hold.
inline constexpr size_t kSecretUnitLimit = 1280;

inline constexpr std::string_view kSignedOutEvent = "nexus-signed-out";
inline constexpr std::string_view kSignedOutDuringSignIn = "You signed out before the sign-in finished.";

// "Could not use the desktop keyring for the Nexus Mods sign-in: {the keyring's error}".
std::string credential_store_message(std::string_view store_error);

struct TokenSession {
  std::string access_token;
  std::string refresh_token;
  Clock::time_point expires_at;
};

// The session of a grant: valid until `expires_in` minus 60 seconds from now (never before
// now), or 3540 seconds when the site gave no lifetime.
TokenSession token_session_from_grant(const TokenResponse& grant, std::string refresh_token, Clock::time_point now);

class StoredSignIn {
 public:
  explicit StoredSignIn(const ModSiteServices& services) : services_(services) {}
  StoredSignIn(const StoredSignIn&) = delete;
  StoredSignIn& operator=(const StoredSignIn&) = delete;

  // A valid access token, refreshing it first when needed; none when no sign-in is stored (or
  // the site refused the stored one, which is then removed and "nexus-signed-out" sent).
  Result<std::optional<std::string>> current_access_token();

  // After a 401: the next current_access_token refreshes before anything is sent.
  void expire_access_token();

  // Forgets the sign-in and revokes its refresh token in the background. `clear_pending` runs
  // after the sign-out is counted and before anything else.
  Status sign_out(const std::function<void()>& clear_pending);

  // Sign-outs so far; a sign-in attempt notes the value when it begins.
  uint64_t sign_outs() const { return sign_outs_.load(); }

  // The end of a sign-in exchange: stores the new refresh token and puts the session in place,
  // unless a sign-out happened since the attempt noted `sign_out_mark` (then the new token is
  // revoked). A replaced, different refresh token is revoked.
  Status commit_sign_in(const TokenResponse& grant, const std::string& refresh_token, uint64_t sign_out_mark);

  // Starts a detached task that asks the site to revoke the token.
  void revoke_refresh_token(std::string refresh_token);

  // The keyring entries.
  Result<std::optional<std::string>> read_stored_refresh_token();
  Status write_stored_refresh_token(std::string_view refresh_token);
  Status delete_stored_refresh_token();
  void delete_legacy_api_key();

 private:
  enum class Refreshed { Token, SignedOut, LookAgain };
  struct RefreshResult {
    Refreshed outcome;
    std::string access_token;
  };
  // Runs the refresh grant while `session` (the token session lock) is held; releases it before
  // the keyring is touched.
  Result<RefreshResult> refresh(std::unique_lock<std::mutex>& session, const std::string& refresh_token);

  const ModSiteServices& services_;
  std::mutex session_lock_;
  std::optional<TokenSession> session_;
  std::mutex store_lock_;
  std::atomic<uint64_t> sign_outs_{0};
};

}  // namespace kestrine::nexus
