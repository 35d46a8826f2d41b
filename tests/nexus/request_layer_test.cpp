/*
 * Checks the HTTP layer against a fake site on loopback, from building a client to reading its
 * answer. Building validates the token, sending turns a status outside the success range into an
 * error, and the body is then read either strictly, together with the rate limits, or leniently
 * from the sent response. The fixture's client() and get() use the settings as they are at the
 * call, so a test changes settings and scripts the site before calling them.
 */
#include "nexus/request_layer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/outside_hosts.h"
#include "fixtures/fake_mod_site.h"

namespace kestrine::nexus {
namespace {

using testing::FakeModSite;
using testing::json_answer;
using testing::response;
using testing::response_head;
using testing::SeenRequest;
using testing::ServerConnection;

// Host and path without a scheme, the form in which the fake site is scripted; get() builds the
// full URL of the same resource.
const std::string kGamePath = fmt::format("{}/v1/games/sonsoftheforest.json", FakeModSite::kApiHost);

TEST(ModSiteSettingsTest, TheProgramReachesTheBuildsHostsOverHttpsWithinItsLimits) {
  ModSiteSettings settings = ModSiteSettings::production();
  EXPECT_EQ(settings.api_base, fmt::format("https://{}", outside_hosts::mod_site_api));
  EXPECT_EQ(settings.sign_in_base, fmt::format("https://{}", outside_hosts::mod_site_sign_in));
  EXPECT_EQ(settings.connect_timeout, std::chrono::seconds(10));
  EXPECT_EQ(settings.total_timeout, std::chrono::seconds(30));
  // Routes and a CA file belong to the test transport. In production both have to stay unset, so
  // that requests go to the hosts named in the URLs.
  EXPECT_TRUE(settings.transport.routes.empty());
  EXPECT_EQ(settings.transport.ca_file, std::nullopt);
}

class RequestLayerTest : public ::testing::Test {
 protected:
  FakeModSite site;
  // A copy, so a test can change limits or addresses for itself. A client that is already built
  // should not be expected to follow.
  ModSiteSettings settings = site.settings();
  // Counts the calls of the callback given to the client, which reports that the access token was
  // refused.
  std::atomic<int> refused{0};

  ApiClient client(std::string_view token = "access-1") {
    // The callback captures the fixture, so a client must not outlive the test that built it.
    auto built = build_api_client(settings, token, [this] { ++refused; });
    // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns a client.
    EXPECT_TRUE(built) << built.error().message;
    return std::move(*built);
  }

