/*
 * Checks how an access token becomes an account, which download links are handed to the browser
 * opener, and what the page is told about the session. The first two are tested on tables of input
 * and expected result. The session tests run the whole path against a test site and an in-memory
 * keyring: a stored refresh token is exchanged for an access token, one request to the game
 * address validates it, and the account is read from the token's own claims. The site's answers
 * have to be set before the call that uses them.
 */
#include "nexus/session_identity.h"

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "base/base64.h"
#include "nexus/mod_site_harness.h"

namespace kestrine::nexus {
namespace {

using testing::access_token_with_claims;
using testing::Event;
using testing::json_answer;
using testing::MemoryCredentialStore;
using testing::ModSiteHarness;
using testing::token_answer;

TEST(IdentityTest, TheAccountComesFromTheTokensClaims) {
  struct Case {
    std::string claims;
    std::optional<NexusUser> user;
  };
  // A numeric user.id decides, and sub is read only if that is missing, negative or not a number:
  // id 42 beats sub 7, while id -3 falls back to sub 0042, giving 42. An id of 0 or above 2^53 - 1
  // is refused outright even though sub holds a good 42. Role names match by exact case, so
  // LifetimePremium grants nothing, and a non-string role is skipped without losing the supporter
  // after it.
  const Case cases[] = {
      {R"({"sub":"7","user":{"id":42,"username":"Kelvin","membership_roles":["member","premium","supporter"]}})",
       NexusUser{42, "Kelvin", std::nullopt, std::nullopt, true, true}},
      {R"({"user":{"id":42,"membership_roles":["lifetimepremium"]}})",
       NexusUser{42, std::nullopt, std::nullopt, "lifetime", true, false}},
      {R"({"user":{"id":9007199254740991,"username":5,"membership_roles":["LifetimePremium",7,"supporter"]}})",
       NexusUser{9007199254740991, std::nullopt, std::nullopt, std::nullopt, false, true}},
      {R"({"user":{"id":"42","username":"Virginia"},"sub":"+42"})",
       NexusUser{42, "Virginia", std::nullopt, std::nullopt, false, false}},
      {R"({"user":{"id":-3},"sub":"0042"})", NexusUser{42, std::nullopt, std::nullopt, std::nullopt, false, false}},
      {R"({"user":"Kelvin","sub":"42"})", NexusUser{42, std::nullopt, std::nullopt, std::nullopt, false, false}},
      {R"({"user":{"membership_roles":"premium"},"sub":"9007199254740991"})",
       NexusUser{9007199254740991, std::nullopt, std::nullopt, std::nullopt, false, false}},
      // Refused.
      {R"({"user":{"id":0},"sub":"42"})", std::nullopt},
      {R"({"user":{"id":9007199254740992},"sub":"42"})", std::nullopt},
      {R"({"sub":"-42"})", std::nullopt},
      {R"({"sub":"42x"})", std::nullopt},
      {R"({"sub":"+"})", std::nullopt},
      {R"({"sub":""})", std::nullopt},
      {R"({"sub":"0"})", std::nullopt},
      {R"({"sub":"9007199254740992"})", std::nullopt},
      {R"({"sub":"99999999999999999999999"})", std::nullopt},
      {R"({"sub":42})", std::nullopt},
      {R"({})", std::nullopt},
      {R"([1])", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(identity_from_access_token(access_token_with_claims(c.claims)), c.user) << c.claims;
  }
}

// Just the part after the first full stop is decoded. An empty header, an absent signature and
// further parts make no difference to the result.
TEST(IdentityTest, TokensThatAreNotOfTheSitesForm) {
  // This JSON is 12 bytes, which is exactly 16 base64 characters, so the == added below is surplus
  // padding that the reader tolerates.
  std::string claims = base64_encode(R"({"sub":"42"})", Base64Alphabet::UrlSafe, Base64Padding::None);
  EXPECT_TRUE(identity_from_access_token("h." + claims));
  EXPECT_TRUE(identity_from_access_token("h." + claims + "==.s.t"));
  EXPECT_TRUE(identity_from_access_token("." + claims + "."));
  const std::string refused[] = {
      claims,                                                                              // no full stop
      "h.@@@.s",                                                                           // not base64url
      "h." + base64_encode(R"({"sub":"42"})", Base64Alphabet::Standard, Base64Padding::None) + "+.s",
      "h." + base64_encode("not json", Base64Alphabet::UrlSafe, Base64Padding::None) + ".s",
      "h..s",
  };
  for (const auto& token : refused) EXPECT_EQ(identity_from_access_token(token), std::nullopt) << token;
}

// The whole text must match, with nothing trimmed, lowercased or dropped. Mod numbers take 1 to 10
// ASCII digits and file numbers 1 to 12, so 1234567890 passes as a mod and 12345678901 does not. A
// digit from another script, as in the last row, is refused too.
TEST(DownloadLinkTest, OnlyAFileLinkOfThisGameIsHandedOver) {
  const std::pair<std::string, bool> cases[] = {
      {"nxm://sonsoftheforest/mods/123/files/456", true},
      {"nxm://sonsoftheforest/mods/1234567890/files/123456789012", true},
      {"nxm://sonsoftheforest/mods/0/files/0", true},
      {"nxm://sonsoftheforest/mods/123/files/456?key=abc&expires=1", false},
      {"NXM://sonsoftheforest/mods/123/files/456", false},
      {"nxm://SonsOfTheForest/mods/123/files/456", false},
      {" nxm://sonsoftheforest/mods/123/files/456", false},
      {"nxm://sonsoftheforest/mods/123/files/456\n", false},
      {"nxm://sonsoftheforest/mods/12345678901/files/456", false},
      {"nxm://sonsoftheforest/mods/123/files/1234567890123", false},
      {"nxm://sonsoftheforest/mods//files/456", false},
      {"nxm://sonsoftheforest/mods/12a/files/456", false},
      {"nxm://sonsoftheforest/mods/123/files/", false},
      {"nxm://skyrim/mods/123/files/456", false},
      {"nxm://sonsoftheforest/mods/\xd9\xa1/files/456", false},
  };
  testing::RecordingBrowser browser;
  for (const auto& [url, valid] : cases) {
    auto opened = open_nxm_link(url, &browser);
    EXPECT_EQ(opened.has_value(), valid) << url;
    if (!valid) {
      EXPECT_EQ(opened.error().message, "This is not a Sons of the Forest file link from Nexus Mods.");
    }
  }
  // Three rows are valid, so a count of three shows that no refused link got as far as the
  // browser.
  EXPECT_EQ(browser.opened.size(), 3u);
  EXPECT_EQ(browser.opened.front(), (std::pair<std::string, std::string>{"open", "nxm://sonsoftheforest/mods/123/files/456"}));

  browser.fails = true;
  auto opened = open_nxm_link("nxm://sonsoftheforest/mods/123/files/456", &browser);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message,
            "No program is registered for Nexus download links. Install Vortex or another mod manager that handles them.");
}

class SessionTest : public ::testing::Test {
 protected:
  ModSiteHarness h;
  const std::string access = access_token_with_claims(
      R"({"sub":"42","user":{"id":42,"username":"Kelvin","membership_roles":["premium"]}})");

