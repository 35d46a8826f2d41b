/*
 * Drives the browser sign-in from its start to the stored token. An attempt draws a random
 * verifier and state and opens the site's authorization page; the code comes back either as a
 * callback link on the command line or as pasted text, and is accepted only if its state matches
 * the attempt that is waiting. Accepting it uses up the attempt and starts an exchange in the
 * background, so the tests wait for tasks before they read outcomes. Success stores the refresh
 * token, while a sign-out can drop a waiting attempt or cancel an exchange that is running.
 */
#include "nexus/sign_in.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/base64.h"
#include "nexus/mod_site_harness.h"

namespace kestrine::nexus {
namespace {

using namespace std::chrono_literals;
using testing::Event;
using testing::json_answer;
using testing::MemoryCredentialStore;
using testing::ModSiteHarness;
using testing::SeenRequest;
using testing::ServerConnection;
using testing::token_answer;
using Call = MemoryCredentialStore::Call;

constexpr std::string_view kProgram = "/usr/bin/kestrine-manager";

TEST(PkceTest, TheChallengeIsTheUrlSafeDigestOfTheVerifier) {
  // The worked example of RFC 7636, appendix B.
  EXPECT_EQ(code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(CallbackLinkTest, OnlyTheExactCallbackAddressIsOne) {
  struct Case {
    std::string text;
    // Empty means the text is no callback address, while an empty map means a callback that
    // carried no fields.
    std::optional<CallbackFields> fields;
  };
  // Query values are form-decoded: %2F+y becomes / y, a name without = gets an empty value, and of
  // state=a&state=b the last one stays. A fragment is not part of the query, so #state=s1 yields
  // no fields.
  const Case cases[] = {
      {"kestrine://oauth/nexus/callback?code=c1&state=s1", CallbackFields{{"code", "c1"}, {"state", "s1"}}},
      {"kestrine://oauth/nexus/callback", CallbackFields{}},
      {"kestrine://oauth/nexus/callback?state=a&state=b&x=%2F+y&flag", CallbackFields{{"flag", ""}, {"state", "b"}, {"x", "/ y"}}},
      {"kestrine://oauth/nexus/callback#state=s1", CallbackFields{}},
      {"KESTRINE://OAUTH/NEXUS/CALLBACK?code=c1&state=s1", std::nullopt},
      {"kestrine://oauth/nexus/callbacks?code=c1", std::nullopt},
      {"kestrine://oauth/nexus/callback/?code=c1", std::nullopt},
      // Judged by the parsed address, whose dot segments are resolved.
      {"kestrine://oauth/nexus/callback/../callback?code=c1", CallbackFields{{"code", "c1"}}},
      {" kestrine://oauth/nexus/callback?code=c1", std::nullopt},
      {"kestrine://join/0f8fad5b-d9cb-469f-a165-70867728950e", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_sign_in_callback(c.text), c.fields) << c.text;
}

class SignInTest : public ::testing::Test {
 protected:
  ModSiteHarness h;
  SignIn& sign_in() { return h.mod_site->sign_in(); }

  // On failure the test gets an empty start instead of reading a value that is not there. The
  // message is evaluated only when the check fails, so error() is not called on a success.
  SignInStart begin() {
    auto start = sign_in().begin();
    EXPECT_TRUE(start) << start.error().message;
    return start ? *start : SignInStart{};
  }
  // The state of the attempt's address.
  static std::string state_of(const SignInStart& start) {
    auto url = parse_url(start.url);
    for (const auto& [name, value] : parse_form_urlencoded(url->query.value_or(""))) {
      if (name == "state") return value;
    }
    return {};
  }
  // Mimics the command line of a program started for a link: the program's path, then the link.
  void link(const std::string& argument) { sign_in().handle_sign_in_link({std::string(kProgram), argument}); }
  static std::string callback(std::string_view query) { return fmt::format("kestrine://oauth/nexus/callback?{}", query); }

  // The "nexus-sign-in" outcomes so far, once every exchange has ended.
  std::vector<Event> outcomes() {
    // An exchange runs in the background after the link is handled, so events read without this
    // wait could lack its outcome.
    h.wait_for_tasks();
    return h.events_named("nexus-sign-in");
  }
  static Event outcome(uint64_t attempt, std::optional<std::string> error) {
    return Event{"nexus-sign-in", fmt::format(R"({{"attempt":{},"error":{}}})", attempt,
                                              error ? json::quote(*error) : "null")};
  }
  // The view handed to token_answer points into this function's own copy of refresh, so it must
  // not be kept beyond this call.
  void answer_tokens(std::string access, std::optional<std::string> refresh) {
    h.site.answer(h.token_path(), token_answer(access, 3600, refresh ? std::optional<std::string_view>(*refresh)
                                                                    : std::nullopt));
  }
  static std::string copied_code(std::string_view json, Base64Alphabet alphabet, Base64Padding padding) {
    return base64_encode(json, alphabet, padding);
  }
};

TEST_F(SignInTest, BeginOpensTheAuthorizationAddressWithAFreshChallenge) {
  SignInStart first = begin();
  EXPECT_EQ(first.attempt, 1u);
  EXPECT_TRUE(first.opened);
  // The counting random source gives bytes 0..31 for the verifier and 32..47 for the state.
  std::string verifier_bytes, state_bytes;
  // The order of the draws matters: the verifier takes the first 32 bytes and the state the next
  // 16, and both are recomputed here to check the address.
  for (int i = 0; i < 32; ++i) verifier_bytes.push_back(static_cast<char>(i));
  for (int i = 32; i < 48; ++i) state_bytes.push_back(static_cast<char>(i));
  std::string verifier = base64_encode(verifier_bytes, Base64Alphabet::UrlSafe, Base64Padding::None);
  std::string state = base64_encode(state_bytes, Base64Alphabet::UrlSafe, Base64Padding::None);
  // Without padding, 32 bytes are 256 bits in 6-bit characters, so 43, and 16 bytes are 128 bits,
  // so 22.
  ASSERT_EQ(verifier.size(), 43u);
  ASSERT_EQ(state.size(), 22u);
  EXPECT_EQ(first.url, fmt::format("https://users.nexus.test/oauth/authorize?client_id=kestrine&response_type=code"
                                   "&scope=openid+public&redirect_uri=kestrine%3A%2F%2Foauth%2Fnexus%2Fcallback"
                                   "&state={}&code_challenge_method=S256&code_challenge={}",
                                   state, code_challenge(verifier)));
  EXPECT_EQ(h.browser.opened, (std::vector<std::pair<std::string, std::string>>{{"open", first.url}}));
  EXPECT_EQ(json::to_text(first), fmt::format(R"({{"attempt":1,"url":"{}","opened":true}})", first.url));

  // The next attempt replaces it, with another state; a browser that cannot start is no failure.
  h.browser.fails = true;
  SignInStart second = begin();
  EXPECT_EQ(second.attempt, 2u);
  // The failure shows only in opened: the attempt still gets its number, address and state.
  EXPECT_FALSE(second.opened);
  EXPECT_NE(state_of(second), state_of(first));
  EXPECT_TRUE(h.events().empty());
  EXPECT_TRUE(h.site.requests().empty());
}

TEST_F(SignInTest, ARandomSourceFailureStopsTheStart) {
  h.random_fails = true;
  auto start = sign_in().begin();
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().message, "Could not start the sign-in securely.");
  EXPECT_TRUE(h.browser.opened.empty());
}

TEST_F(SignInTest, ACallbackLinkExchangesTheCodeAndStoresTheSignIn) {
  SignInStart start = begin();
  // Set before the link is handled, since the exchange starts by itself and may ask at once.
  answer_tokens("access-1", "refresh-1");
  // %2B is decoded to a plus in the code and encoded again in the request below; a bare + would
  // have meant a space.
  link(callback(fmt::format("code=the%2Bcode&state={}", state_of(start))));

  EXPECT_EQ(outcomes(), std::vector<Event>{outcome(1, std::nullopt)});
  EXPECT_EQ(h.events().front(), (Event{"nexus-sign-in-received", R"({"attempt":1})"}));
  EXPECT_EQ(h.events().size(), 2u);
  auto seen = h.site.requests_to(h.token_path());
  ASSERT_EQ(seen.size(), 1u);
  // The verifier of the attempt goes with the code.
  std::string verifier;
  for (int i = 0; i < 32; ++i) verifier.push_back(static_cast<char>(i));
  EXPECT_EQ(seen[0].body, fmt::format("grant_type=authorization_code&client_id=kestrine&redirect_uri=kestrine%3A%2F%2F"
                                      "oauth%2Fnexus%2Fcallback&code=the%2Bcode&code_verifier={}",
                                      base64_encode(verifier, Base64Alphabet::UrlSafe, Base64Padding::None)));
  EXPECT_EQ(ModSiteHarness::refresh_token_entry_of(h.credentials), "refresh-1");
  // The exchange already left a valid access token in memory, so this call sends nothing, as the
  // request count after it shows.
  EXPECT_EQ(*h.mod_site->stored().current_access_token(), "access-1");
  EXPECT_EQ(h.site.requests_to(h.token_path()).size(), 1u);

  // The same link again: nothing is pending, so it is ignored.
  link(callback(fmt::format("code=the%2Bcode&state={}", state_of(start))));
  EXPECT_EQ(h.events().size(), 2u);
}

// A state that belongs to another attempt is reported as stale only while some attempt is waiting.
// A stale link neither uses up nor replaces the attempt that waits, which is why the second one
// can still finish at the end.
TEST_F(SignInTest, LinksThatMatchNoAttempt) {
  // Nothing pending: ignored without an event.
  link(callback("code=c&state=s"));
  EXPECT_TRUE(h.events().empty());

  SignInStart first = begin();
  SignInStart second = begin();
  // The first attempt's link while the second is pending: stale.
  link(callback(fmt::format("code=c&state={}", state_of(first))));
  EXPECT_EQ(h.events(), (std::vector<Event>{{"nexus-sign-in-stale", "null"}}));
  // Three arguments, or a link that is no callback: ignored, even with the right state.
  sign_in().handle_sign_in_link({std::string(kProgram), callback(fmt::format("state={}", state_of(second))), "x"});
  sign_in().handle_sign_in_link({callback(fmt::format("state={}", state_of(second)))});
  link(fmt::format("KESTRINE://OAUTH/NEXUS/CALLBACK?code=c&state={}", state_of(second)));
  link(fmt::format("kestrine://oauth/nexus/other?code=c&state={}", state_of(second)));
  EXPECT_EQ(h.events().size(), 1u);
  EXPECT_TRUE(h.site.requests().empty());

  // The second attempt is still the one waiting.
  answer_tokens("access-1", "refresh-1");
  link(callback(fmt::format("code=c&state={}", state_of(second))));
  EXPECT_EQ(outcomes(), std::vector<Event>{outcome(2, std::nullopt)});
}

// The copied code is base64 over a JSON object that holds the code and the state. Either alphabet,
// with or without padding, is accepted, surrounding whitespace is trimmed and an unknown member
// such as other is ignored.
TEST_F(SignInTest, APastedCodeInAnyOfItsFormsFinishesTheSignIn) {
  struct Case {
    Base64Alphabet alphabet;
    Base64Padding padding;
    std::string around;
  };
  const Case cases[] = {
      {Base64Alphabet::Standard, Base64Padding::Canonical, "  \n"},
      {Base64Alphabet::Standard, Base64Padding::None, "\t"},
      {Base64Alphabet::UrlSafe, Base64Padding::Canonical, "\xE2\x80\x83"},  // an em space
      {Base64Alphabet::UrlSafe, Base64Padding::None, ""},
  };
  // One answer serves the four attempts of the loop and the one after it, because it stays in
  // force until replaced.
  answer_tokens("access-1", "refresh-1");
  uint64_t attempt = 0;
  for (const auto& c : cases) {
    SignInStart start = begin();
    attempt = start.attempt;
    // "?>" and "~~" make the standard and URL-safe encodings differ.
    std::string copied = fmt::format(R"({{"authorization_code":"code?>~~","state":"{}","other":1}})", state_of(start));
    std::string pasted = c.around + copied_code(copied, c.alphabet, c.padding) + c.around;
    auto finished = sign_in().finish(pasted);
    ASSERT_TRUE(finished) << pasted << ": " << finished.error().message;
    EXPECT_EQ(h.events_named("nexus-sign-in-received").back().payload, fmt::format(R"({{"attempt":{}}})", attempt));
  }
  EXPECT_EQ(outcomes().size(), std::size(cases));
  for (const auto& request : h.site.requests_to(h.token_path())) {
    // Form encoding also escapes the tilde: code?>~~ becomes code%3F%3E%7E%7E.
    EXPECT_NE(request.body.find("&code=code%3F%3E%7E%7E&"), std::string::npos) << request.body;
  }

  // The callback address copied from the browser works too.
  SignInStart start = begin();
  // The space and line break must be trimmed first, since parse_sign_in_callback refuses a link
  // with a leading space.
  ASSERT_TRUE(sign_in().finish(" " + callback(fmt::format("code=c9&state={}", state_of(start))) + "\n"));
  EXPECT_EQ(outcomes().back(), outcome(start.attempt, std::nullopt));
}

TEST_F(SignInTest, PastedTextThatIsNoUsableCode) {
  const std::string not_the_code =
      "That isn't the code from the Nexus Mods page. Select Having issues? there, use its copy button, then paste here.";
  // An attempt is waiting throughout the table, so each refusal is due to the text alone.
  SignInStart first = begin();
  auto encode = [](std::string_view json) {
    return base64_encode(json, Base64Alphabet::Standard, Base64Padding::Canonical);
  };
  // A repeated state member is refused instead of letting the last one win, unlike in a callback
  // link, and a code that is a number is not converted.
  const std::pair<std::string, std::string> cases[] = {
      {"", not_the_code},
      {"hello world", not_the_code},
      {"not*base64", not_the_code},
      {encode("not json"), not_the_code},
      {encode(R"({"authorization_code":"c"})"), not_the_code},
      {encode(R"({"authorization_code":"c","state":"s","state":"t"})"), not_the_code},
      {encode(R"({"authorization_code":1,"state":"s"})"), not_the_code},
  };
  for (const auto& [pasted, message] : cases) {
    auto finished = sign_in().finish(pasted);
    ASSERT_FALSE(finished) << pasted;
    EXPECT_EQ(finished.error().message, message) << pasted;
  }

  // A code of a replaced attempt, and a code with nothing pending.
  SignInStart second = begin();
  auto earlier = sign_in().finish(encode(fmt::format(R"({{"authorization_code":"c","state":"{}"}})", state_of(first))));
  ASSERT_FALSE(earlier);
  EXPECT_EQ(earlier.error().message,
            "That code is from an earlier sign-in. Use the Nexus Mods page that opened last, or start the sign-in again.");
  // Signing out drops the waiting attempt, so even the right state of second finds nothing.
  ASSERT_TRUE(h.mod_site->nexus_sign_out());
  auto nothing = sign_in().finish(encode(fmt::format(R"({{"authorization_code":"c","state":"{}"}})", state_of(second))));
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().message,
            "No sign-in is waiting for that code. If you just selected Continue, the Manager is already finishing it.");
  // Pasting reports its refusals through the returned error, so the page gets no event, not even
  // the stale one that a link would cause.
  EXPECT_TRUE(h.events().empty());
  EXPECT_TRUE(h.site.requests().empty());
}

TEST_F(SignInTest, EveryExchangeEndsWithOneOutcome) {
  struct Case {
    std::string name;
    std::string query;            // after the state
    std::chrono::seconds after;   // since the start
    std::optional<std::string> token_answer;
    std::optional<std::string> error;
    bool requests_a_token;
  };
  // Ten minutes is the last moment allowed: 600 s still exchanges the code and 601 s does not. An
  // error in the query outranks a code beside it, so access_denied with code=c sends no token
  // request. For invalid_grant the message carries the site's description, here Code expired.
  const Case cases[] = {
      {"in time at 600 s", "code=c", 600s, token_answer("a", 3600, "r"), std::nullopt, true},
      {"late at 601 s", "code=c", 601s, std::nullopt, "The sign-in took too long. Start it again from the Manager.", false},
      {"refused by the user", "error=access_denied&code=c", 0s, std::nullopt, "Sign-in was cancelled on Nexus Mods.", false},
      {"other site error", "error=server_error", 0s, std::nullopt, "Nexus Mods refused the sign-in (server_error).", false},
      {"no code", "", 0s, std::nullopt, "Nexus Mods did not return a sign-in code.", false},
      {"empty code", "code=", 0s, std::nullopt, "Nexus Mods did not return a sign-in code.", false},
      {"code refused", "code=c", 0s, json_answer(400, R"({"error":"invalid_grant","error_description":"Code expired"})"),
       "Nexus Mods did not accept the sign-in: Code expired", true},
      {"request refused", "code=c", 0s, json_answer(400, R"({"error":"invalid_request"})"),
       "Nexus Mods sign-in failed: invalid_request", true},
      {"server error", "code=c", 0s, json_answer(500, "{}"), "Nexus Mods sign-in failed: 500 Internal Server Error", true},
      {"unreadable", "code=c", 0s, json_answer(200, "[]"), "Nexus Mods returned an unreadable sign-in response.", true},
      {"no refresh token", "code=c", 0s, token_answer("a", 3600, std::nullopt),
       "Nexus Mods did not return a refresh token.", true},
  };
  for (const auto& c : cases) {
    // A fresh harness per row keeps the attempt number at 1 and the event list free of earlier
    // rows.
    ModSiteHarness run;
    if (c.token_answer) run.site.answer(run.token_path(), *c.token_answer);
    auto start = run.mod_site->sign_in().begin();
    ASSERT_TRUE(start);
    run.advance(c.after);
    std::string query = fmt::format("state={}{}{}", state_of(*start), c.query.empty() ? "" : "&", c.query);
    run.mod_site->sign_in().handle_sign_in_link({std::string(kProgram), callback(query)});
    run.wait_for_tasks();
    EXPECT_EQ(run.events(), (std::vector<Event>{{"nexus-sign-in-received", R"({"attempt":1})"}, outcome(1, c.error)}))
        << c.name;
    EXPECT_EQ(run.site.requests_to(run.token_path()).size(), c.requests_a_token ? 1u : 0u) << c.name;
    EXPECT_EQ(run.credentials.secret(kRefreshTokenEntry).has_value(), !c.error.has_value()) << c.name;
  }
}

TEST_F(SignInTest, AnUnreachableSiteAndARefusingKeyring) {
  SignInStart start = begin();
  // Only the settings are changed, after the attempt began, and the exchange fails all the same,
  // so it reads them when it runs and not when the attempt starts.
  ModSiteSettings unreachable = h.site.settings();
  unreachable.transport.routes.clear();
  unreachable.sign_in_base = "https://127.0.0.1:1";
  h.settings.replace(unreachable);
  link(callback(fmt::format("code=c&state={}", state_of(start))));
  auto ended = outcomes();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_NE(ended[0].payload.find(R"("error":"Could not reach Nexus Mods: error sending request)"), std::string::npos)
      << ended[0].payload;

  // A keyring that refuses the new token: the earlier sign-in stays as it was.
  h.settings.replace(h.site.settings());
  h.credentials.put(kRefreshTokenEntry, "refresh-0");
  h.credentials.fail(Call::Write, "the collection is locked");
  answer_tokens("access-1", "refresh-1");
  start = begin();
  link(callback(fmt::format("code=c&state={}", state_of(start))));
  EXPECT_EQ(outcomes().back(),
            outcome(start.attempt, "Could not use the desktop keyring for the Nexus Mods sign-in: the collection is locked"));
  // A failed write must leave the old entry usable, so it is neither overwritten nor revoked.
  EXPECT_EQ(ModSiteHarness::refresh_token_entry_of(h.credentials), "refresh-0");
  h.wait_for_tasks();
  EXPECT_TRUE(h.revoked().empty());
}

TEST_F(SignInTest, ASignInReplacingAnotherRevokesTheEarlierToken) {
  h.credentials.put(kRefreshTokenEntry, "refresh-0");
  answer_tokens("access-1", "refresh-1");
  SignInStart start = begin();
  link(callback(fmt::format("code=c&state={}", state_of(start))));
  EXPECT_EQ(outcomes(), std::vector<Event>{outcome(1, std::nullopt)});
  EXPECT_EQ(h.revoked(), std::vector<std::string>{"refresh-0"});
  EXPECT_EQ(ModSiteHarness::refresh_token_entry_of(h.credentials), "refresh-1");

  // The site issuing the same refresh token again revokes nothing.
  start = begin();
  link(callback(fmt::format("code=c&state={}", state_of(start))));
  EXPECT_EQ(outcomes().back(), outcome(2, std::nullopt));
  EXPECT_EQ(h.revoked(), std::vector<std::string>{"refresh-0"});
}

TEST_F(SignInTest, ASignOutDuringTheExchangeRevokesTheNewTokenAndStoresNothing) {
  // Two promises fix the order across threads: the site signals that the exchange has arrived,
  // then holds its answer until the sign-out is done. Without them the sign-out could run before
  // the request or after the token was stored.
  std::promise<void> exchanging;
  std::promise<void> signed_out;
  auto signed_out_done = signed_out.get_future().share();
  h.site.on(h.token_path(), [&](const SeenRequest&, ServerConnection& c) {
    // A promise can be set only once, so this handler supports a single token request.
    exchanging.set_value();
    signed_out_done.wait();
    c.write(token_answer("access-1", 3600, "refresh-1"));
  });
  SignInStart start = begin();
  link(callback(fmt::format("code=c&state={}", state_of(start))));
  exchanging.get_future().wait();
  ASSERT_TRUE(h.mod_site->nexus_sign_out());
  signed_out.set_value();

  EXPECT_EQ(outcomes(), std::vector<Event>{outcome(1, "You signed out before the sign-in finished.")});
  EXPECT_EQ(h.credentials.secret(kRefreshTokenEntry), std::nullopt);
  // The site had already issued refresh-1 when the answer arrived, so the token is revoked instead
  // of being left valid.
  EXPECT_EQ(h.revoked(), std::vector<std::string>{"refresh-1"});
  EXPECT_EQ(*h.mod_site->stored().current_access_token(), std::nullopt);
}

TEST_F(SignInTest, ASignOutAfterTheExchangeRemovesTheNewSignIn) {
  answer_tokens("access-1", "refresh-1");
  SignInStart start = begin();
  link(callback(fmt::format("code=c&state={}", state_of(start))));
  // Waiting for the outcome puts the sign-out after the token was stored, so it is the ordinary
  // sign-out that removes and revokes it.
  EXPECT_EQ(outcomes(), std::vector<Event>{outcome(1, std::nullopt)});
  ASSERT_TRUE(h.mod_site->nexus_sign_out());
  h.wait_for_tasks();
  EXPECT_EQ(h.credentials.secret(kRefreshTokenEntry), std::nullopt);
  EXPECT_EQ(h.revoked(), std::vector<std::string>{"refresh-1"});
}

TEST_F(SignInTest, SignOutForgetsThePendingAttempt) {
  SignInStart start = begin();
  ASSERT_TRUE(h.mod_site->nexus_sign_out());
  link(callback(fmt::format("code=c&state={}", state_of(start))));
  // Not even a stale event: with no attempt waiting, the link has nothing to be compared with.
  EXPECT_TRUE(h.events().empty());
  h.wait_for_tasks();
  EXPECT_TRUE(h.site.requests().empty());
}

}  // namespace
}  // namespace kestrine::nexus
