/*
 * Runs the dependency fetch against a fake site on loopback and checks both its result and the
 * requests it made. A fetch asks a known version for `ranges/materialized` and then `ranges`; if
 * both fail, or no version is known, it looks the game file up and asks the version that gives.
 * Tests script the site's answers first, then fetch, then read the recorded requests; a path left
 * unscripted answers 404. List detection and identifier parsing, which decide when to stop and
 * what may enter a path, also have tests of their own.
 */
#include "nexus/file_dependencies.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "nexus/mod_site_harness.h"

namespace kestrine::nexus {
namespace {

using testing::json_answer;
using testing::ModSiteHarness;

TEST(DependencyListTest, ListsAreFoundUnderTheirNamesAndWrappersUpToFourLevelsDown) {
  // Names match by exact case, so `Dependencies` is missed. An empty list does not count and does
  // not end the search either: the empty `dependency_definitions` is passed over for
  // `rangeDefinitions`, and an empty list under `data` for the one under `result`. A single null
  // element is enough to count.
  const std::pair<std::string, bool> cases[] = {
      {R"({"dependencies":[{"mod":1}]})", true},
      {R"({"dependencies":[]})", false},
      {R"({"dependencies":{}})", false},
      {R"({"dependencies":"none"})", false},
      {R"({"edges":[null]})", true},
      {R"({"dependency_definitions":[], "rangeDefinitions":[1]})", true},
      // A wrapper that is itself a list counts, as does a list name holding a wrapper-like object.
      {R"({"data":[1]})", true},
      {R"({"ranges":{"items":[1]}})", true},
      {R"({"other":[1],"Dependencies":[1]})", false},
      {R"({"data":{"dependencies":[]},"result":{"dependencies":[2]}})", true},
      // Through data, result and payload (four levels down) yes; one wrapper more, no.
      {R"({"data":{"result":{"payload":{"dependencies":[1]}}}})", true},
      {R"({"data":{"result":{"payload":{"response":{"dependencies":[1]}}}}})", false},
      {R"({"modFileDependencyMaterializedResponse":{"mod_file_dependency_ranges_response":{"nodes":[1]}}})", true},
  };
  for (const auto& [body, found] : cases) {
    auto value = json::parse(body);
    ASSERT_TRUE(value) << body;
    // The 0 is the starting depth. With the outer object at 0, `data` is 1, `result` 2 and
    // `payload` 3, where a list is still found; `response` would be 4, which is too deep. The
    // argument dereferences as_object(), so each body in the table has to be a JSON object.
    EXPECT_EQ(has_dependency_list(*value->as_object(), 0), found) << body;
  }
}

// Each test gets its own fixture and so its own harness, which is why request counts can be
// compared with absolute numbers.
class FileDependenciesTest : public ::testing::Test {
 protected:
  ModSiteHarness h;

  // A fetch needs an access token. This stores a refresh token and scripts the sign-in host to
  // exchange it for `access-1`.
  void SetUp() override { h.store_sign_in(); }

  // Takes the identifier already percent-encoded, because the site is scripted with the path as it
  // is sent.
  std::string dependencies_path(std::string_view encoded_id, std::string_view form) {
    return h.api_path(fmt::format("/v3/mod-file-versions/{}/dependencies/{}", encoded_id, form));
  }
  std::string lookup_path(uint64_t file_id) {
    return h.api_path(fmt::format("/v3/games/sonsoftheforest/mod-file-versions/{}", file_id));
  }
  void answer_lookup(uint64_t file_id, std::string_view version_id) {
    // Doubled braces are literal ones in a format string, so `v-1` gives {"data":{"id":"v-1"}}.
    // The identifier is pasted in without JSON escaping and must hold no quote or backslash.
    h.site.answer(lookup_path(file_id), json_answer(200, fmt::format(R"({{"data":{{"id":"{}"}}}})", version_id)));
  }

