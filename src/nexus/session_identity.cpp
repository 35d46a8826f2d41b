/*
 * Works out which account an access token belongs to, and passes mod-file links on to the desktop.
 * For a session, the stored token is first used in one request to the API host, and its payload is
 * read as an identity only once that request has succeeded; the order matters because the payload
 * is decoded without proof that it is genuine. A problem at any stage ends in a disconnected
 * session instead of an error result.
 */
#include "nexus/session_identity.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "base/base64.h"

namespace kestrine::nexus {

namespace {

// Both bounds are inclusive. The lower one matters because all_of is true for an empty range, so
// the callers pass at least 1 to refuse empty text.
bool is_digits(std::string_view text, size_t fewest, size_t most) {
  return text.size() >= fewest && text.size() <= most &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "+42" and "42" give 42; anything but one or more digits after an optional plus, or a value
// outside 1 to kLargestUserId, gives none.
std::optional<uint64_t> user_id_from_subject(std::string_view subject) {
  if (subject.starts_with('+')) subject.remove_prefix(1);
  if (subject.empty() || !is_digits(subject, 1, subject.size())) return std::nullopt;
  uint64_t value = 0;
  for (char c : subject) {
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Testing after each digit keeps the value far below the 64-bit maximum before the next
    // multiplication, so a subject of any length cannot wrap round to a small valid id. Leading
    // zeros pass: "007" gives 7.
    if (value > kLargestUserId) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return value;
}

}  // namespace

// The argument only selects the overload; the table is built on the first call and shared by later
// ones.
const json::RecordDesc<NexusUser>& json_record(const NexusUser&) {
  static const json::RecordDesc<NexusUser> desc{
      "NexusUser",
      {json::field("user_id", &NexusUser::user_id), json::field("name", &NexusUser::name),
       json::field("profile_url", &NexusUser::profile_url), json::field("membership_tier", &NexusUser::membership_tier),
       json::field("is_premium", &NexusUser::is_premium), json::field("is_supporter", &NexusUser::is_supporter)}};
  return desc;
}

const json::RecordDesc<NexusSession>& json_record(const NexusSession&) {
  static const json::RecordDesc<NexusSession> desc{
      "NexusSession",
      {json::field("is_connected", &NexusSession::is_connected), json::field("user", &NexusSession::user),
       json::field("rate_limit", &NexusSession::rate_limit), json::field("error", &NexusSession::error)}};
  return desc;
}

std::optional<NexusUser> identity_from_access_token(std::string_view access_token) {
  size_t first_dot = access_token.find('.');
  if (first_dot == std::string_view::npos) return std::nullopt;
  std::string_view payload = access_token.substr(first_dot + 1);
  // Without a second dot, find gives npos and the rest of the text is taken, so "a.b" is read like
  // "a.b.c". Trailing '=' signs are then dropped because the decoder is told to expect no padding.
  payload = payload.substr(0, payload.find('.'));
  while (payload.ends_with('=')) payload.remove_suffix(1);
  auto bytes = base64_decode(payload, Base64Alphabet::UrlSafe, Base64Padding::None);
  if (!bytes) return std::nullopt;
  auto claims = json::parse(*bytes);
  if (!claims) return std::nullopt;

  const json::Value* user = claims->find("user");
  // A "user" claim of another type counts as absent: the id must then come from "sub", and name
  // and roles stay unset.
  if (user != nullptr && !user->is_object()) user = nullptr;
  NexusUser identity;
  const json::Value* id = user != nullptr ? user->find("id") : nullptr;
  if (id != nullptr && id->as_unsigned() != nullptr) {
    uint64_t value = *id->as_unsigned();
    // An unsigned "id" settles the matter: one out of range gives no identity, even if "sub" holds
    // a valid one. Only a missing id, or one of another type, leads to "sub".
    if (value == 0 || value > kLargestUserId) return std::nullopt;
    identity.user_id = value;
  } else {
    const json::Value* subject = claims->find("sub");
    std::optional<uint64_t> value = subject != nullptr && subject->is_string() ? user_id_from_subject(*subject->as_string())
                                                                               : std::nullopt;
    if (!value) return std::nullopt;
    identity.user_id = *value;
  }

  // These views point into strings owned by claims, so they must not outlive it.
  std::vector<std::string_view> roles;
  if (user != nullptr) {
    if (const json::Value* name = user->find("username"); name != nullptr && name->is_string()) {
      identity.name = *name->as_string();
    }
    if (const json::Value* listed = user->find("membership_roles"); listed != nullptr && listed->is_array()) {
      for (const json::Value& role : *listed->as_array()) {
        if (role.is_string()) roles.emplace_back(*role.as_string());
      }
    }
  }
  auto has_role = [&roles](std::string_view role) { return std::find(roles.begin(), roles.end(), role) != roles.end(); };
  // Only the lifetime role sets a tier. Roles of "premium" and "supporter" set both flags and
  // leave membership_tier null.
  if (has_role("lifetimepremium")) identity.membership_tier = "lifetime";
  identity.is_premium = has_role("lifetimepremium") || has_role("premium");
  identity.is_supporter = has_role("supporter");
  return identity;
}

NexusSession nexus_get_session(const ModSiteServices& services, StoredSignIn& stored) {
  auto not_connected = [](std::optional<std::string> error) {
    NexusSession session;
    session.error = std::move(error);
    return session;
  };
  stored.delete_legacy_api_key();
  auto token = stored.current_access_token();
  if (!token) return not_connected(token.error().message);
  // A successful result holding no token means nobody is signed in, which is not an error, so the
  // session carries no message.
  if (!*token) return not_connected(std::nullopt);

  // The callback holds stored by reference, which is enough because the client lives only within
  // this call. On a 401 it expires the token, and the request below still returns its error.
  auto client = build_api_client(*services.settings->current(), **token, [&stored] { stored.expire_access_token(); });
  if (!client) return not_connected(client.error().message);
  http::Request request;
  request.url = client->url(fmt::format("/v1/games/{}.json", kGameDomain));
  // The body is not used. What counts is that the site accepted the token and sent valid JSON, and
  // the rate limit that came along.
  auto answer = client->fetch_api_json(request, "Nexus account validation");
  if (!answer) return not_connected(answer.error().message);

  auto identity = identity_from_access_token(**token);
  if (!identity) return not_connected("Nexus did not return a valid account identity.");
  NexusSession session;
  session.is_connected = true;
  session.user = std::move(*identity);
  session.rate_limit = std::move(answer->rate_limit);
  return session;
}

bool is_file_download_link(std::string_view url) {
  constexpr std::string_view kPrefix = "nxm://sonsoftheforest/mods/";
  constexpr std::string_view kFiles = "/files/";
  if (!url.starts_with(kPrefix)) return false;
  url.remove_prefix(kPrefix.size());
  size_t files = url.find(kFiles);
  if (files == std::string_view::npos) return false;
  // For "12/files/345", left after the prefix, the parts checked are "12" and "345". The second
  // part runs to the end of the text, so a link with a query or a trailing slash is refused.
  return is_digits(url.substr(0, files), 1, 10) && is_digits(url.substr(files + kFiles.size()), 1, 12);
}

Status open_nxm_link(std::string_view url, platform::ShellOpener* opener) {
  if (!is_file_download_link(url)) return fail("This is not a Sons of the Forest file link from Nexus Mods.");
  // The result of open is true on failure, so a missing opener and a failed launch share one
  // message. The shape check above comes first, so no other kind of address reaches the shell from
  // here.
  if (opener == nullptr || opener->open("open", url)) {
    return fail("No program is registered for Nexus download links. Install Vortex or another mod manager that handles them.");
  }
  return {};
}

}  // namespace kestrine::nexus
