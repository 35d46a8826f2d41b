// One page of the mod site's Sons of the Forest catalogue, newest updates first, from the site's
// GraphQL endpoint; the page asks page after page to assemble the whole catalogue.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/json_record.h"
#include "base/result.h"
#include "nexus/request_layer.h"

namespace kestrine::nexus {

class ModSite;

// The most mods one page asks for.
inline constexpr uint64_t kLargestCatalogPage = 80;

struct CatalogPage {
  json::Value mods;                    // the answer's `nodes`, as they came
  std::optional<uint64_t> total_count;  // `totalCount` when a non-negative integer
  std::optional<uint64_t> nodes_count;  // `nodesCount` when a non-negative integer
  RateLimit rate_limit;
};
const json::RecordDesc<CatalogPage>& json_record(const CatalogPage&);

// The GraphQL request body: the query and its variables, every object's members in name order,
// without white space between tokens. `count` asks for 1 to 80 mods.
std::string catalog_request_body(uint64_t offset, uint64_t count);

// The page of a GraphQL answer, or why there is none.
Result<CatalogPage> read_catalog_page(JsonAnswer answer);

Result<CatalogPage> nexus_fetch_sotf_mods_graphql(ModSite& site, uint64_t offset, uint64_t count);

}  // namespace kestrine::nexus
