/*
 * Checks the paged catalogue query from the posted bytes to the text of the answer. Expected
 * bodies are built by hand from the escaped query and compared both with the body builder's result
 * and with what the fake site received. The fixture stores a sign-in before each test, and its
 * page helper folds success and failure into one string, so tables of site answers can be matched
 * against outcomes. The cases cover count clamping, answers that lack a usable page, and refused
 * requests.
 */
#include "nexus/catalog_sync.h"

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "nexus/mod_site_harness.h"

namespace kestrine::nexus {
namespace {

using testing::json_answer;
using testing::ModSiteHarness;

// The query as the site receives it inside the JSON body: line feeds written as \n.
const std::string kQueryInBody =
    "\\n"
    "        query CorvaneSotfMods($filter: ModsFilter, $sort: [ModsSort!], $offset: Int, $count: Int) {\\n"
    "            mods(filter: $filter, sort: $sort, offset: $offset, count: $count) {\\n"
    "                nodesCount\\n"
    "                totalCount\\n"
    "                nodes {\\n"
    "                    modId\\n"
    "                    name\\n"
    "                    summary\\n"
    "                    author\\n"
    "                    category\\n"
    "                    createdAt\\n"
    "                    updatedAt\\n"
    "                    downloads\\n"
    "                    endorsements\\n"
    "                    pictureUrl\\n"
    "                    thumbnailUrl\\n"
    "                    thumbnailLargeUrl\\n"
    "                    version\\n"
    "                    supportsVortex\\n"
    "                    status\\n"
    "                    modCategory {\\n"
    "                        id\\n"
    "                        name\\n"
    "                    }\\n"
    "                    uploader {\\n"
    "                        name\\n"
    "                    }\\n"
    "                }\\n"
    "            }\\n"
    "        }\\n"
    "    ";

// Doubled braces are literal braces to fmt. The placeholders are filled in the order query, count,
// offset, because "count" comes before "offset" in the body, while the parameters run the other
// way: expected_body(120, 80) gives "count":80 and "offset":120. The query's own braces are left
// alone because it is passed as an argument and not as part of the format.
std::string expected_body(uint64_t offset, uint64_t count) {
  return fmt::format(R"({{"query":"{}","variables":{{"count":{},"filter":{{"gameDomainName":[{{"op":"EQUALS",)"
                     R"("value":"sonsoftheforest"}}]}},"offset":{},"sort":[{{"updatedAt":{{"direction":"DESC"}}}}]}}}})",
                     kQueryInBody, count, offset);
}

TEST(CatalogRequestTest, TheBodyIsByteExactWithTheCountClamped) {
  // The query's 32 lines joined by line feeds are 950 bytes.
  auto body = json::parse(expected_body(0, 1));
  ASSERT_TRUE(body);
  const json::Value* query = body->find("query");
  ASSERT_NE(query, nullptr);
  // Parsing turns each written \n back into a single byte, so this measures the query itself and
  // not its escaped form. Editing the query text means updating this number too.
  EXPECT_EQ(query->as_string()->size(), 950u);

  // The count sent stays within 1 to 80: 0 is raised to 1, 81 and UINT64_MAX are lowered to 80,
  // and 79 goes through as it is. The offset is passed on unchanged, even at its largest value.
  const std::tuple<uint64_t, uint64_t, uint64_t> cases[] = {
      // offset, count asked, count sent
      {0, 0, 1},      {0, 1, 1},         {40, 79, 79},          {0, 80, 80},
      {0, 81, 80},    {160, 500, 80},    {0, UINT64_MAX, 80},   {UINT64_MAX, 20, 20},
  };
  for (const auto& [offset, count, sent] : cases) {
    EXPECT_EQ(catalog_request_body(offset, count), expected_body(offset, sent)) << offset << " " << count;
  }
}

// Sets up a signed-in fake site for each test. The harness must stay declared before the path,
// since members are initialised in declaration order and the path is built by calling the harness.
class CatalogSyncTest : public ::testing::Test {
 protected:
  ModSiteHarness h;
  const std::string graphql = h.api_path("/v2/graphql");

  void SetUp() override { h.store_sign_in("access-1"); }

