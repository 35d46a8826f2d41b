/*
 * Asks the mod site's GraphQL endpoint for one page of mods and turns the answer into a
 * CatalogPage. The fetch function gets a token, then a client, posts the body built from the query
 * table and the caller's offset and count, and hands the parsed answer to the reader. Building the
 * body and reading the page touch no network and keep no state, so each can be used on its own.
 */
#include "nexus/catalog_sync.h"

#include <algorithm>
#include <utility>

#include "nexus/mod_site.h"

namespace kestrine::nexus {

namespace {

// The query, one line at a time as (indent, text); the text sent joins them with line feeds, so
// it begins with one and ends with the last line's four spaces.
constexpr std::pair<int, std::string_view> kQueryLines[] = {
    {0, ""},
    {8, "query CorvaneSotfMods($filter: ModsFilter, $sort: [ModsSort!], $offset: Int, $count: Int) {"},
    {12, "mods(filter: $filter, sort: $sort, offset: $offset, count: $count) {"},
    {16, "nodesCount"},
    {16, "totalCount"},
    {16, "nodes {"},
    {20, "modId"},
    {20, "name"},
    {20, "summary"},
    {20, "author"},
    {20, "category"},
    {20, "createdAt"},
    {20, "updatedAt"},
    {20, "downloads"},
    {20, "endorsements"},
    {20, "pictureUrl"},
    {20, "thumbnailUrl"},
    {20, "thumbnailLargeUrl"},
    {20, "version"},
    {20, "supportsVortex"},
    {20, "status"},
    {20, "modCategory {"},
    {24, "id"},
    {24, "name"},
    {20, "}"},
    {20, "uploader {"},
    {24, "name"},
    {20, "}"},
    {16, "}"},
    {12, "}"},
    {8, "}"},
    {4, ""},
};

std::string query_text() {
  std::string text;
  for (size_t i = 0; i < std::size(kQueryLines); ++i) {
    // The line feed goes before each line but the first, so no feed follows the last one and its
    // four spaces end the text.
    if (i > 0) text.push_back('\n');
    text.append(static_cast<size_t>(kQueryLines[i].first), ' ');
    text.append(kQueryLines[i].second);
  }
  return text;
}

// A non-negative integer member, else none.
std::optional<uint64_t> count_member(const json::Value& mods, std::string_view name) {
  // A missing member and one of another type, such as a string or a negative number, both end as
  // none rather than as a failure.
  const json::Value* member = mods.find(name);
  if (member == nullptr || member->as_unsigned() == nullptr) return std::nullopt;
  return *member->as_unsigned();
}

}  // namespace

const json::RecordDesc<CatalogPage>& json_record(const CatalogPage&) {
  // Built on the first call and kept for the whole run, so the returned reference stays valid.
  static const json::RecordDesc<CatalogPage> desc{
      "CatalogPage",
      {json::field("mods", &CatalogPage::mods), json::field("total_count", &CatalogPage::total_count),
       json::field("nodes_count", &CatalogPage::nodes_count), json::field("rate_limit", &CatalogPage::rate_limit)}};
  return desc;
}

std::string catalog_request_body(uint64_t offset, uint64_t count) {
  json::Object game{{"op", "EQUALS"}, {"value", std::string(kGameDomain)}};
  // Only the count is clamped: 0 becomes 1 and 500 becomes 80, while the offset goes out as given.
  json::Object variables{
      {"count", std::clamp<uint64_t>(count, 1, kLargestCatalogPage)},
      {"filter", json::Object{{"gameDomainName", json::Array{std::move(game)}}}},
      {"offset", offset},
      {"sort", json::Array{json::Object{{"updatedAt", json::Object{{"direction", "DESC"}}}}}},
  };
  // The object keeps its members in name order, which is the order the body is written in.
  return json::write(json::Object{{"query", query_text()}, {"variables", std::move(variables)}});
}

Result<CatalogPage> read_catalog_page(JsonAnswer answer) {
  const json::Value& body = answer.body;
  // GraphQL can report errors inside a successful HTTP answer, so they are looked for before the
  // data. One entry is enough to refuse the page, even if mods came along; an empty list is not an
  // error.
  if (const json::Value* errors = body.find("errors"); errors != nullptr && errors->is_array() &&
                                                        !errors->as_array()->empty()) {
    return fail(
        "Nexus could not return the catalog for this account. Try again later or check your connection in Settings.");
  }
  const json::Value* data = body.find("data");
  const json::Value* mods = data != nullptr ? data->find("mods") : nullptr;
  if (mods == nullptr) return fail("Nexus catalog sync did not return a mods page.");
  const json::Value* nodes = mods->find("nodes");
  // An empty list passes: it is a valid page without mods.
  if (nodes == nullptr || !nodes->is_array()) return fail("Nexus catalog sync did not return a valid mods list.");
  CatalogPage page;
  // The counts are optional extras, so a bad one leaves its field empty and the page still stands.
  page.total_count = count_member(*mods, "totalCount");
  page.nodes_count = count_member(*mods, "nodesCount");
  page.mods = *nodes;
  page.rate_limit = std::move(answer.rate_limit);
  return page;
}

Result<CatalogPage> nexus_fetch_sotf_mods_graphql(ModSite& site, uint64_t offset, uint64_t count) {
  KS_TRY_ASSIGN(token, site.require_access_token());
  KS_TRY_ASSIGN(client, site.build_api_client(token));
  http::Request request;
  request.method = "POST";
  request.url = client.url("/v2/graphql");
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = catalog_request_body(offset, count);
  // Transport failures, statuses outside 200 to 299 and invalid JSON have already become failures
  // here, so the reader sees parsed JSON only.
  KS_TRY_ASSIGN(answer, client.fetch_api_json(request, "Nexus catalog sync request"));
  return read_catalog_page(std::move(answer));
}

}  // namespace kestrine::nexus
