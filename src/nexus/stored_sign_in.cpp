/*
 * Hands out access tokens while keeping the in-memory session and the keyring entry in step.
 * current_access_token answers from the session while it is valid, and otherwise runs the refresh
 * grant with the session's refresh token or, with no session loaded, the one read from the
 * keyring. Refreshing, signing out and committing a sign-in can each change both places, so they
 * order their keyring changes under the store lock and take the session lock inside it only
 * briefly. The sign-out counter tells work begun earlier that what it read or was granted is out
 * of date.
 */
#include "nexus/stored_sign_in.h"

#include <algorithm>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/text.h"

namespace kestrine::nexus {

namespace {

constexpr std::string_view kEntryLabel = "Kestrine Manager: Nexus Mods sign-in";
constexpr auto kRenewMargin = std::chrono::seconds(60);
constexpr auto kDefaultLifetime = std::chrono::seconds(3540);
// Far beyond any real token's life, and far inside the clock's range.
constexpr uint64_t kLongestLifetimeSeconds = 10ull * 366 * 24 * 3600;

}  // namespace

std::string credential_store_message(std::string_view store_error) {
  return fmt::format("Could not use the desktop keyring for the Nexus Mods sign-in: {}", store_error);
}

// An expires_in of 3600 gives a session of 3540 seconds. One of 30 would give minus 30, which is
// raised to zero, so the session counts as expired at once and the next call refreshes. The
// default lifetime is used as it is, without taking the margin off.
TokenSession token_session_from_grant(const TokenResponse& grant, std::string refresh_token, Clock::time_point now) {
  Clock::duration lifetime = kDefaultLifetime;
  if (grant.expires_in) {
    // The cap comes before the cast: a huge unsigned value would otherwise turn negative or
    // overflow when converted to the clock's finer unit.
    auto seconds = std::chrono::seconds(static_cast<int64_t>(std::min(*grant.expires_in, kLongestLifetimeSeconds)));
    lifetime = std::max<Clock::duration>(seconds - kRenewMargin, Clock::duration::zero());
  }
  return TokenSession{grant.access_token, std::move(refresh_token), now + lifetime};
}

Result<std::optional<std::string>> StoredSignIn::current_access_token() {
  for (;;) {
    // Noted before the keyring is read, so that a sign-out during the read shows as a changed
    // count below.
    const uint64_t mark = sign_outs_.load();
    std::optional<std::string> stored;
    {
      std::unique_lock session(session_lock_);
      if (session_ && services_.now() < session_->expires_at) return std::optional<std::string>(session_->access_token);
      if (session_) {
        // A copy, because refresh clears or replaces session_ while it still uses the token passed
        // to it.
        std::string used = session_->refresh_token;
        // A failure other than a refusal returns here with the session untouched, so a later call
        // can try the same refresh token again.
        KS_TRY_ASSIGN(refreshed, refresh(session, used));
        if (refreshed.outcome == Refreshed::LookAgain) continue;
        if (refreshed.outcome == Refreshed::SignedOut) return std::optional<std::string>();
        return std::optional<std::string>(std::move(refreshed.access_token));
      }
    }
    // Nothing loaded yet: read the entry without holding the session lock.
    KS_TRY_ASSIGN(read, read_stored_refresh_token());
    std::unique_lock session(session_lock_);
    // A sign-in or another command put a session in place meanwhile, or a sign-out may have
    // removed what was read: look again.
    if (session_ || sign_outs_.load() != mark) continue;
    if (!read) return std::optional<std::string>();
    KS_TRY_ASSIGN(refreshed, refresh(session, *read));
    if (refreshed.outcome == Refreshed::LookAgain) continue;
    if (refreshed.outcome == Refreshed::SignedOut) return std::optional<std::string>();
    return std::optional<std::string>(std::move(refreshed.access_token));
  }
}

Result<StoredSignIn::RefreshResult> StoredSignIn::refresh(std::unique_lock<std::mutex>& session,
                                                          const std::string& refresh_token) {
  TokenOutcome outcome = request_token(*services_.settings->current(), refresh_form(refresh_token));
  if (auto* failure = std::get_if<TokenFailure>(&outcome)) return fail(failure->message);

  if (std::holds_alternative<RefusedGrant>(outcome)) {
    session_.reset();
    // Released before the store lock is taken: sign_out and commit_sign_in take the store lock
    // first, and the opposite order could deadlock.
    session.unlock();
    {
      std::lock_guard store(store_lock_);
      {
        std::lock_guard again(session_lock_);
        // A sign-in finished meanwhile: its entry is not the refused one.
        if (session_) return RefreshResult{Refreshed::LookAgain, {}};
      }
      KS_TRY(delete_stored_refresh_token());
    }
    if (services_.emit) services_.emit(kSignedOutEvent, "null");
    return RefreshResult{Refreshed::SignedOut, {}};
  }

  const auto& grant = std::get<TokenResponse>(outcome);
  // An answer without a refresh token means the one just used stays in force, and the keyring
  // needs no write.
  std::string kept = grant.refresh_token.value_or(refresh_token);
  session_ = token_session_from_grant(grant, kept, services_.now());
  // Copied while the lock is held; after the unlock another thread may clear or replace session_.
  std::string access_token = session_->access_token;
  session.unlock();
  if (kept != refresh_token) {
    // The site rotated the token: store the new one unless a sign-out or a sign-in has replaced
    // the session meanwhile. A failed write keeps the earlier entry; the replaced token is not
    // revoked.
    std::lock_guard store(store_lock_);
    bool still_current = false;
    {
      std::lock_guard again(session_lock_);
      still_current = session_ && session_->refresh_token == kept;
    }
    if (still_current) (void)write_stored_refresh_token(kept);
  }
  return RefreshResult{Refreshed::Token, std::move(access_token)};
}

// Validity is tested with a strict "now < expires_at", so setting the expiry to now is enough to
// end it. The refresh token stays for the renewal.
void StoredSignIn::expire_access_token() {
  std::lock_guard session(session_lock_);
  if (session_) session_->expires_at = services_.now();
}

Status StoredSignIn::sign_out(const std::function<void()>& clear_pending) {
  // Counted before waiting for the store lock, so a commit that holds the lock or gets it first
  // can already see the sign-out.
  sign_outs_.fetch_add(1);
  if (clear_pending) clear_pending();
  std::optional<std::string> to_revoke;
  {
    std::lock_guard store(store_lock_);
    // A failure here keeps the session: nothing has been forgotten yet.
    KS_TRY_ASSIGN(stored, read_stored_refresh_token());
    std::optional<TokenSession> taken;
    {
      std::lock_guard session(session_lock_);
      taken = std::exchange(session_, std::nullopt);
    }
    // The session's token wins over the stored one, which may be older when the write after a
    // rotation failed.
    to_revoke = taken ? std::optional<std::string>(taken->refresh_token) : stored;
    KS_TRY(delete_stored_refresh_token());
  }
  // Done after the store lock is released, since without a spawn service the request runs right
  // here.
  if (to_revoke) revoke_refresh_token(std::move(*to_revoke));
  return {};
}

Status StoredSignIn::commit_sign_in(const TokenResponse& grant, const std::string& refresh_token,
                                    uint64_t sign_out_mark) {
  std::optional<std::string> previous;
  {
    std::lock_guard store(store_lock_);
    // Checked under the store lock: with a mark of 2 and a count of 3 the new token is refused. A
    // sign-out counted after this check has to wait for the lock and then removes what is written
    // below.
    if (sign_outs_.load() != sign_out_mark) {
      revoke_refresh_token(refresh_token);
      return fail(std::string(kSignedOutDuringSignIn));
    }
    {
      std::lock_guard session(session_lock_);
      if (session_) previous = session_->refresh_token;
    }
    if (!previous) {
      // A failed read does not stop the sign-in; the earlier token is then unknown and is not
      // revoked.
      auto stored = read_stored_refresh_token();
      if (stored) previous = std::move(*stored);
    }
    // Written before the session changes, so a failed write leaves the earlier session in place.
    KS_TRY(write_stored_refresh_token(refresh_token));
    std::lock_guard session(session_lock_);
    // A refresh may have renewed the session since it was looked at.
    if (session_) previous = session_->refresh_token;
    session_ = token_session_from_grant(grant, refresh_token, services_.now());
  }
  // If the site issued the same token again, revoking it would end the sign-in just stored.
  if (previous && *previous != refresh_token) revoke_refresh_token(std::move(*previous));
  return {};
}

void StoredSignIn::revoke_refresh_token(std::string refresh_token) {
  // The task owns its settings and token and does not capture this object, so it may outlive the
  // call.
  auto task = [settings = services_.settings->current(), token = std::move(refresh_token)] {
    send_revocation(*settings, token);
  };
  if (services_.spawn) {
    services_.spawn(std::move(task));
  } else {
    task();
  }
}

Result<std::optional<std::string>> StoredSignIn::read_stored_refresh_token() {
  auto secret = services_.credentials->read(kRefreshTokenEntry);
  if (!secret) return fail(credential_store_message(secret.error().message));
  return std::move(*secret);
}

Status StoredSignIn::write_stored_refresh_token(std::string_view refresh_token) {
  // Exactly 1280 units still pass; 1281 are refused before the keyring is called.
  if (count_utf16_units(refresh_token) > kSecretUnitLimit) {
    return fail(credential_store_message(fmt::format("the token is longer than {} UTF-16 code units", kSecretUnitLimit)));
  }
  auto written = services_.credentials->write(kRefreshTokenEntry, refresh_token, kEntryLabel);
  if (!written) return fail(credential_store_message(written.error().message));
  return {};
}

// Removing a missing entry succeeds, so signing out with nothing stored is not an error.
Status StoredSignIn::delete_stored_refresh_token() {
  auto removed = services_.credentials->remove(kRefreshTokenEntry);
  if (!removed) return fail(credential_store_message(removed.error().message));
  return {};
}

void StoredSignIn::delete_legacy_api_key() { (void)services_.credentials->remove(kLegacyApiKeyEntry); }

}  // namespace kestrine::nexus
