// The mod site's catalogue and account commands: the mod feeds, one mod's details, files and
// changelogs, the game record, the user's tracked mods and endorsements, and tracking, untracking
// and endorsing a mod. Each sends one request to the API host with the signed-in user's token and
// answers the site's body as it came (parsed and written out again) beside the rate limits of
// that answer; only the file list is looked into.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "nexus/request_layer.h"

namespace kestrine::nexus {

class ModSite;

// {"<body key>": the site's body, "rate_limit": the rate limits of its answer}.
struct ModSiteAnswer {
  std::string body_key;
  json::Value body;
  RateLimit rate_limit;
};
void write_field(json::Writer& writer, const ModSiteAnswer& answer);

// The feed address after /v1/games/sonsoftheforest/mods/ for a view ("updated", "latest_updated",
// "latest_added"; any other text, case included, is the trending feed).
std::string_view mods_view_path(std::string_view view);

Result<ModSiteAnswer> nexus_fetch_sotf_mods(ModSite& site, std::string_view view);
Result<ModSiteAnswer> nexus_fetch_mod_details(ModSite& site, uint64_t mod_id);
// `files` is the body's "files" member when the body is an object that has one, else the body.
Result<ModSiteAnswer> nexus_fetch_mod_files(ModSite& site, uint64_t mod_id);
Result<ModSiteAnswer> nexus_fetch_mod_changelogs(ModSite& site, uint64_t mod_id);
Result<ModSiteAnswer> nexus_fetch_sotf_game_info(ModSite& site);
Result<ModSiteAnswer> nexus_fetch_user_tracked_mods(ModSite& site);
Result<ModSiteAnswer> nexus_fetch_user_endorsements(ModSite& site);

// The changing commands read their answers leniently: an empty or blank body is an empty object.
Result<ModSiteAnswer> nexus_track_sotf_mod(ModSite& site, uint64_t mod_id);
Result<ModSiteAnswer> nexus_untrack_sotf_mod(ModSite& site, uint64_t mod_id);
// `version`, trimmed, goes in the form unless it is absent or blank (then the form is empty).
Result<ModSiteAnswer> nexus_endorse_sotf_mod(ModSite& site, uint64_t mod_id, std::optional<std::string_view> version);

}  // namespace kestrine::nexus