  http::Request get(std::string_view path = "/v1/games/sonsoftheforest.json") {
    http::Request request;
    request.url = settings.api_base + std::string(path);
    return request;
  }
};

TEST_F(RequestLayerTest, ApiRequestsCarryTheTokenAndTheProgramsIdentification) {
  site.answer(kGamePath, json_answer(200, R"({"name":"Sons Of The Forest"})"));
  auto answer = client("access-1").fetch_api_json(get(), "Nexus game metadata request");
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(json::write(answer->body), R"({"name":"Sons Of The Forest"})");

  auto seen = site.requests();
  // ASSERT stops the test here when no request arrived, since the lines below index the first one.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/v1/games/sonsoftheforest.json");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer access-1");
  EXPECT_EQ(seen[0].header("User-Agent"), "Kestrine-Manager/0.3.0 (SonsOfTheForest; Windows; Publisher=Corvane)");
  EXPECT_EQ(seen[0].header("Application-Name"), "Kestrine");
  EXPECT_EQ(seen[0].header("Application-Version"), "0.3.0");
}

TEST_F(RequestLayerTest, SignInRequestsCarryTheIdentificationButNoToken) {
  site.answer(fmt::format("{}/oauth/token", FakeModSite::kSignInHost), json_answer(200, "{}"));
  auto signing_in = build_sign_in_client(settings);
  ASSERT_TRUE(signing_in);
  // The sign-in client takes a bare path and puts the sign-in base in front of it. The fields hold
  // characters that form encoding must change.
  auto answer = signing_in->post_form("/oauth/token", {{"a b", "x/y:z"}, {"c", "é"}});
  ASSERT_TRUE(answer) << answer.error().message;

  auto seen = site.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(seen[0].header("User-Agent"), "Kestrine-Manager/0.3.0 (SonsOfTheForest; Windows; Publisher=Corvane)");
  EXPECT_EQ(seen[0].header("Application-Name"), "Kestrine");
  EXPECT_EQ(seen[0].header("Application-Version"), "0.3.0");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/x-www-form-urlencoded");
  // Form encoding writes a space as `+`, where a path would have `%20`. Slash and colon are
  // escaped, é becomes its two UTF-8 bytes, and the fields keep their order.
  EXPECT_EQ(seen[0].body, "a+b=x%2Fy%3Az&c=%C3%A9");
}

TEST_F(RequestLayerTest, AnAuthorizationValueWithAControlByteIsRefusedBeforeAnythingIsSent) {
  // A line break in a header value would end the header early, so control bytes are refused, DEL
  // (7F) among them. Tab and the bytes from 80 up are accepted. The NUL case gives its length, 8,
  // because a plain literal would be cut off after `nul`.
  const std::pair<std::string, bool> cases[] = {
      {"line\nfeed", false}, {"carriage\rreturn", false}, {std::string("nul\0byte", 8), false},
      {"delete\x7f", false}, {"bell\x07", false},          {"tab\tinside", true},
      {"high\x80\xff", true}, {"plain", true},
  };
  for (const auto& [token, accepted] : cases) {
    // The callback can be left empty here, as no request is sent that could be refused.
    auto built = build_api_client(settings, token, {});
    EXPECT_EQ(built.has_value(), accepted) << token;
    if (!built) {
      EXPECT_EQ(built.error().message, "Nexus Mods returned an unusable sign-in. Sign in again.");
    }
  }
  EXPECT_TRUE(site.requests().empty());
}

TEST_F(RequestLayerTest, StatusesOutsideTheSuccessRangeFailWithTheLabel) {
  struct Case {
    int status;
    std::string message;
  };
  // 599 has no standard reason phrase and gets a placeholder. 401 keeps the label but replaces the
  // status text with advice to the user.
  const Case cases[] = {
      {404, "Nexus mod details request failed: 404 Not Found"},
      {403, "Nexus mod details request failed: 403 Forbidden"},
      {429, "Nexus mod details request failed: 429 Too Many Requests"},
      {302, "Nexus mod details request failed: 302 Found"},
      {500, "Nexus mod details request failed: 500 Internal Server Error"},
      {599, "Nexus mod details request failed: 599 <unknown status code>"},
      {401, "Nexus mod details request failed: Nexus Mods did not accept the sign-in. Try again, or sign in again if "
            "this keeps happening."},
  };
  for (const auto& c : cases) {
    // Every case carries the Location header, though only the 302 gives it a meaning.
    site.answer(kGamePath, response(c.status, R"({"message":"no"})",
                                    {{"Location", "https://api.nexus.test/elsewhere"}, {"X-RL-Hourly-Remaining", "7"}}));
    // The counter runs on through the loop, so each case compares the difference and not the
    // total.
    int refused_before = refused;
    auto answer = client().send_api_request(get(), "Nexus mod details request");
    ASSERT_FALSE(answer) << c.status;
    EXPECT_EQ(answer.error().message, c.message);
    // Only a 401 expires the access token.
    EXPECT_EQ(refused - refused_before, c.status == 401 ? 1 : 0) << c.status;
  }
  // A redirect is the answer: nothing went to the address it named.
  EXPECT_TRUE(site.requests_to(fmt::format("{}/elsewhere", FakeModSite::kApiHost)).empty());
  // One request per case: the redirect was not followed and the 401 was not tried again.
  EXPECT_EQ(site.requests().size(), std::size(cases));
}

TEST_F(RequestLayerTest, NoAnswerFailsWithTheClientsDescriptionAlone) {
  // Both changes come before client() and get(), which read them. The request then goes to a
  // loopback port where no server is expected.
  settings.transport.routes.clear();
  settings.api_base = "https://127.0.0.1:1";
  auto answer = client().send_api_request(get(), "Nexus request");
  ASSERT_FALSE(answer);
  // The label is added to refused statuses only. A caller that wants it on a connection failure
  // has to add it itself.
  EXPECT_EQ(answer.error().message.find("Nexus request"), std::string::npos) << answer.error().message;
  EXPECT_NE(answer.error().message.find("error sending request"), std::string::npos) << answer.error().message;
}

TEST_F(RequestLayerTest, TheTotalTimeLimitCoversTheBody) {
  settings.total_timeout = std::chrono::milliseconds(500);
  site.on(kGamePath, [](const SeenRequest&, ServerConnection& c) {
    // The head arrives at once and announces 100 bytes, but only 11 follow. The time therefore
    // runs out while the body is being read, which a limit covering just the wait for the head
    // would miss.
    c.write(response_head(200, {{"Content-Length", "100"}}) + "{\"partial\":");
    // Keeps the connection open well past the 500 ms limit. Closing it would end the read as a
    // cut-off body before the limit could act.
    c.wait(std::chrono::seconds(20));
  });
  auto answer = client().fetch_api_json(get(), "Nexus request");
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().message.find("error reading the response body"), std::string::npos) << answer.error().message;
}

TEST_F(RequestLayerTest, RateLimitHeadersAreCopiedAsTextFromEveryAnswer) {
  // Header names match in any case. A value that is not plain ASCII is dropped as if the header
  // were missing, so `daily_limit` stays empty here.
  auto limits = read_rate_limit({
      {"x-rl-hourly-limit", "100"},
      {"X-RL-Hourly-Remaining", "99"},
      {"X-RL-HOURLY-RESET", "2025-01-01T00:00:00+00:00"},
      {"X-RL-Hourly-Remaining", "98"},      // repeated: the first counts
      {"X-RL-Daily-Limit", "caf\xc3\xa9"},  // not plain ASCII
      {"X-RL-Daily-Remaining", "a\tb"},     // a tab is allowed
  });
  EXPECT_EQ(limits.hourly_limit, "100");
  EXPECT_EQ(limits.hourly_remaining, "99");
  EXPECT_EQ(limits.hourly_reset, "2025-01-01T00:00:00+00:00");
  EXPECT_EQ(limits.daily_limit, std::nullopt);
  EXPECT_EQ(limits.daily_remaining, "a\tb");
  EXPECT_EQ(limits.daily_reset, std::nullopt);
  // Absent values are written as null, not left out. The backslash in the raw string is the JSON
  // escape for the tab.
  EXPECT_EQ(json::to_text(limits),
            R"({"hourly_limit":"100","hourly_remaining":"99","hourly_reset":"2025-01-01T00:00:00+00:00",)"
            R"("daily_limit":null,"daily_remaining":"a\tb","daily_reset":null})");
  // DEL is below 80 but is a control character, so the value is dropped.
  EXPECT_EQ(read_rate_limit({{"X-RL-Hourly-Limit", "\x7f"}}).hourly_limit, std::nullopt);

  // Through a real answer.
  site.answer(kGamePath, json_answer(200, "[]", {{"X-RL-Hourly-Remaining", "99"}, {"X-RL-Daily-Limit", "20000"}}));
  auto answer = client().fetch_api_json(get(), "Nexus request");
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->rate_limit.hourly_remaining, "99");
  EXPECT_EQ(answer->rate_limit.daily_limit, "20000");
  EXPECT_EQ(answer->rate_limit.daily_reset, std::nullopt);
}