  std::string fetch(uint64_t file_id, std::optional<std::string> nexus_file_id) {
    std::optional<FileVersionId> id;
    // Text that from_text refuses leaves `id` empty, which the fetch sees as no known version.
    if (nexus_file_id) id = FileVersionId::from_text(*nexus_file_id);
    auto answer = nexus_fetch_file_dependencies(*h.mod_site, file_id, id);
    // Success and failure both become one string, so a test can compare the whole outcome at once
    // and a failure shows its message.
    return answer ? json::to_text(*answer) : "error: " + answer.error().message;
  }
  // The API requests made, as their targets.
  std::vector<std::string> targets() {
    std::vector<std::string> seen;
    // Only requests to the API host are listed. The token exchange goes to the sign-in host and
    // does not add to the counts.
    for (const auto& request : h.api_requests()) seen.push_back(request.method + " " + request.target);
    return seen;
  }
  // Builds the expected text of a successful fetch. `dependencies` is inserted as raw JSON, and an
  // empty `daily_remaining` stands for a header that was not sent, written as null.
  static std::string answered(std::string_view dependencies, std::string_view daily_remaining = "") {
    std::string remaining = daily_remaining.empty() ? "null" : fmt::format("\"{}\"", daily_remaining);
    return fmt::format(R"({{"dependencies":{},"rate_limit":{{"hourly_limit":null,"hourly_remaining":null,)"
                       R"("hourly_reset":null,"daily_limit":null,"daily_remaining":{},"daily_reset":null}}}})",
                       dependencies, remaining);
  }
};

TEST_F(FileDependenciesTest, TheKnownVersionIsAskedFirst) {
  // The body has a `meta` member beside the list. The expected result lacks it, because a
  // top-level `dependencies` value is taken out of its object.
  h.site.answer(dependencies_path("v-1", "ranges/materialized"),
                json_answer(200, R"({"dependencies":[{"modId":3}],"meta":1})", {{"X-RL-Daily-Remaining", "77"}}));
  // The blanks around the identifier are trimmed before it goes into the path; the file number 500
  // is not used when the first form answers with a list.
  EXPECT_EQ(fetch(500, " v-1 "), answered(R"([{"modId":3}])", "77"));
  EXPECT_EQ(targets(), std::vector<std::string>{"GET /v3/mod-file-versions/v-1/dependencies/ranges/materialized"});
  EXPECT_EQ(h.api_requests()[0].header("Authorization"), "Bearer access-1");
}

TEST_F(FileDependenciesTest, WithoutAKnownVersionTheGameFileIsLookedUpFirst) {
  // A blank identifier is a valid FileVersionId, yet the fetch must treat it like a missing one,
  // since it would leave an empty path segment.
  for (std::optional<std::string> given : {std::optional<std::string>(), std::optional<std::string>(" \t")}) {
    // Each round has its own harness, so the requests of the first do not show up in the list
    // checked for the second.
    ModSiteHarness run;
    run.store_sign_in();
    // The looked-up identifier is padded too: ` v-9 ` must be trimmed to reach the path scripted
    // below.
    run.site.answer(run.api_path("/v3/games/sonsoftheforest/mod-file-versions/500"),
                    json_answer(200, R"({"data":{"id":" v-9 ","type":"ModFileVersion"}})"));
    run.site.answer(run.api_path("/v3/mod-file-versions/v-9/dependencies/ranges/materialized"),
                    json_answer(200, R"([{"modId":4}])"));
    std::optional<FileVersionId> id;
    if (given) id = FileVersionId::from_text(*given);
    auto answer = nexus_fetch_file_dependencies(*run.mod_site, 500, id);
    ASSERT_TRUE(answer) << answer.error().message;
    // A body that is itself an array has no `dependencies` member to take out and is returned
    // whole.
    EXPECT_EQ(json::write(answer->dependencies), R"([{"modId":4}])");
    std::vector<std::string> seen;
    for (const auto& request : run.api_requests()) seen.push_back(request.target);
    // The outer parentheses are needed: the preprocessor would otherwise split the macro's
    // arguments at the comma inside the braces.
    EXPECT_EQ(seen, (std::vector<std::string>{"/v3/games/sonsoftheforest/mod-file-versions/500",
                                              "/v3/mod-file-versions/v-9/dependencies/ranges/materialized"}));
  }
}

TEST_F(FileDependenciesTest, TheFirstAnswerHoldingAListWins) {
  // The preferred form holds only an empty list (inside a wrapper); the second form has one.
  h.site.answer(dependencies_path("v-1", "ranges/materialized"), json_answer(200, R"({"data":{"dependencies":[]}})"));
  // The keys are sent as `b`, `a` and expected as `a`, `b`, because objects are written with their
  // keys sorted.
  h.site.answer(dependencies_path("v-1", "ranges"),
                json_answer(200, R"({"dependencies":[{"b":1,"a":2}]})", {{"X-RL-Daily-Remaining", "5"}}));
  EXPECT_EQ(fetch(1, "v-1"), answered(R"([{"a":2,"b":1}])", "5"));

  // Neither holds one: the first answer is the answer, its payload the whole body.
  h.site.answer(dependencies_path("v-2", "ranges/materialized"),
                json_answer(200, R"({"data":{"dependencies":[]}})", {{"X-RL-Daily-Remaining", "4"}}));
  h.site.answer(dependencies_path("v-2", "ranges"), json_answer(200, R"({"dependencies":"none"})"));
  // The 4 comes from the first answer's header. Payload and rate limits have to come from the same
  // answer, even though another request followed it.
  EXPECT_EQ(fetch(1, "v-2"), answered(R"({"data":{"dependencies":[]}})", "4"));

  // A failed first form and a second without a list: the second is the answer.
  h.site.answer(dependencies_path("v-3", "ranges"), json_answer(200, R"({"dependencies":[]})"));
  // The first form is unscripted and fails with 404. The empty list is still a result and not an
  // error, because an answer was read.
  EXPECT_EQ(fetch(1, "v-3"), answered("[]"));
  // A readable answer in either form settles the fetch, so none of the three fetches above, all
  // for file 1, may reach the lookup.
  EXPECT_EQ(h.site.requests_to(lookup_path(1)).size(), 0u);
}

TEST_F(FileDependenciesTest, AVersionThatFailsTwiceAndIsLookedUpAgainEndsAfterThreeRequests) {
  // The lookup gives back the version that has just failed. Asking it again would repeat the same
  // two requests, so the fetch stops, and the error has no lookup entry because the lookup itself
  // succeeded.
  answer_lookup(77, "v-1");
  EXPECT_EQ(fetch(77, "v-1"),
            "error: Could not read Nexus dependencies for game file 77. Dependencies (ranges/materialized) for version "
            "v-1 failed: 404 Not Found; Dependencies (ranges) for version v-1 failed: 404 Not Found");
  EXPECT_EQ(targets(), (std::vector<std::string>{"GET /v3/mod-file-versions/v-1/dependencies/ranges/materialized",
                                                 "GET /v3/mod-file-versions/v-1/dependencies/ranges",
                                                 "GET /v3/games/sonsoftheforest/mod-file-versions/77"}));
}

TEST_F(FileDependenciesTest, ALookedUpVersionOtherThanTheKnownOneIsTried) {
  answer_lookup(77, "v-2");
  h.site.answer(dependencies_path("v-1", "ranges"), json_answer(500, "{}"));
  h.site.answer(dependencies_path("v-2", "ranges"), json_answer(200, R"({"result":{"items":[1]}})"));
  EXPECT_EQ(fetch(77, "v-1"), answered(R"({"result":{"items":[1]}})"));
  // Two requests for `v-1` (404, then 500), one lookup, and two for `v-2` (404, then the answer).
  EXPECT_EQ(h.api_requests().size(), 5u);
}

TEST_F(FileDependenciesTest, EveryFailureIsCollectedInOrder) {
  struct Case {
    std::string name;
    std::string lookup_answer;
    std::string lookup_failure;
  };
  // Each lookup answer is paired with the last clause of the expected error. The blank identifier
  // counts as none at all, while ` .. ` is text but trims to a dot segment, hence the separate
  // wording. Parser messages come from json::parse, so the parser's own wording is not fixed here.
  const Case cases[] = {
      {"refused", json_answer(403, "{}"), "Version lookup for game file 9 failed: 403 Forbidden"},
      {"not JSON", json_answer(200, "<html>"),
       "Version lookup for game file 9 returned invalid JSON: error decoding response body: " +
           json::parse("<html>").error().message},
      {"no data", json_answer(200, R"({"id":"v-1"})"), "Version lookup for game file 9 returned no global version ID"},
      {"not text", json_answer(200, R"({"data":{"id":12}})"), "Version lookup for game file 9 returned no global version ID"},
      {"blank", json_answer(200, R"({"data":{"id":" \n "}})"), "Version lookup for game file 9 returned no global version ID"},
      {"dot segment", json_answer(200, R"({"data":{"id":" .. "}})"),
       "Version lookup for game file 9 returned no usable global version ID"},
  };
  for (const auto& c : cases) {
    ModSiteHarness run;
    run.store_sign_in();
    run.site.answer(run.api_path("/v3/games/sonsoftheforest/mod-file-versions/9"), c.lookup_answer);
    // A 200 with a broken body counts as a failure just like a refused status, so the fetch goes
    // on to `ranges`, which is unscripted and gives 404.
    run.site.answer(run.api_path("/v3/mod-file-versions/k/dependencies/ranges/materialized"), json_answer(200, "{"));
    auto answer = nexus_fetch_file_dependencies(*run.mod_site, 9, FileVersionId::from_text("k"));
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error().message,
              "Could not read Nexus dependencies for game file 9. Dependencies (ranges/materialized) for version k "
              "returned invalid JSON: error decoding response body: " +
                  json::parse("{").error().message +
                  "; Dependencies (ranges) for version k failed: 404 Not Found; " + c.lookup_failure)
        << c.name;
    // Nothing is asked of a version the lookup did not give.
    EXPECT_EQ(run.api_requests().size(), 3u) << c.name;
  }
}

TEST_F(FileDependenciesTest, NoAnswerIsReportedWithTheLabel) {
  ModSiteSettings unreachable = h.site.settings();
  // Without routes the client connects to the address in `api_base` itself, a loopback port where
  // no server is expected.
  unreachable.transport.routes.clear();
  unreachable.api_base = "https://127.0.0.1:1";
  h.mod_site->stored().current_access_token();  // signed in before the site goes away
  h.settings.replace(unreachable);
  std::string outcome = fetch(3, "v-1");
  // Only the start is compared, since what follows the client's `error sending request` can differ
  // between systems.
  EXPECT_TRUE(outcome.starts_with("error: Could not read Nexus dependencies for game file 3. Dependencies "
                                  "(ranges/materialized) for version v-1 failed: error sending request"))
      << outcome;
  EXPECT_NE(outcome.find("; Dependencies (ranges) for version v-1 failed: error sending request"), std::string::npos);
  EXPECT_NE(outcome.find("; Version lookup for game file 3 failed: error sending request"), std::string::npos);
}

TEST_F(FileDependenciesTest, A401IsAnOrdinaryFailureThatLeavesTheTokenAlone) {
  h.site.answer(dependencies_path("v-1", "ranges/materialized"), json_answer(401, "{}"));
  h.site.answer(dependencies_path("v-1", "ranges"), json_answer(401, "{}"));
  h.site.answer(lookup_path(5), json_answer(401, "{}"));
  EXPECT_EQ(fetch(5, "v-1"),
            "error: Could not read Nexus dependencies for game file 5. Dependencies (ranges/materialized) for version "
            "v-1 failed: 401 Unauthorized; Dependencies (ranges) for version v-1 failed: 401 Unauthorized; Version "
            "lookup for game file 5 failed: 401 Unauthorized");
  // The token was not expired: the next command sends without a refresh.
  fetch(5, "v-1");
  // The single token request belongs to the first fetch. Had a 401 expired the token, the second
  // fetch would have had to refresh it and the count would be 2.
  EXPECT_EQ(h.site.requests_to(h.token_path()).size(), 1u);
}

TEST_F(FileDependenciesTest, TheIdentifierIsOnePathSegment) {
  // A raw slash would split the segment, and `?` or `#` would end the path. The percent sign is
  // encoded as well, so `%2e%2e` becomes `%252e%252e` and cannot be read as two dots. Other
  // characters are encoded byte by byte from UTF-8: é is C3 A9.
  const std::pair<std::string, std::string> cases[] = {
      {"a/b", "a%2Fb"},
      {"a\\b", "a%5Cb"},
      {"...", "..."},
      {"%2e%2e", "%252e%252e"},
      {"v 1?x#y", "v%201%3Fx%23y"},
      {"\xc3\xa9", "%C3%A9"},
  };
  for (const auto& [identifier, segment] : cases) {
    h.site.answer(dependencies_path(segment, "ranges/materialized"), json_answer(200, R"({"dependencies":[1]})"));
    EXPECT_EQ(fetch(1, identifier), answered("[1]")) << identifier;
    EXPECT_EQ(h.api_requests().back().target, fmt::format("/v3/mod-file-versions/{}/dependencies/ranges/materialized", segment))
        << identifier;
  }
  // The label names the identifier as given.
  h.site.answer(lookup_path(1), json_answer(404, "{}"));
  EXPECT_TRUE(fetch(1, "x/y").find("Dependencies (ranges) for version x/y failed: 404 Not Found") != std::string::npos);
}

TEST(FileVersionIdTest, DotSegmentsAreNoIdentifiers) {
  // The check looks at the trimmed text, so padding does not let a dot segment through.
  for (const char* text : {".", "..", " . ", "\t..\n"}) EXPECT_FALSE(FileVersionId::from_text(text)) << text;
  for (const char* text : {"...", "", " ", "./", "a..", ".a"}) {
    auto id = FileVersionId::from_text(text);
    ASSERT_TRUE(id) << text;
    // Accepted text is kept as given, blanks included; trimming is left to the fetch.
    EXPECT_EQ(id->text(), text);
  }
}

}  // namespace
}  // namespace kestrine::nexus
