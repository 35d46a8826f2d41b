/*
 * Takes a browser sign-in from fresh random values to stored tokens. An attempt waits in a single
 * guarded slot while the user is on the site; a callback link or a pasted code is reduced to the
 * same fields, and matching its state empties the slot, so one attempt feeds at most one exchange.
 * The exchange then works on its own copy of the attempt and reports through an event. Its task
 * keeps a plain pointer to the SignIn object, which must therefore outlive it, as must the
 * services and the stored sign-in.
 */
#include "nexus/sign_in.h"

#include <array>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/sha256.h"
#include "base/text.h"
#include "base/url.h"
#include "nexus/token_request.h"

namespace kestrine::nexus {

namespace {

constexpr std::string_view kScope = "openid public";
constexpr std::string_view kCallbackPrefix = "kestrine://oauth/nexus/callback";
// 32 bytes are 256 bits, which at 6 bits a character make 43 characters without padding, the
// shortest verifier PKCE allows. The 16 bytes of the state make 22.
constexpr size_t kVerifierBytes = 32;
constexpr size_t kStateBytes = 16;

constexpr std::string_view kBusy = "The Nexus Mods sign-in is busy. Try again.";
constexpr std::string_view kNotTheCode =
    "That isn't the code from the Nexus Mods page. Select Having issues? there, use its copy button, then paste here.";
constexpr std::string_view kEarlierAttempt =
    "That code is from an earlier sign-in. Use the Nexus Mods page that opened last, or start the sign-in again.";
constexpr std::string_view kNothingPending =
    "No sign-in is waiting for that code. If you just selected Continue, the Manager is already finishing it.";

std::string url_token(std::string_view bytes) {
  return base64_encode(bytes, Base64Alphabet::UrlSafe, Base64Padding::None);
}

// The fields of a pasted code: base64 of a Copied record, in the first of four forms that decodes.
std::optional<CallbackFields> decode_copied(std::string_view text) {
  // The alphabets differ in two characters only, so a text that fits both gives the same bytes and
  // the order does not change the result.
  constexpr std::array<std::pair<Base64Alphabet, Base64Padding>, 4> kForms = {{
      {Base64Alphabet::Standard, Base64Padding::Canonical},
      {Base64Alphabet::Standard, Base64Padding::None},
      {Base64Alphabet::UrlSafe, Base64Padding::Canonical},
      {Base64Alphabet::UrlSafe, Base64Padding::None},
  }};
  for (const auto& [alphabet, padding] : kForms) {
    auto bytes = base64_decode(text, alphabet, padding);
    if (!bytes) continue;
    auto copied = json::from_text<Copied>(*bytes);
    // The first form that decodes is final: if its bytes are not a Copied record, the other forms
    // are not tried.
    if (!copied) return std::nullopt;
    // The keys are those of the callback's query, so matching and exchange need not know which way
    // the code came.
    return CallbackFields{{"code", std::move(copied->authorization_code)}, {"state", std::move(copied->state)}};
  }
  return std::nullopt;
}

std::string outcome_payload(uint64_t attempt, const Status& outcome) {
  json::Writer writer;
  writer.begin_object();
  writer.key("attempt");
  writer.unsigned_integer(attempt);
  writer.key("error");
  if (outcome) {
    writer.null();
  } else {
    writer.string(outcome.error().message);
  }
  writer.end_object();
  return writer.finish();
}

}  // namespace

const json::RecordDesc<SignInStart>& json_record(const SignInStart&) {
  static const json::RecordDesc<SignInStart> desc{
      "SignInStart",
      {json::field("attempt", &SignInStart::attempt), json::field("url", &SignInStart::url),
       json::field("opened", &SignInStart::opened)}};
  return desc;
}

// Unknown keys are ignored, so further fields in the site's record do not make a pasted code
// unusable.
const json::RecordDesc<Copied>& json_record(const Copied&) {
  static const json::RecordDesc<Copied> desc{
      "Copied",
      {json::field("authorization_code", &Copied::authorization_code), json::field("state", &Copied::state)},
      json::UnknownKeys::Ignore};
  return desc;
}

Result<std::string> random_url_token(const ModSiteServices& services, size_t bytes) {
  std::string random(bytes, '\0');
  auto span = std::span<unsigned char>(reinterpret_cast<unsigned char*>(random.data()), random.size());
  // A missing random source is treated like a failing one; no weaker source takes its place.
  // Unlike the browser's open, a true result here means success.
  if (!services.random || !services.random(span)) return fail("Could not start the sign-in securely.");
  return url_token(random);
}

// The hash covers the encoded text, not the random bytes behind it, because that text is what the
// exchange sends as code_verifier and the server hashes.
std::string code_challenge(std::string_view verifier) { return url_token(sha256_bytes(verifier)); }

std::optional<CallbackFields> parse_sign_in_callback(std::string_view text) {
  if (!text.starts_with(kCallbackPrefix)) return std::nullopt;
  auto url = parse_url(text);
  if (!url || url->host != "oauth" || url->path() != "/nexus/callback") return std::nullopt;
  CallbackFields fields;
  for (auto& [name, value] : parse_form_urlencoded(url->query.value_or(""))) fields.insert_or_assign(name, value);
  return fields;
}

// Both random values are made before the slot is touched, so a failure there leaves an earlier
// attempt waiting.
Result<SignInStart> SignIn::begin() {
  KS_TRY_ASSIGN(verifier, random_url_token(services_, kVerifierBytes));
  KS_TRY_ASSIGN(state, random_url_token(services_, kStateBytes));
  std::string challenge = code_challenge(verifier);
  // Only the challenge goes through the browser; the verifier stays here until the exchange. The
  // address must be built before state is moved into the attempt below.
  std::string url = services_.settings->current()->sign_in_base + "/oauth/authorize?" +
                    form_urlencode({{"client_id", std::string(kClientId)},
                                    {"response_type", "code"},
                                    {"scope", std::string(kScope)},
                                    {"redirect_uri", std::string(kRedirectUri)},
                                    {"state", state},
                                    {"code_challenge_method", "S256"},
                                    {"code_challenge", challenge}});

  // fetch_add returns the old count, so the first attempt is number 1. The sign-out count is read
  // now and handed to commit_sign_in at the end.
  PendingSignIn attempt{std::move(state), std::move(verifier), services_.now(), attempts_.fetch_add(1) + 1,
                        stored_.sign_outs()};
  const uint64_t number = attempt.attempt;
  {
    // The attempt is stored before the browser opens, so that even a quick callback finds it, and
    // the lock is released first, so that a slow launch holds up nobody.
    auto held = state_.lock();
    if (held.broken()) return fail(std::string(kBusy));
    *held = std::move(attempt);
  }
  // The page shows the address when no browser could be started.
  bool opened = services_.browser != nullptr && !services_.browser->open("open", url);
  return SignInStart{number, std::move(url), opened};
}

Status SignIn::finish(std::string_view pasted) {
  std::string_view text = trim_unicode_whitespace(pasted);
  std::optional<CallbackFields> fields = parse_sign_in_callback(text);
  if (!fields) fields = decode_copied(text);
  if (!fields) return fail(std::string(kNotTheCode));
  auto attempt = take_matching_sign_in(*fields);
  // Asked under a second lock, after the failed match. An empty slot usually means that the
  // callback link has already taken the attempt.
  if (!attempt) return fail(std::string(is_sign_in_pending() ? kEarlierAttempt : kNothingPending));
  // Success means only that the exchange was handed over; its outcome arrives by event.
  start_token_exchange(std::move(*attempt), std::move(*fields));
  return {};
}

void SignIn::handle_sign_in_link(const std::vector<std::string>& argv) {
  if (argv.size() != 2) return;
  auto fields = parse_sign_in_callback(argv[1]);
  if (!fields) return;
  if (auto attempt = take_matching_sign_in(*fields)) {
    start_token_exchange(std::move(*attempt), std::move(*fields));
  } else if (is_sign_in_pending()) {
    // The page hears of a stale link only while another attempt waits. A link repeated after its
    // attempt was taken is dropped silently.
    if (services_.emit) services_.emit(kSignInStaleEvent, "null");
  }
}

// An exchange already started has its own attempt and is not stopped by this.
void SignIn::clear_pending() {
  auto held = state_.lock();
  if (!held.broken()) held->reset();
}

// Comparing and taking happen under one lock, so two deliveries of the same code cannot both get
// the attempt. A wrong state leaves the attempt waiting for the right code.
std::optional<PendingSignIn> SignIn::take_matching_sign_in(const CallbackFields& fields) {
  auto held = state_.lock();
  if (held.broken() || !*held) return std::nullopt;
  auto state = fields.find("state");
  if (state == fields.end() || state->second != (*held)->state) return std::nullopt;
  // Moving out of an optional would leave it engaged, and the attempt would still look pending;
  // exchange really empties it.
  return std::exchange(*held, std::nullopt);
}

bool SignIn::is_sign_in_pending() {
  auto held = state_.lock();
  return !held.broken() && held->has_value();
}

void SignIn::start_token_exchange(PendingSignIn attempt, CallbackFields fields) {
  // Sent before the task exists, so it precedes the outcome event. The doubled braces print as
  // single ones: attempt 3 gives {"attempt":3}.
  if (services_.emit) services_.emit(kSignInReceivedEvent, fmt::format("{{\"attempt\":{}}}", attempt.attempt));
  auto task = [this, attempt = std::move(attempt), fields = std::move(fields)] {
    Status outcome = exchange_sign_in_code(attempt, fields);
    if (services_.emit) services_.emit(kSignInEvent, outcome_payload(attempt.attempt, outcome));
  };
  if (services_.spawn) {
    services_.spawn(std::move(task));
  } else {
    // Without a task runner the exchange runs here, and the caller waits for the whole request.
    task();
  }
}

Status SignIn::exchange_sign_in_code(const PendingSignIn& attempt, const CallbackFields& fields) {
  // Age is checked only here, so an old attempt stays in the slot until it is matched, replaced or
  // cleared. Exactly 600 seconds still passes.
  if (services_.now() - attempt.started > kSignInTimeLimit) {
    return fail("The sign-in took too long. Start it again from the Manager.");
  }
  // Looked at before the code, so an answer carrying both counts as a refusal.
  if (auto error = fields.find("error"); error != fields.end()) {
    if (error->second == "access_denied") return fail("Sign-in was cancelled on Nexus Mods.");
    return fail(fmt::format("Nexus Mods refused the sign-in ({}).", error->second));
  }
  auto code = fields.find("code");
  if (code == fields.end() || code->second.empty()) return fail("Nexus Mods did not return a sign-in code.");

  // OAuth requires the redirect_uri to equal the one sent in begin, so the two must change
  // together.
  TokenOutcome outcome = request_token(*services_.settings->current(),
                                       {{"grant_type", "authorization_code"},
                                        {"client_id", std::string(kClientId)},
                                        {"redirect_uri", std::string(kRedirectUri)},
                                        {"code", code->second},
                                        {"code_verifier", attempt.verifier}});
  if (auto* failure = std::get_if<TokenFailure>(&outcome)) return fail(failure->message);
  if (auto* refused = std::get_if<RefusedGrant>(&outcome)) {
    return fail(fmt::format("Nexus Mods did not accept the sign-in: {}", refused->detail));
  }
  // std::get throws if the outcome holds anything else, so a new kind of TokenOutcome needs its
  // own branch above.
  const auto& grant = std::get<TokenResponse>(outcome);
  // Checked before anything is committed, so a grant without a refresh token stores nothing.
  if (!grant.refresh_token) return fail("Nexus Mods did not return a refresh token.");
  return stored_.commit_sign_in(grant, *grant.refresh_token, attempt.sign_out_mark);
}

}  // namespace kestrine::nexus
