// Whether the user is signed in to the mod site and as whom (nexus_get_session), and handing a
// file's download link to the desktop's registered handler (open_nxm_link).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_record.h"
#include "base/result.h"
#include "nexus/request_layer.h"
#include "nexus/services.h"
#include "nexus/stored_sign_in.h"
#include "platform/shell_open.h"

namespace kestrine::nexus {

// The largest user id: the largest integer a JavaScript number holds exactly.
inline constexpr uint64_t kLargestUserId = 9'007'199'254'740'991;

struct NexusUser {
  uint64_t user_id = 0;
  std::optional<std::string> name;
  std::optional<std::string> profile_url;  // always null
  std::optional<std::string> membership_tier;
  bool is_premium = false;
  bool is_supporter = false;

  friend bool operator==(const NexusUser&, const NexusUser&) = default;
};
const json::RecordDesc<NexusUser>& json_record(const NexusUser&);

struct NexusSession {
  bool is_connected = false;
  std::optional<NexusUser> user;
  std::optional<RateLimit> rate_limit;
  std::optional<std::string> error;
};
const json::RecordDesc<NexusSession>& json_record(const NexusSession&);

// The account read from the access token's own claims (its signature is not checked: the
// validation request is what proves the token); none when they name no valid user.
std::optional<NexusUser> identity_from_access_token(std::string_view access_token);

// Never fails: every problem travels in `error`.
NexusSession nexus_get_session(const ModSiteServices& services, StoredSignIn& stored);

// Exactly "nxm://sonsoftheforest/mods/<1 to 10 digits>/files/<1 to 12 digits>".
bool is_file_download_link(std::string_view url);

// Hands a valid link to the desktop's handler for it (none: no handler).
Status open_nxm_link(std::string_view url, platform::ShellOpener* opener);

}  // namespace kestrine::nexus