TEST_F(RequestLayerTest, StrictReadingRefusesBodiesThatAreNotOneJsonValue) {
  // In the third case a complete value is followed by a second one. Strict reading must look past
  // the first value to refuse it. The empty body fails as well, unlike in lenient reading.
  const std::pair<std::string, std::string> cases[] = {
      {"", "error decoding response body: "},
      {"OK", "error decoding response body: "},
      {"{} {}", "error decoding response body: "},
  };
  for (const auto& [body, prefix] : cases) {
    site.answer(kGamePath, json_answer(200, body));
    auto answer = client().fetch_api_json(get(), "Nexus request");
    ASSERT_FALSE(answer) << body;
    EXPECT_TRUE(answer.error().message.starts_with(prefix)) << answer.error().message;
    EXPECT_EQ(answer.error().message, prefix + json::parse(body).error().message);
  }
  // Any kind of JSON value is accepted at the top level, and a repeated key, `b` in the last body,
  // is no error.
  for (const char* body : {"null", "12.5", "\"text\"", "[1,2]", R"({"b":1,"a":2,"b":3})"}) {
    site.answer(kGamePath, json_answer(200, body));
    auto answer = client().fetch_api_json(get(), "Nexus request");
    ASSERT_TRUE(answer) << body << ": " << answer.error().message;
  }
}

