/*
 * Runs the catalogue commands against a fake mod site and checks both sides of each exchange: the
 * address, form body and headers that were sent, and the JSON or message handed back. The fixture
 * signs in before each test, and its helpers reduce an answer to text and look up the latest
 * request target. Tests therefore set an answer for a path, call a command and then inspect the
 * recorded request. Fetching and changing commands are covered separately because they differ in
 * how strictly they read the body.
 */
#include "nexus/catalogue_commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "nexus/catalog_sync.h"
#include "nexus/file_dependencies.h"
#include "nexus/mod_site_harness.h"

namespace kestrine::nexus {
namespace {

using testing::json_answer;
using testing::ModSiteHarness;
using testing::response;

// The rate limit part of an answer whose response carried no limit headers: the fields are still
// written, as null. It is inserted into expected texts as a fmt argument, so its braces need no
// doubling.
constexpr std::string_view kNoLimits =
    R"({"hourly_limit":null,"hourly_remaining":null,"hourly_reset":null,"daily_limit":null,"daily_remaining":null,)"
    R"("daily_reset":null})";

class CatalogueCommandsTest : public ::testing::Test {
 protected:
  ModSiteHarness h;
  ModSite& site() { return *h.mod_site; }

  void SetUp() override { h.store_sign_in(); }

  // The command's answer as the page receives it, or its message.
  static std::string text(const Result<ModSiteAnswer>& answer) {
    return answer ? json::to_text(*answer) : "error: " + answer.error().message;
  }
  std::string last_target() {
    auto seen = h.api_requests();
    return seen.empty() ? "<none>" : seen.back().target;
  }
};

TEST_F(CatalogueCommandsTest, OnlyThreeViewsChooseAnotherFeedThanTrending) {
  // The view must match one of three names exactly. Another letter case, a leading space or extra
  // path text falls back to trending, so the caller's string never ends up in the address in these
  // cases.
  const std::pair<std::string, std::string> cases[] = {
      {"updated", "updated.json?period=1m"},
      {"latest_updated", "latest_updated.json"},
      {"latest_added", "latest_added.json"},
      {"trending", "trending.json"},
      {"Updated", "trending.json"},
      {"", "trending.json"},
      {" updated", "trending.json"},
      {"latest_added/../../user", "trending.json"},
  };
  for (const auto& [view, path] : cases) {
    std::string target = "/v1/games/sonsoftheforest/mods/" + path;
    // The fake is told the path without its query, so "updated.json?period=1m" is registered as
    // "updated.json". Without a '?' find gives npos and substr keeps the whole target. The check
    // on last_target still compares the query.
    h.site.answer(h.api_path(target.substr(0, target.find('?'))), json_answer(200, "[]"));
    EXPECT_EQ(text(nexus_fetch_sotf_mods(site(), view)), fmt::format(R"({{"mods":[],"rate_limit":{}}})", kNoLimits))
        << view;
    EXPECT_EQ(last_target(), target) << view;
  }
}

TEST_F(CatalogueCommandsTest, ModIdsAreWrittenInDecimalFromZeroToTheLargest) {
  h.site.answer(h.api_path("/v1/games/sonsoftheforest/mods/0.json"), json_answer(200, "{}"));
  ASSERT_TRUE(nexus_fetch_mod_details(site(), 0));
  EXPECT_EQ(last_target(), "/v1/games/sonsoftheforest/mods/0.json");
  // UINT64_MAX is 18446744073709551615. An id that passed through a signed or floating type would
  // give another address, and the fake would have no answer for it.
  h.site.answer(h.api_path("/v1/games/sonsoftheforest/mods/18446744073709551615/changelogs.json"),
                json_answer(200, "{}"));
  ASSERT_TRUE(nexus_fetch_mod_changelogs(site(), UINT64_MAX));
  EXPECT_EQ(last_target(), "/v1/games/sonsoftheforest/mods/18446744073709551615/changelogs.json");
  ASSERT_FALSE(nexus_track_sotf_mod(site(), UINT64_MAX));  // the fake has no answer for it
  // The request is recorded even though it was answered with a failure, so the form body can still
  // be checked.
  EXPECT_EQ(h.api_requests().back().body, "mod_id=18446744073709551615");
}

TEST_F(CatalogueCommandsTest, TheFileListIsTheFilesMemberOfAnObjectElseTheWholeBody) {
  // What counts is whether an object has a `files` key, not what it holds: null and an object are
  // returned as they are, and siblings such as `file_updates` are dropped. An object without the
  // key, an array or a bare string comes back whole. Objects are written with sorted keys, so
  // {"b":1,"a":2} becomes {"a":2,"b":1}.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"files":[{"file_id":1}],"file_updates":[{"x":1}]})", R"([{"file_id":1}])"},
      {R"({"files":null,"x":1})", "null"},
      {R"({"files":{"b":1,"a":2}})", R"({"a":2,"b":1})"},
      {R"({"file_updates":[]})", R"({"file_updates":[]})"},
      {R"([{"files":[1]}])", R"([{"files":[1]}])"},
      {R"("files")", R"("files")"},
  };
  const std::string path = h.api_path("/v1/games/sonsoftheforest/mods/5/files.json");
  for (const auto& [body, files] : cases) {
    h.site.answer(path, json_answer(200, body));
    EXPECT_EQ(text(nexus_fetch_mod_files(site(), 5)), fmt::format(R"({{"files":{},"rate_limit":{}}})", files, kNoLimits))
        << body;
  }
}

TEST_F(CatalogueCommandsTest, AnEndorsementSendsTheTrimmedVersionOrAnEmptyForm) {
  // Trimming comes before form encoding, so the outer tab and line feed vanish while the inner
  // space becomes '+' and the literal '+' becomes %2B. A version that is blank after trimming is
  // treated like an absent one: the field is left out instead of being sent empty.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {" 1.2.0 ", "version=1.2.0"},
      {"\t1.0 beta+1\n", "version=1.0+beta%2B1"},
      {"   ", ""},
      {"", ""},
      {std::nullopt, ""},
  };
  h.site.answer(h.api_path("/v1/games/sonsoftheforest/mods/9/endorse.json"), json_answer(200, "{}"));
  for (const auto& [version, form] : cases) {
    auto answer = nexus_endorse_sotf_mod(site(), 9, version);
    ASSERT_TRUE(answer) << answer.error().message;
    auto request = h.api_requests().back();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.body, form) << version.value_or("<absent>");
    // The form content type is expected for the empty bodies too.
    EXPECT_EQ(request.header("Content-Type"), "application/x-www-form-urlencoded");
  }
}

