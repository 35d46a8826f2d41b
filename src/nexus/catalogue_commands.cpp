/*
 * Turns each catalogue or account command into one HTTP request and wraps the site's JSON with the
 * rate limits of the same answer. The public functions choose only the path, the label for error
 * messages and the key the body is written under; they all end in run, the reading ones through
 * get and the tracking ones through change_tracking. Nothing is kept between calls, and the first
 * step that fails ends the command.
 */
#include "nexus/catalogue_commands.h"

#include <fmt/format.h>

#include "base/json_record.h"
#include "base/text.h"
#include "base/url.h"
#include "nexus/mod_site.h"

namespace kestrine::nexus {

namespace {

// Strict takes the body as JSON or fails; Lenient also decodes other character sets and accepts a
// blank body, which the changing commands may get.
enum class Reading { Strict, Lenient };

struct SiteRequest {
  std::string method = "GET";
  std::string path;                 // with its query, if any
  std::optional<std::string> form;  // the body, sent as a form
};

// The rest is glued on without a separator, so it brings its own: for mod 12, ".json" ends the
// path in /mods/12.json and "/files.json" in /mods/12/files.json.
std::string mod_path(uint64_t mod_id, std::string_view rest) {
  return fmt::format("/v1/games/{}/mods/{}{}", kGameDomain, mod_id, rest);
}

// Every command in the same steps: the token, the client, the one request, the body.
Result<ModSiteAnswer> run(ModSite& site, const SiteRequest& request, std::string_view label, std::string body_key,
                          Reading reading) {
  KS_TRY_ASSIGN(token, site.require_access_token());
  KS_TRY_ASSIGN(client, site.build_api_client(token));
  http::Request http_request;
  http_request.method = request.method;
  http_request.url = client.url(request.path);
  // Presence counts, not content: an empty form still sends the form content type, while no form
  // at all sends neither header nor body.
  if (request.form) {
    http_request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    http_request.body = *request.form;
  }
  if (reading == Reading::Strict) {
    KS_TRY_ASSIGN(answer, client.fetch_api_json(http_request, label));
    return ModSiteAnswer{std::move(body_key), std::move(answer.body), std::move(answer.rate_limit)};
  }
  // The rate limits were read while the request was sent, so reading the body afterwards does not
  // affect them.
  KS_TRY_ASSIGN(sent, client.send_api_request(http_request, label));
  KS_TRY_ASSIGN(body, read_lenient_json(sent.response));
  return ModSiteAnswer{std::move(body_key), std::move(body), std::move(sent.rate_limit)};
}

Result<ModSiteAnswer> get(ModSite& site, std::string path, std::string_view label, std::string body_key) {
  return run(site, SiteRequest{"GET", std::move(path), std::nullopt}, label, std::move(body_key), Reading::Strict);
}

// Tracking and untracking: one address, one form, two methods.
Result<ModSiteAnswer> change_tracking(ModSite& site, std::string method, std::string_view verb, uint64_t mod_id) {
  // The game goes in the query and the mod in the form body, for both methods.
  SiteRequest request{std::move(method),
                      "/v1/user/tracked_mods.json?" + form_urlencode({{"domain_name", std::string(kGameDomain)}}),
                      form_urlencode({{"mod_id", std::to_string(mod_id)}})};
  return run(site, request, fmt::format("Nexus {} request", verb), "result", Reading::Lenient);
}

}  // namespace

// The body key becomes a member name beside "rate_limit", as in {"mods": ..., "rate_limit": ...},
// so a command must not choose "rate_limit" as its own key.
void write_field(json::Writer& writer, const ModSiteAnswer& answer) {
  writer.begin_object();
  writer.key(answer.body_key);
  writer.value(answer.body);
  writer.key("rate_limit");
  json::write_field(writer, answer.rate_limit);
  writer.end_object();
}

// The result is appended to a path as it is, which is why the first one can carry its query along.
std::string_view mods_view_path(std::string_view view) {
  if (view == "updated") return "updated.json?period=1m";
  if (view == "latest_updated") return "latest_updated.json";
  if (view == "latest_added") return "latest_added.json";
  return "trending.json";
}

Result<ModSiteAnswer> nexus_fetch_sotf_mods(ModSite& site, std::string_view view) {
  return get(site, fmt::format("/v1/games/{}/mods/{}", kGameDomain, mods_view_path(view)), "Nexus request", "mods");
}

Result<ModSiteAnswer> nexus_fetch_mod_details(ModSite& site, uint64_t mod_id) {
  return get(site, mod_path(mod_id, ".json"), "Nexus mod details request", "details");
}

Result<ModSiteAnswer> nexus_fetch_mod_files(ModSite& site, uint64_t mod_id) {
  KS_TRY_ASSIGN(answer, get(site, mod_path(mod_id, "/files.json"), "Nexus mod files request", "files"));
  if (json::Object* object = answer.body.as_object()) {
    if (auto files = object->find("files"); files != object->end()) {
      // The member lives inside the body that is about to be replaced. Moving it out first keeps
      // it alive while the assignment drops the object around it.
      json::Value member = std::move(files->second);
      answer.body = std::move(member);
    }
  }
  return answer;
}

Result<ModSiteAnswer> nexus_fetch_mod_changelogs(ModSite& site, uint64_t mod_id) {
  return get(site, mod_path(mod_id, "/changelogs.json"), "Nexus changelog request", "changelogs");
}

Result<ModSiteAnswer> nexus_fetch_sotf_game_info(ModSite& site) {
  return get(site, fmt::format("/v1/games/{}.json", kGameDomain), "Nexus game metadata request", "game");
}

Result<ModSiteAnswer> nexus_fetch_user_tracked_mods(ModSite& site) {
  return get(site, "/v1/user/tracked_mods.json", "Nexus tracked mods request", "tracked_mods");
}

Result<ModSiteAnswer> nexus_fetch_user_endorsements(ModSite& site) {
  return get(site, "/v1/user/endorsements.json", "Nexus endorsements request", "endorsements");
}

Result<ModSiteAnswer> nexus_track_sotf_mod(ModSite& site, uint64_t mod_id) {
  return change_tracking(site, "POST", "track", mod_id);
}

Result<ModSiteAnswer> nexus_untrack_sotf_mod(ModSite& site, uint64_t mod_id) {
  // The site reads the mod from the body of the DELETE as well.
  return change_tracking(site, "DELETE", "untrack", mod_id);
}

Result<ModSiteAnswer> nexus_endorse_sotf_mod(ModSite& site, uint64_t mod_id, std::optional<std::string_view> version) {
  FormPairs form;
  if (version) {
    std::string_view trimmed = trim_unicode_whitespace(*version);
    // A blank version adds no pair, but the request below still carries a form, so the content
    // type is sent either way.
    if (!trimmed.empty()) form.emplace_back("version", std::string(trimmed));
  }
  SiteRequest request{"POST", mod_path(mod_id, "/endorse.json"), form_urlencode(form)};
  return run(site, request, "Nexus endorse request", "result", Reading::Lenient);
}

}  // namespace kestrine::nexus
