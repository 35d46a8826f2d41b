// The mod-site commands as the page calls them: by name, with JSON arguments.
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "app/command_call.h"
#include "app/dispatcher.h"
#include "nexus/mod_site_harness.h"

namespace kestrine::app {
namespace {

using testing::Call;
using testing::call_command;
using testing::ModSiteHarness;

class NexusCommandsTest : public ::testing::Test {
 protected:
  ModSiteHarness h;
  // The services hold a plain pointer to the harness's mod site, and this initializer reads h.
  // Members are built in declaration order and destroyed in reverse, so h must stay declared above
  // the dispatcher: it then exists before the pointer is taken and outlives its user.
  Dispatcher dispatcher{[this] {
    Services services;
    services.mod_site = h.mod_site.get();
    return services;
  }()};
};

TEST_F(NexusCommandsTest, SignInCommandsAndLinksAreAnsweredOnTheCallingThread) {
  Call begin("nexus_begin_sign_in", "{}");
  ASSERT_TRUE(dispatcher.dispatch(begin.invocation));
  // Checked before wait(), because waiting would also accept an answer that arrives later from
  // another thread, and the test would no longer show that the command was answered during
  // dispatch.
  ASSERT_TRUE(begin.answered_now());
  auto started = begin.wait();
  ASSERT_TRUE(started.success) << started.json;
  EXPECT_TRUE(started.json.starts_with(R"({"attempt":1,"url":"https://users.nexus.test/oauth/authorize?client_id=)"))
      << started.json;

  struct Case {
    std::string command;
    std::string args;
    bool success;
    std::string json;
  };
  // These run in order after the sign-in begun above, so an attempt is open when the nonsense code
  // is pasted and the refusal concerns the code itself. The wrong inputs fail at two levels: a
  // missing or mistyped argument gives an "invalid args" message, while a well-formed string with
  // unusable content gives a sentence for the user.
  const Case cases[] = {
      {"nexus_finish_sign_in", R"({})", false,
       R"("invalid args `pasted` for command `nexus_finish_sign_in`: command nexus_finish_sign_in missing required key pasted")"},
      {"nexus_finish_sign_in", R"({"pasted":"nonsense"})", false,
       R"("That isn't the code from the Nexus Mods page. Select Having issues? there, use its copy button, then paste here.")"},
      {"open_nxm_link", R"({"url":"nxm://sonsoftheforest/mods/1/files/2"})", true, "null"},
      {"open_nxm_link", R"({"url":"https://example.test/"})", false,
       R"("This is not a Sons of the Forest file link from Nexus Mods.")"},
      {"open_nxm_link", R"({"url":7})", false,
       R"("invalid args `url` for command `open_nxm_link`: invalid type: integer `7`, expected a string")"},
  };
  for (const auto& c : cases) {
    Call call(c.command, c.args);
    ASSERT_TRUE(dispatcher.dispatch(call.invocation)) << c.command;
    ASSERT_TRUE(call.answered_now()) << c.command;
    auto answer = call.wait();
    EXPECT_EQ(answer.success, c.success) << c.command << " " << c.args;
    EXPECT_EQ(answer.json, c.json) << c.command << " " << c.args;
  }
  // The accepted link is followed in the table by two refused ones. It is still the last thing
  // opened, so neither of those was passed on.
  EXPECT_EQ(h.browser.opened.back().second, "nxm://sonsoftheforest/mods/1/files/2");
}

TEST_F(NexusCommandsTest, SessionAndSignOutRunAsTasks) {
  auto session = call_command(dispatcher, "nexus_get_session", "{}");
  ASSERT_TRUE(session.success);
  // With no sign-in stored, the session is a successful answer that says not connected, with a
  // null error, and not a failed command.
  EXPECT_EQ(session.json, R"({"is_connected":false,"user":null,"rate_limit":null,"error":null})");
  auto signed_out = call_command(dispatcher, "nexus_sign_out", "{}");
  ASSERT_TRUE(signed_out.success);
  EXPECT_EQ(signed_out.json, "null");
  // Signing out has to read the credential store, so a failing read must reach the page as an
  // error. A null answer here would tell the user they were signed out while the keyring could not
  // even be used.
  h.credentials.fail(testing::MemoryCredentialStore::Call::Read, "locked");
  signed_out = call_command(dispatcher, "nexus_sign_out", "{}");
  ASSERT_FALSE(signed_out.success);
  EXPECT_EQ(signed_out.json, R"("Could not use the desktop keyring for the Nexus Mods sign-in: locked")");
}

// The six rate-limit headers every answer below carries, and how the page receives them.
const std::vector<std::pair<std::string, std::string>> kRateHeaders = {
    {"X-RL-Hourly-Limit", "100"},   {"X-RL-Hourly-Remaining", "99"},  {"X-RL-Hourly-Reset", "2025-01-01T01:00:00+00:00"},
    {"X-RL-Daily-Limit", "20000"}, {"X-RL-Daily-Remaining", "19999"}, {"X-RL-Daily-Reset", "2025-01-02T00:00:00+00:00"},
};
// The values stay strings, as they came in the headers: a limit of 100 is written "100" and not as
// a number. The text is compared byte for byte, so the order of the keys matters too.
constexpr std::string_view kRateJson =
    R"({"hourly_limit":"100","hourly_remaining":"99","hourly_reset":"2025-01-01T01:00:00+00:00",)"
    R"("daily_limit":"20000","daily_remaining":"19999","daily_reset":"2025-01-02T00:00:00+00:00"})";

// Each case stages one site answer, runs one command, compares the page's answer and then looks at
// the request that reached the site. A table row thus covers both directions of a command.
TEST_F(NexusCommandsTest, CatalogueAndAccountCommandsSendTheirRequestAndAnswerTheBodyBesideTheRateLimits) {
  struct Case {
    std::string command;
    std::string args;
    std::string method;
    std::string target;  // path and query as sent
    std::string form;    // the body sent as a form; empty for none
    std::string site_body;
    std::string answer;  // the command's answer, the rate limits after it
  };
  // The site's bodies come back parsed and written out again: members in name order, a repeated
  // member keeping its last value.
  const std::string body = R"({"name":"Mod","files":[1],"author":{"z":1,"a":2},"name":"Mod 2"})";
  // The sorting reaches nested objects as well: the author's z and a change places, while array
  // elements keep their order. The first name, "Mod", gives way to "Mod 2".
  const std::string sorted = R"({"author":{"a":2,"z":1},"files":[1],"name":"Mod 2"})";
  // The answers here lack their closing brace on purpose: the loop appends the rate limits and the
  // brace, so {"endorsements":[] becomes {"endorsements":[],"rate_limit":{...}}. Some rows also
  // pin a change of content: file_updates is dropped from the file list, an empty body from the
  // untrack call becomes an empty result object, and the version " 1.2.0 " is sent trimmed as
  // version=1.2.0.
  const Case cases[] = {
      {"nexus_fetch_sotf_mods", R"({"view":"updated"})", "GET", "/v1/games/sonsoftheforest/mods/updated.json?period=1m",
       "", "[" + body + "]", R"({"mods":[)" + sorted + "]"},
      {"nexus_fetch_mod_details", R"({"modId":42})", "GET", "/v1/games/sonsoftheforest/mods/42.json", "", body,
       R"({"details":)" + sorted},
      {"nexus_fetch_mod_files", R"({"modId":42})", "GET", "/v1/games/sonsoftheforest/mods/42/files.json", "",
       R"({"files":[{"file_id":7}],"file_updates":[]})", R"({"files":[{"file_id":7}])"},
      {"nexus_fetch_mod_changelogs", R"({"modId":42})", "GET", "/v1/games/sonsoftheforest/mods/42/changelogs.json", "",
       R"({"1.0":["First"]})", R"({"changelogs":{"1.0":["First"]})"},
      {"nexus_fetch_sotf_game_info", "{}", "GET", "/v1/games/sonsoftheforest.json", "", body, R"({"game":)" + sorted},
      {"nexus_fetch_user_tracked_mods", "{}", "GET", "/v1/user/tracked_mods.json", "",
       R"([{"mod_id":42,"domain_name":"sonsoftheforest"}])",
       R"({"tracked_mods":[{"domain_name":"sonsoftheforest","mod_id":42}])"},
      {"nexus_fetch_user_endorsements", "{}", "GET", "/v1/user/endorsements.json", "", R"([])",
       R"({"endorsements":[])"},
      {"nexus_track_sotf_mod", R"({"modId":42})", "POST", "/v1/user/tracked_mods.json?domain_name=sonsoftheforest",
       "mod_id=42", R"({"message":"User 1 is now tracking mod: 42"})",
       R"({"result":{"message":"User 1 is now tracking mod: 42"})"},
      {"nexus_untrack_sotf_mod", R"({"modId":42})", "DELETE", "/v1/user/tracked_mods.json?domain_name=sonsoftheforest",
       "mod_id=42", "", R"({"result":{})"},
      {"nexus_endorse_sotf_mod", R"({"modId":42,"version":" 1.2.0 "})", "POST",
       "/v1/games/sonsoftheforest/mods/42/endorse.json", "version=1.2.0", R"({"status":"Endorsed"})",
       R"({"result":{"status":"Endorsed"})"},
  };
  // The Authorization check in the loop expects this very token, so the two strings must change
  // together.
  h.store_sign_in("access-1");
  for (const auto& c : cases) {
    // The answer is staged by path alone, so the query is cut off first. For a target without a
    // question mark, find returns npos and substr keeps the whole string. The full target, query
    // included, is compared further down.
    h.site.answer(h.api_path(c.target.substr(0, c.target.find('?'))), testing::json_answer(200, c.site_body, kRateHeaders));
    auto answered = call_command(dispatcher, c.command, c.args);
    ASSERT_TRUE(answered.success) << c.command << ": " << answered.json;
    // In the format string the first two {} are filled with the case's answer and the rate limits,
    // and the final }} is an escaped brace that closes the object left open in the table.
    EXPECT_EQ(answered.json, fmt::format(R"({},"rate_limit":{}}})", c.answer, kRateJson)) << c.command;

    auto seen = h.api_requests();
    ASSERT_FALSE(seen.empty());
    // The command has finished by now, so the last recorded request is its own. The reference
    // points into seen, which must stay alive for the checks below.
    const auto& request = seen.back();
    EXPECT_EQ(request.method, c.method) << c.command;
    EXPECT_EQ(request.target, c.target) << c.command;
    EXPECT_EQ(request.body, c.form) << c.command;
    // A GET must carry no Content-Type header at all, hence nullopt. Both POST and DELETE send
    // their fields as a form, even where the domain name travels in the query.
    EXPECT_EQ(request.header("Content-Type"),
              c.method == "GET" ? std::nullopt : std::optional<std::string>("application/x-www-form-urlencoded"))
        << c.command;
    EXPECT_EQ(request.header("Authorization"), "Bearer access-1") << c.command;
    EXPECT_EQ(request.header("User-Agent"), "Kestrine-Manager/0.3.0 (SonsOfTheForest; Windows; Publisher=Corvane)");
    EXPECT_EQ(request.header("Application-Name"), "Kestrine");
    EXPECT_EQ(request.header("Application-Version"), "0.3.0");
  }
  // One request a command, and one refresh for them all.
  EXPECT_EQ(h.api_requests().size(), std::size(cases));
  EXPECT_EQ(h.site.requests_to(h.token_path()).size(), 1u);
}

TEST_F(NexusCommandsTest, ArgumentsAreCheckedBeforeTheSignInAndBeforeAnyRequest) {
  struct Case {
    std::string command;
    std::string args;
    std::string message;
  };
  // The messages separate a wrong value from a wrong type: -1 is an integer outside u64, so it is
  // an invalid value, while 1.5 is an invalid type. 18446744073709551616 is 2^64, one more than
  // u64 can hold; it is read as a floating point number and quoted back in rounded form. With only
  // nexusFileId given, the missing fileId is what gets reported. The identifier " .\n" is refused
  // like a bare dot, although the message quotes it untrimmed.
  const Case cases[] = {
      {"nexus_fetch_mod_details", R"({"modId":-1})",
       "invalid args `modId` for command `nexus_fetch_mod_details`: invalid value: integer `-1`, expected u64"},
      {"nexus_fetch_mod_files", R"({"modId":1.5})",
       "invalid args `modId` for command `nexus_fetch_mod_files`: invalid type: floating point `1.5`, expected u64"},
      {"nexus_fetch_mod_changelogs", R"({"modId":"42"})",
       "invalid args `modId` for command `nexus_fetch_mod_changelogs`: invalid type: string \"42\", expected u64"},
      {"nexus_track_sotf_mod", R"({})",
       "invalid args `modId` for command `nexus_track_sotf_mod`: command nexus_track_sotf_mod missing required key modId"},
      {"nexus_untrack_sotf_mod", R"({"modId":18446744073709551616})",
       "invalid args `modId` for command `nexus_untrack_sotf_mod`: invalid type: floating point "
       "`18446744073709552000.0`, expected u64"},
      {"nexus_endorse_sotf_mod", R"({"modId":1,"version":1.2})",
       "invalid args `version` for command `nexus_endorse_sotf_mod`: invalid type: floating point `1.2`, expected a "
       "string"},
      {"nexus_fetch_sotf_mods", R"({"view":null})",
       "invalid args `view` for command `nexus_fetch_sotf_mods`: invalid type: null, expected a string"},
      {"nexus_fetch_sotf_mods_graphql", R"({"offset":0})",
       "invalid args `count` for command `nexus_fetch_sotf_mods_graphql`: command nexus_fetch_sotf_mods_graphql missing "
       "required key count"},
      {"nexus_fetch_sotf_mods_graphql", R"({"offset":-5,"count":1})",
       "invalid args `offset` for command `nexus_fetch_sotf_mods_graphql`: invalid value: integer `-5`, expected u64"},
      {"nexus_fetch_file_dependencies", R"({"nexusFileId":"abc"})",
       "invalid args `fileId` for command `nexus_fetch_file_dependencies`: command nexus_fetch_file_dependencies "
       "missing required key fileId"},
      {"nexus_fetch_file_dependencies", R"({"fileId":7,"nexusFileId":5})",
       "invalid args `nexusFileId` for command `nexus_fetch_file_dependencies`: invalid type: integer `5`, expected a "
       "string"},
      // A dot segment would move the token-bearing request to another address of the API.
      {"nexus_fetch_file_dependencies", R"({"fileId":7,"nexusFileId":".."})",
       "invalid args `nexusFileId` for command `nexus_fetch_file_dependencies`: invalid value: string \"..\", expected "
       "a file version identifier other than `.` or `..`"},
      {"nexus_fetch_file_dependencies", R"({"fileId":7,"nexusFileId":" .\n"})",
       "invalid args `nexusFileId` for command `nexus_fetch_file_dependencies`: invalid value: string \" .\\n\", "
       "expected a file version identifier other than `.` or `..`"},
  };
  // A sign-in is stored so that its absence cannot be what stops these commands. Each refusal must
  // come from the arguments.
  h.store_sign_in();
  for (const auto& c : cases) {
    auto answered = call_command(dispatcher, c.command, c.args);
    EXPECT_FALSE(answered.success) << c.command << " " << c.args;
    // The failure is itself a JSON string, so quote() adds the outer quotes and escapes those
    // inside, as around "42".
    EXPECT_EQ(answered.json, json::quote(c.message)) << c.command << " " << c.args;
  }
  // This counts requests of all kinds to the fake site, so a token refresh made before the
  // argument check would fail the test too.
  EXPECT_TRUE(h.site.requests().empty());
}

TEST_F(NexusCommandsTest, WithoutASignInNoCommandReachesTheSite) {
  // The arguments are valid ones at the edge of what is accepted: zero for the numbers, no version
  // for the endorsement, and "....", which passes because only one or two dots are refused. If any
  // were rejected, the message would be about the arguments and not about the sign-in.
  const std::pair<std::string, std::string> commands[] = {
      {"nexus_fetch_sotf_mods", R"({"view":"trending"})"},
      {"nexus_fetch_mod_details", R"({"modId":0})"},
      {"nexus_fetch_mod_files", R"({"modId":0})"},
      {"nexus_fetch_mod_changelogs", R"({"modId":0})"},
      {"nexus_fetch_sotf_game_info", "{}"},
      {"nexus_fetch_user_tracked_mods", "{}"},
      {"nexus_fetch_user_endorsements", "{}"},
      {"nexus_track_sotf_mod", R"({"modId":0})"},
      {"nexus_untrack_sotf_mod", R"({"modId":0})"},
      {"nexus_endorse_sotf_mod", R"({"modId":0})"},
      {"nexus_fetch_sotf_mods_graphql", R"({"offset":0,"count":0})"},
      {"nexus_fetch_file_dependencies", R"({"fileId":0,"nexusFileId":"...."})"},
  };
  for (const auto& [command, args] : commands) {
    auto answered = call_command(dispatcher, command, args);
    EXPECT_FALSE(answered.success) << command;
    EXPECT_EQ(answered.json, R"("Sign in with Nexus Mods first.")") << command;
  }
  EXPECT_TRUE(h.site.requests().empty());
}

}  // namespace
}  // namespace kestrine::app