TEST_F(CatalogueCommandsTest, ChangingCommandsReadTheirAnswersLeniently) {
  const std::string tracked = h.api_path("/v1/user/tracked_mods.json");
  struct Case {
    std::string answer;
    std::string outcome;
  };
  // After a success status, an empty or whitespace-only body counts as an empty object, and a
  // leading UTF-8 byte order mark is skipped. Any other text must still be JSON: "OK" fails with
  // the parser's bare message. A 409 fails on its status although its body is valid JSON.
  const Case cases[] = {
      {response(200, "", {{"X-RL-Daily-Remaining", "5"}}),
       R"({"result":{},"rate_limit":{"hourly_limit":null,"hourly_remaining":null,"hourly_reset":null,)"
       R"("daily_limit":null,"daily_remaining":"5","daily_reset":null}})"},
      {response(204, ""), fmt::format(R"({{"result":{{}},"rate_limit":{}}})", kNoLimits)},
      {response(200, " \r\n "), fmt::format(R"({{"result":{{}},"rate_limit":{}}})", kNoLimits)},
      {response(200, "OK"), "error: " + json::parse("OK").error().message},
      {response(201, "\xEF\xBB\xBF{\"message\":\"ok\"}"),
       fmt::format(R"({{"result":{{"message":"ok"}},"rate_limit":{}}})", kNoLimits)},
      {json_answer(409, "{}"), "error: Nexus track request failed: 409 Conflict"},
  };
  for (const auto& c : cases) {
    h.site.answer(tracked, c.answer);
    EXPECT_EQ(text(nexus_track_sotf_mod(site(), 3)), c.outcome) << c.answer;
  }
  // Untracking uses the same path as tracking, so the label in the message is what tells the two
  // failures apart.
  h.site.answer(tracked, json_answer(404, "{}"));
  EXPECT_EQ(text(nexus_untrack_sotf_mod(site(), 3)), "error: Nexus untrack request failed: 404 Not Found");
}