  // Comparing the whole JSON text pins the field names, their order and the explicit nulls that
  // the page receives.
  std::string session() { return json::to_text(h.mod_site->nexus_get_session()); }
};

TEST_F(SessionTest, NoSignInIsNotConnectedWithoutAnError) {
  h.credentials.put(kLegacyApiKeyEntry, "old-api-key");
  EXPECT_EQ(session(), R"({"is_connected":false,"user":null,"rate_limit":null,"error":null})");
  EXPECT_TRUE(h.site.requests().empty());
  // Every call removes the older version's API key.
  EXPECT_EQ(h.credentials.secret(kLegacyApiKeyEntry), std::nullopt);
}

TEST_F(SessionTest, AWorkingTokenGivesTheUserAndTheRateLimits) {
  h.credentials.put(kRefreshTokenEntry, "refresh-1");
  h.site.answer(h.token_path(), token_answer(access, 3600, std::nullopt));
  // Only two of the headers are sent. Their values stay text, and each limit without a header
  // becomes null.
  h.site.answer(h.game_path(), json_answer(200, R"({"name":"Sons Of The Forest"})",
                                           {{"X-RL-Hourly-Remaining", "99"}, {"X-RL-Daily-Remaining", "19999"}}));
  EXPECT_EQ(session(),
            R"({"is_connected":true,"user":{"user_id":42,"name":"Kelvin","profile_url":null,"membership_tier":null,)"
            R"("is_premium":true,"is_supporter":false},"rate_limit":{"hourly_limit":null,"hourly_remaining":"99",)"
            R"("hourly_reset":null,"daily_limit":null,"daily_remaining":"19999","daily_reset":null},"error":null})");
  auto validation = h.site.requests_to(h.game_path());
  ASSERT_EQ(validation.size(), 1u);
  EXPECT_EQ(validation[0].header("Authorization"), "Bearer " + access);
}

TEST_F(SessionTest, ProblemsTravelInTheError) {
  h.credentials.put(kRefreshTokenEntry, "refresh-1");
  // The validation request refused: not connected, and the token expired for the next call.
  h.site.answer(h.token_path(), token_answer(access, 3600, std::nullopt));
  h.site.answer(h.game_path(), json_answer(401, "{}"));
  EXPECT_EQ(session(), R"({"is_connected":false,"user":null,"rate_limit":null,"error":"Nexus account validation )"
                       R"(failed: Nexus Mods did not accept the sign-in. Try again, or sign in again if this keeps )"
                       R"(happening."})");
  // A token without an identity.
  h.site.answer(h.token_path(), token_answer("opaque-token", 3600, std::nullopt));
  // The site accepts the request this time, yet the session is not connected, because opaque-token
  // has no full stop and so no claims to read.
  h.site.answer(h.game_path(), json_answer(200, "{}"));
  EXPECT_EQ(session(), R"({"is_connected":false,"user":null,"rate_limit":null,)"
                       R"("error":"Nexus did not return a valid account identity."})");
  // One exchange for each step: without the expiry caused by the 401, the second step would have
  // reused the first token.
  EXPECT_EQ(h.site.requests_to(h.token_path()).size(), 2u);
  // The keyring failing.
  h.mod_site->stored().expire_access_token();
  h.restart();
  // A failing read shows up only when no valid access token is held in memory, since such a token
  // is handed out without asking the keyring.
  h.credentials.fail(MemoryCredentialStore::Call::Read, "locked");
  EXPECT_EQ(session(), R"({"is_connected":false,"user":null,"rate_limit":null,)"
                       R"("error":"Could not use the desktop keyring for the Nexus Mods sign-in: locked"})");
}

// A refusal by the site counts as being signed out and not as a fault: the entry goes, the page
// hears one event, error stays null and no validation request is sent.
TEST_F(SessionTest, ARefusedStoredSignInSignsOutQuietly) {
  h.credentials.put(kRefreshTokenEntry, "refresh-1");
  h.site.answer(h.token_path(), json_answer(400, R"({"error":"invalid_grant"})"));
  EXPECT_EQ(session(), R"({"is_connected":false,"user":null,"rate_limit":null,"error":null})");
  EXPECT_EQ(h.events(), (std::vector<Event>{{"nexus-signed-out", "null"}}));
  EXPECT_EQ(h.credentials.secret(kRefreshTokenEntry), std::nullopt);
  EXPECT_TRUE(h.site.requests_to(h.game_path()).empty());
}

}  // namespace
}  // namespace kestrine::nexus
