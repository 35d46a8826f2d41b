/*
 * Checks how an OAuth token request turns each kind of server answer into an outcome, and what the
 * token and revocation requests look like on the wire. A fake site is given an answer for a host
 * and path, the real request code runs against it, and the site's record of requests is then read
 * back. Outcomes are variants, so they are flattened to one line of text before they are compared.
 */
#include "nexus/token_request.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include <fmt/format.h>

#include "fixtures/fake_mod_site.h"
#include "nexus/request_layer.h"

namespace kestrine::nexus {
namespace {

using testing::FakeModSite;
using testing::json_answer;
using testing::response;
using testing::response_head;

// Host and path together are the key both for setting the fake site's answer and for looking up
// the requests it received.
const std::string kTokenPath = fmt::format("{}/oauth/token", FakeModSite::kSignInHost);

// The outcome as one comparable text.
std::string describe(const TokenOutcome& outcome) {
  // The alternatives are tried in turn, and the last one is fetched with std::get, which throws if
  // TokenOutcome ever gains a fourth kind that has no branch here.
  if (const auto* token = std::get_if<TokenResponse>(&outcome)) {
    // An absent optional prints as "-", so a lifetime or refresh token that was null or missing
    // reads as "token a1 - -".
    return fmt::format("token {} {} {}", token->access_token,
                       token->expires_in ? std::to_string(*token->expires_in) : "-", token->refresh_token.value_or("-"));
  }
  if (const auto* refused = std::get_if<RefusedGrant>(&outcome)) return "refused: " + refused->detail;
  return "failure: " + std::get<TokenFailure>(outcome).message;
}

TEST(TokenRequestTest, EveryKindOfAnswerHasItsOutcome) {
  struct Case {
    // The whole HTTP answer as text, so a row can vary the status, the headers or the body.
    std::string answer;
    std::string outcome;
  };
  // The rows fix an order of precedence. A refusal needs both a 4xx status and one of the three
  // grant or client error codes: invalid_grant under a 500 stays a plain failure. The detail shown
  // is error_description, then error, then the status line, so {"error":1} under a 429 gives "429
  // Too Many Requests". Success is strict: a repeated access_token, a negative or quoted
  // expires_in, or a declared length one byte past kAnswerSizeLimit makes the answer unreadable.
  const Case cases[] = {
      // Success and its readable forms.
      {json_answer(200, R"({"access_token":"a1","expires_in":3600,"refresh_token":"r1","scope":"openid"})"),
       "token a1 3600 r1"},
      {json_answer(201, R"({"access_token":"a1","expires_in":null,"refresh_token":null})"), "token a1 - -"},
      {json_answer(200, R"({"access_token":"a1"})"), "token a1 - -"},
      // Unreadable success answers.
      {json_answer(200, "not json"), "failure: Nexus Mods returned an unreadable sign-in response."},
      {json_answer(200, ""), "failure: Nexus Mods returned an unreadable sign-in response."},
      {json_answer(200, R"({"refresh_token":"r1"})"), "failure: Nexus Mods returned an unreadable sign-in response."},
      {json_answer(200, R"({"access_token":"a1","access_token":"a2"})"),
       "failure: Nexus Mods returned an unreadable sign-in response."},
      {json_answer(200, R"({"access_token":"a1","expires_in":-5})"),
       "failure: Nexus Mods returned an unreadable sign-in response."},
      {json_answer(200, R"({"access_token":"a1","expires_in":"3600"})"),
       "failure: Nexus Mods returned an unreadable sign-in response."},
      {json_answer(200, R"(["a1"])"), "failure: Nexus Mods returned an unreadable sign-in response."},
      {response_head(200, {{"Content-Length", std::to_string(kAnswerSizeLimit + 1)}}),
       "failure: Nexus Mods returned an unreadable sign-in response."},
      // Refused grants: the code or refresh token is of no further use.
      {json_answer(400, R"({"error":"invalid_grant","error_description":"Code expired"})"), "refused: Code expired"},
      {json_answer(400, R"({"error":"invalid_grant"})"), "refused: invalid_grant"},
      {json_answer(401, R"({"error":"invalid_client","error_description":null})"), "refused: invalid_client"},
      {json_answer(403, R"({"error":"unauthorized_client","error_description":"Not allowed"})"), "refused: Not allowed"},
      // Other refusals.
      {json_answer(400, R"({"error":"invalid_request"})"), "failure: Nexus Mods sign-in failed: invalid_request"},
      {json_answer(400, R"({"error":"invalid_scope","error_description":"Bad scope"})"),
       "failure: Nexus Mods sign-in failed: Bad scope"},
      {json_answer(400, R"({"error_description":"Something broke"})"), "failure: Nexus Mods sign-in failed: Something broke"},
      {json_answer(400, R"({"message":"no"})"), "failure: Nexus Mods sign-in failed: 400 Bad Request"},
      {json_answer(400, "<html>"), "failure: Nexus Mods sign-in failed: 400 Bad Request"},
      {json_answer(429, R"({"error":1})"), "failure: Nexus Mods sign-in failed: 429 Too Many Requests"},
      {json_answer(500, R"({"error":"invalid_grant"})"), "failure: Nexus Mods sign-in failed: 500 Internal Server Error"},
      {response(302, "", {{"Location", "https://users.nexus.test/elsewhere"}}),
       "failure: Nexus Mods sign-in failed: 302 Found"},
  };
  // One site serves all rows, so its record of requests spans the whole loop.
  FakeModSite site;
  for (const auto& c : cases) {
    site.answer(kTokenPath, c.answer);
    EXPECT_EQ(describe(request_token(site.settings(), refresh_form("r0"))), c.outcome) << c.answer.substr(0, 200);
  }
  // Had the 302 row's redirect been followed, a request would have arrived at this address.
  EXPECT_TRUE(site.requests_to(fmt::format("{}/elsewhere", FakeModSite::kSignInHost)).empty());

  // The refresh form, as the site receives it.
  auto seen = site.requests_to(kTokenPath);
  // This has to stop the test, since seen[0] on an empty list is undefined behaviour.
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].method, "POST");
  // Each row sent the same form, so the first request can stand for them all.
  EXPECT_EQ(seen[0].body, "grant_type=refresh_token&client_id=kestrine&refresh_token=r0");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(seen[0].header("Authorization"), std::nullopt);
}

TEST(TokenRequestTest, NoAnswerIsReported) {
  ModSiteSettings settings;
  // Port 1 on the loopback address normally has no listener, so the connection fails at once and
  // needs no network.
  settings.sign_in_base = "https://127.0.0.1:1";
  std::string outcome = describe(request_token(settings, refresh_form("r0")));
  // Just the beginning is compared, because the rest of the text carries the transport's own
  // error.
  EXPECT_TRUE(outcome.starts_with("failure: Could not reach Nexus Mods: error sending request")) << outcome;
}

TEST(TokenRequestTest, RevocationSendsTheTokenWithItsHint) {
  FakeModSite site;
  // The slash and the space are there to test form encoding: "/" must become %2F and the space
  // "+", giving r%2F1+2.
  send_revocation(site.settings(), "r/1 2");
  auto seen = site.requests_to(fmt::format("{}/oauth/revoke", FakeModSite::kSignInHost));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, "token=r%2F1+2&client_id=kestrine&token_type_hint=refresh_token");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/x-www-form-urlencoded");
}

}  // namespace
}  // namespace kestrine::nexus