  // Asks for one page and returns its JSON text, or the message after "error: ". Each call sends a
  // new request, which matters where requests are counted.
  std::string page(uint64_t offset = 0, uint64_t count = 20) {
    auto answer = nexus_fetch_sotf_mods_graphql(*h.mod_site, offset, count);
    return answer ? json::to_text(*answer) : "error: " + answer.error().message;
  }
};

TEST_F(CatalogSyncTest, APageIsAskedForWithThePostedQuery) {
  // The mod object is passed through with the fields the site sent, but its keys come out sorted:
  // `modCategory`, `modId`, `name`. The rate limit stays the header's string "98", and limits
  // without a header are null.
  h.site.answer(graphql, json_answer(200, R"({"data":{"mods":{"nodesCount":1,"totalCount":412,"nodes":[)"
                                          R"({"name":"Mod","modId":7,"modCategory":{"name":"Misc","id":2}}]}}})",
                                     {{"X-RL-Hourly-Remaining", "98"}}));
  EXPECT_EQ(page(120, 500),
            R"({"mods":[{"modCategory":{"id":2,"name":"Misc"},"modId":7,"name":"Mod"}],"total_count":412,)"
            R"("nodes_count":1,"rate_limit":{"hourly_limit":null,"hourly_remaining":"98","hourly_reset":null,)"
            R"("daily_limit":null,"daily_remaining":null,"daily_reset":null}})");
  auto seen = h.site.requests_to(graphql);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v2/graphql");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer access-1");
  EXPECT_EQ(seen[0].header("Application-Name"), "Kestrine");
  // The page was asked for with a count of 500, so the body on the wire must carry the clamped 80
  // along with the untouched offset 120.
  EXPECT_EQ(seen[0].body, expected_body(120, 80));
}

TEST_F(CatalogSyncTest, AnswersWithoutAPage) {
  const std::string no_catalog =
      "error: Nexus could not return the catalog for this account. Try again later or check your connection in Settings.";
  const std::string no_page = "error: Nexus catalog sync did not return a mods page.";
  const std::string no_list = "error: Nexus catalog sync did not return a valid mods list.";
  const std::string empty_page =
      R"({"mods":[],"total_count":null,"nodes_count":null,"rate_limit":{"hourly_limit":null,"hourly_remaining":null,)"
      R"("hourly_reset":null,"daily_limit":null,"daily_remaining":null,"daily_reset":null}})";
  // The errors check comes first and needs a non-empty array, whatever its elements are: [null]
  // fails the page, while an object under `errors` is ignored. After that, a missing `mods` key
  // gives the page message, whereas a `mods` that is null or has no `nodes` array gives the list
  // message.
  const std::pair<std::string, std::string> cases[] = {
      // An error fails the page even beside a complete one; an empty or odd `errors` does not.
      {R"({"errors":[{"message":"Forbidden"}],"data":{"mods":{"nodes":[],"totalCount":0,"nodesCount":0}}})", no_catalog},
      {R"({"errors":[null]})", no_catalog},
      {R"({"errors":[],"data":{"mods":{"nodes":[]}}})", empty_page},
      {R"({"errors":{"message":"x"},"data":{"mods":{"nodes":[]}}})", empty_page},
      // Counts that are no non-negative integers are null.
      {R"({"data":{"mods":{"nodes":[],"totalCount":12.5,"nodesCount":-1}}})", empty_page},
      {R"({"data":{"mods":{"nodes":[],"totalCount":"12","nodesCount":null}}})", empty_page},
      // No page, or no list in it.
      {R"({})", no_page},
      {R"({"data":null})", no_page},
      {R"({"data":{"mod":{}}})", no_page},
      {R"([{"data":{"mods":{"nodes":[]}}}])", no_page},
      {R"({"data":{"mods":null}})", no_list},
      {R"({"data":{"mods":[]}})", no_list},
      {R"({"data":{"mods":{"totalCount":3}}})", no_list},
      {R"({"data":{"mods":{"nodes":{"0":{}}}}})", no_list},
  };
  for (const auto& [body, outcome] : cases) {
    // Setting an answer for the same path replaces the earlier one, so a single fixture serves the
    // whole table.
    h.site.answer(graphql, json_answer(200, body));
    EXPECT_EQ(page(), outcome) << body;
  }
  // Zero and the largest 64-bit value are both kept as counts, unlike the fractional, negative and
  // string ones above, which become null. Only the start is compared, which leaves the rate limit
  // out.
  h.site.answer(graphql, json_answer(200, R"({"data":{"mods":{"nodes":[],"totalCount":0,"nodesCount":18446744073709551615}}})"));
  EXPECT_TRUE(page().starts_with(R"({"mods":[],"total_count":0,"nodes_count":18446744073709551615,)")) << page();
}

TEST_F(CatalogSyncTest, RefusedRequestsFailWithTheLabel) {
  // The status decides here: the empty `errors` array would not fail a page sent with 200, but a
  // 401 gives the sign-in message.
  h.site.answer(graphql, json_answer(401, R"({"errors":[]})"));
  EXPECT_EQ(page(), "error: Nexus catalog sync request failed: Nexus Mods did not accept the sign-in. Try again, or "
                    "sign in again if this keeps happening.");
  h.site.answer(graphql, json_answer(429, "{}"));
  EXPECT_EQ(page(), "error: Nexus catalog sync request failed: 429 Too Many Requests");
  // The 401 expired the token: the second request came after a second refresh.
  EXPECT_EQ(h.site.requests_to(h.token_path()).size(), 2u);
}

}  // namespace
}  // namespace kestrine::nexus
