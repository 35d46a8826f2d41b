// Signing in to the mod site in the system browser: the OAuth authorization-code flow with PKCE
// (S256). An attempt begins with nexus_begin_sign_in; its code comes back either as the callback
// link "kestrine://oauth/nexus/callback?..." (a process argument, at start or from a second
// start) or pasted by the user; a matching code starts the token exchange in the background,
// which reports its outcome with exactly one "nexus-sign-in" event.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.h"
#include "base/json_record.h"
#include "base/result.h"
#include "nexus/services.h"
#include "nexus/stored_sign_in.h"

namespace kestrine::nexus {

inline constexpr std::string_view kSignInReceivedEvent = "nexus-sign-in-received";
inline constexpr std::string_view kSignInStaleEvent = "nexus-sign-in-stale";
inline constexpr std::string_view kSignInEvent = "nexus-sign-in";
// The longest time from the start of an attempt to its exchange.
inline constexpr auto kSignInTimeLimit = std::chrono::seconds(600);

// The one attempt waiting for its code.
struct PendingSignIn {
  std::string state;     // 22 characters
  std::string verifier;  // 43 characters
  Clock::time_point started;
  uint64_t attempt = 0;
  uint64_t sign_out_mark = 0;
};

// The answer of nexus_begin_sign_in.
struct SignInStart {
  uint64_t attempt = 0;
  std::string url;
  bool opened = false;
};
const json::RecordDesc<SignInStart>& json_record(const SignInStart&);

// What the copy button of the site's page puts on the clipboard, base64-encoded.
struct Copied {
  std::string authorization_code;
  std::string state;
};
const json::RecordDesc<Copied>& json_record(const Copied&);

// Query pairs of a callback, a later pair replacing an earlier one of the same name.
using CallbackFields = std::map<std::string, std::string, std::less<>>;

// n random bytes as base64url without padding; "Could not start the sign-in securely." when the
// random source fails.
Result<std::string> random_url_token(const ModSiteServices& services, size_t bytes);

// base64url (no padding) of the SHA-256 of the verifier's characters.
std::string code_challenge(std::string_view verifier);

// The fields of a callback link, or none when the text is no callback: it must begin with
// "kestrine://oauth/nexus/callback" exactly and parse as a URL with host "oauth" and path
// "/nexus/callback".
std::optional<CallbackFields> parse_sign_in_callback(std::string_view text);

class SignIn {
 public:
  SignIn(const ModSiteServices& services, StoredSignIn& stored) : services_(services), stored_(stored) {}
  SignIn(const SignIn&) = delete;
  SignIn& operator=(const SignIn&) = delete;

  // nexus_begin_sign_in: a new attempt replacing any pending one, the browser opened at the
  // site's authorization page.
  Result<SignInStart> begin();
  // nexus_finish_sign_in: the code the user pasted, or the callback address copied from the
  // browser.
  Status finish(std::string_view pasted);
  // The process arguments (program path first), at start or from a second start.
  void handle_sign_in_link(const std::vector<std::string>& argv);
  // Forgets the pending attempt (sign-out).
  void clear_pending();

 private:
  std::optional<PendingSignIn> take_matching_sign_in(const CallbackFields& fields);
  bool is_sign_in_pending();
  void start_token_exchange(PendingSignIn attempt, CallbackFields fields);
  Status exchange_sign_in_code(const PendingSignIn& attempt, const CallbackFields& fields);

  const ModSiteServices& services_;
  StoredSignIn& stored_;
  Guarded<std::optional<PendingSignIn>> state_;
  std::atomic<uint64_t> attempts_{0};
};

}  // namespace kestrine::nexus