TEST_F(CatalogueCommandsTest, FailuresBeginWithTheRequestsLabel) {
  // Taking the result as auto lets one lambda serve the different commands. An unexpected success
  // becomes "<success>", which matches no label.
  auto message = [](const auto& result) { return result ? std::string("<success>") : result.error().message; };
  // The fake answers 404 for every address it was not told of.
  const std::pair<std::string, std::string> cases[] = {
      {message(nexus_fetch_sotf_mods(site(), "x")), "Nexus request"},
      {message(nexus_fetch_mod_details(site(), 1)), "Nexus mod details request"},
      {message(nexus_fetch_mod_files(site(), 1)), "Nexus mod files request"},
      {message(nexus_fetch_mod_changelogs(site(), 1)), "Nexus changelog request"},
      {message(nexus_fetch_sotf_game_info(site())), "Nexus game metadata request"},
      {message(nexus_fetch_user_tracked_mods(site())), "Nexus tracked mods request"},
      {message(nexus_fetch_user_endorsements(site())), "Nexus endorsements request"},
      {message(nexus_track_sotf_mod(site(), 1)), "Nexus track request"},
      {message(nexus_untrack_sotf_mod(site(), 1)), "Nexus untrack request"},
      {message(nexus_endorse_sotf_mod(site(), 1, "1")), "Nexus endorse request"},
      {message(nexus_fetch_sotf_mods_graphql(site(), 0, 1)), "Nexus catalog sync request"},
  };
  // The whole message is compared, so nothing may stand between the label and the status text.
  for (const auto& [failure, label] : cases) EXPECT_EQ(failure, label + " failed: 404 Not Found");
}

TEST_F(CatalogueCommandsTest, A401ExpiresTheTokenAndTheNextCommandRefreshesFirst) {
  const std::string details = h.api_path("/v1/games/sonsoftheforest/mods/1.json");
  h.site.answer(details, json_answer(401, R"({"message":"Token expired"})"));
  EXPECT_EQ(text(nexus_fetch_mod_details(site(), 1)),
            "error: Nexus mod details request failed: Nexus Mods did not accept the sign-in. Try again, or sign in again "
            "if this keeps happening.");
  // One refresh has taken place so far, the one before the first request. The 401 marks the token
  // as expired but does not start another refresh within the same command.
  EXPECT_EQ(h.site.requests_to(h.token_path()).size(), 1u);
  // The new token answer has to be in place before the next command, which refreshes before it
  // sends its own request. The Authorization header checked at the end shows that access-2 was
  // used.
  h.site.answer(h.token_path(), testing::token_answer("access-2", 3600, std::nullopt));
  h.site.answer(details, json_answer(200, "{}"));
  ASSERT_TRUE(nexus_fetch_mod_details(site(), 1));
  EXPECT_EQ(h.site.requests_to(h.token_path()).size(), 2u);
  EXPECT_EQ(h.api_requests().back().header("Authorization"), "Bearer access-2");
}

TEST_F(CatalogueCommandsTest, ABodyThatIsNotJsonFailsStrictReading) {
  // The status is 200, so the failure comes from reading the body. Unlike the tracking command
  // given "OK", this fetch puts "error decoding response body: " before the parser's message.
  h.site.answer(h.api_path("/v1/user/endorsements.json"), json_answer(200, "<html>"));
  EXPECT_EQ(text(nexus_fetch_user_endorsements(site())),
            "error: error decoding response body: " + json::parse("<html>").error().message);
}

}  // namespace
}  // namespace kestrine::nexus