TEST_F(RequestLayerTest, BodiesAreCappedAt32MiB) {
  const std::string too_large = "error decoding response body: the answer is larger than 33554432 bytes";
  // A body of exactly the limit is read.
  std::string exactly('"' + std::string(kAnswerSizeLimit - 2, 'a') + '"');
  site.answer(kGamePath, json_answer(200, exactly));
  auto answer = client().fetch_api_json(get(), "Nexus request");
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->body.as_string()->size(), kAnswerSizeLimit - 2);

  // One byte more, announced: refused before the body is read.
  site.answer(kGamePath, response_head(200, {{"Content-Length", std::to_string(kAnswerSizeLimit + 1)}}));
  answer = client().fetch_api_json(get(), "Nexus request");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, too_large);

  // One byte more, with no length announced: refused once the limit is passed.
  site.on(kGamePath, [&exactly](const SeenRequest&, ServerConnection& c) {
    // The added space is legal after a JSON value, so only the size can cause the refusal. With no
    // length given, the client has to count bytes as they arrive.
    c.write(response_head(200) + exactly + " ");
  });
  answer = client().fetch_api_json(get(), "Nexus request");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, too_large);

  // The lenient reading says it the JSON reader's way: the description alone.
  site.answer(kGamePath, response_head(200, {{"Content-Length", std::to_string(kAnswerSizeLimit + 1)}}));
  auto sent = client().send_api_request(get(), "Nexus track request");
  // Sending succeeds despite the announced length: it judges the status, and the size is checked
  // when the body is read.
  ASSERT_TRUE(sent);
  auto lenient = read_lenient_json(sent->response);
  ASSERT_FALSE(lenient);
  EXPECT_EQ(lenient.error().message, "the answer is larger than 33554432 bytes");
}

TEST_F(RequestLayerTest, LenientReadingTurnsBlankBodiesIntoAnEmptyObject) {
  struct Case {
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string expected;  // the value written out, or the error
    bool ok;
  };
  // Blank means nothing but whitespace, or a lone byte-order mark. The byte E9 is é in both named
  // charsets and comes out as C3 A9. FF FE marks UTF-16 little-endian and FE FF big-endian; those
  // bodies contain NUL bytes, so their length of 8 is given. In the `[1]` case the UTF-8 mark wins
  // over the declared utf-16le.
  const Case cases[] = {
      {"", {}, "{}", true},
      {"  \n\r\n\t ", {}, "{}", true},
      {"\xEF\xBB\xBF", {}, "{}", true},
      {R"({"success":true})", {}, R"({"success":true})", true},
      {"OK", {}, json::parse("OK").error().message, false},
      // The charset names the encoding; a byte-order mark overrides it.
      {"\"caf\xe9\"", {{"Content-Type", "application/json; charset=ISO-8859-1"}}, "\"caf\xc3\xa9\"", true},
      {"\"caf\xe9\"", {{"Content-Type", "application/json;charset=\"windows-1252\""}}, "\"caf\xc3\xa9\"", true},
      {std::string("\xFF\xFE\"\0x\0\"\0", 8), {{"Content-Type", "application/json; charset=ISO-8859-1"}}, "\"x\"", true},
      {std::string("\xFE\xFF\0\"\0y\0\"", 8), {}, "\"y\"", true},
      {"\xEF\xBB\xBF[1]", {{"Content-Type", "text/plain; charset=utf-16le"}}, "[1]", true},
      // Unknown charset: UTF-8; malformed sequences become U+FFFD.
      {"\"a\xff\"", {{"Content-Type", "application/json; charset=no-such-encoding"}}, "\"a\xef\xbf\xbd\"", true},
  };
  for (const auto& c : cases) {
    site.answer(kGamePath, response(200, c.body, c.headers));
    auto sent = client().send_api_request(get(), "Nexus track request");
    ASSERT_TRUE(sent) << sent.error().message;
    auto value = read_lenient_json(sent->response);
    // ASSERT ends the test on a mismatch, so the comparison below reads a value or an error as the
    // case intends.
    ASSERT_EQ(value.has_value(), c.ok) << c.body;
    EXPECT_EQ(value ? json::write(*value) : value.error().message, c.expected) << c.body;
  }
}

}  // namespace
}  // namespace kestrine::nexus
