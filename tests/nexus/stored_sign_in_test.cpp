/*
 * Exercises the part that keeps the user signed in between runs. The keyring holds just the
 * refresh token; the access token lives in memory, is fetched by the first command that needs one
 * and is renewed a minute before its lifetime ends. Commands may run on several threads, and the
 * tests check that they share one refresh and that a slow keyring write does not hold up a command
 * that has a valid token. A refusal by the site ends the sign-in, while server errors leave it for
 * another try.
 */
#include "nexus/stored_sign_in.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "nexus/mod_site.h"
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

TEST(TokenLifetimeTest, ExpiryIsTheLifetimeLessAMinute) {
  const Clock::time_point now(std::chrono::hours(5));
  struct Case {
    std::optional<uint64_t> expires_in;
    Clock::duration valid_for;
  };
  // The minute is taken off but never below zero: 3600 gives 3540 s, 61 gives 1 s, and 60, 30 and
  // 0 give none. A missing lifetime counts as an hour, hence also 3540 s.
  const Case cases[] = {
      {3600, 3540s}, {61, 1s}, {60, 0s}, {30, 0s}, {0, 0s}, {std::nullopt, 3540s},
  };
  for (const auto& c : cases) {
    auto session = token_session_from_grant(TokenResponse{"a", c.expires_in, std::nullopt}, "r", now);
    EXPECT_EQ(session.expires_at - now, c.valid_for) << c.expires_in.value_or(999);
    EXPECT_EQ(session.refresh_token, "r");
  }
  // A lifetime beyond the clock's range is bounded, not wrapped into the past.
  auto far = token_session_from_grant(TokenResponse{"a", UINT64_MAX, std::nullopt}, "r", now);
  EXPECT_GT(far.expires_at, now + std::chrono::hours(24 * 365));
}

class StoredSignInTest : public ::testing::Test {
 protected:
  ModSiteHarness h;
  StoredSignIn& stored() { return h.mod_site->stored(); }

  void store_refresh_token(std::string token) { h.credentials.put(kRefreshTokenEntry, std::move(token)); }
  size_t token_requests() { return h.site.requests_to(h.token_path()).size(); }
  // Folds the three possible results into one string, so that a test can tell an error, no sign-in
  // and a token apart in a single comparison.
  std::string current() {
    auto token = stored().current_access_token();
    if (!token) return "error: " + token.error().message;
    return token->value_or("<none>");
  }
};

TEST_F(StoredSignInTest, NothingStoredMeansNoSignInAndNoRequest) {
  EXPECT_EQ(current(), "<none>");
  // Having no sign-in is a plain empty result for current_access_token; require_access_token turns
  // it into an error for commands that cannot go on without one.
  auto required = h.mod_site->require_access_token();
  ASSERT_FALSE(required);
  EXPECT_EQ(required.error().message, "Sign in with Nexus Mods first.");
  EXPECT_TRUE(h.site.requests().empty());
}

TEST_F(StoredSignInTest, AStoredTokenIsRefreshedOnceAndTheAccessTokenKeptInMemory) {
  store_refresh_token("refresh-1");
  h.site.answer(h.token_path(), token_answer("access-1", 3600, std::nullopt));
  EXPECT_EQ(current(), "access-1");
  EXPECT_EQ(current(), "access-1");
  auto seen = h.site.requests_to(h.token_path());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, "grant_type=refresh_token&client_id=kestrine&refresh_token=refresh-1");
  // No refresh token in the answer: the entry stays as it was.
  EXPECT_EQ(ModSiteHarness::refresh_token_entry_of(h.credentials), "refresh-1");
  EXPECT_EQ(h.credentials.calls(Call::Write), 0);

  // Shortly before the lifetime ends the token is renewed.
  h.advance(3539s);
  EXPECT_EQ(current(), "access-1");
  EXPECT_EQ(token_requests(), 1u);
  // 3600 s less the minute is 3540 s, and the token already counts as expired at that very second,
  // although it was still handed out at 3539 s.
  h.advance(1s);
  h.site.answer(h.token_path(), token_answer("access-2", 3600, std::nullopt));
  EXPECT_EQ(current(), "access-2");
  EXPECT_EQ(token_requests(), 2u);
}

TEST_F(StoredSignInTest, ARotatedRefreshTokenReplacesTheEntryAndIsNotRevoked) {
  store_refresh_token("refresh-1");
  h.site.answer(h.token_path(), token_answer("access-1", 3600, "refresh-2"));
  EXPECT_EQ(current(), "access-1");
  EXPECT_EQ(ModSiteHarness::refresh_token_entry_of(h.credentials), "refresh-2");
  h.wait_for_tasks();
  EXPECT_TRUE(h.revoked().empty());

  // The next refresh uses the rotated token.
  h.advance(4000s);
  h.site.answer(h.token_path(), token_answer("access-2", 3600, std::nullopt));
  EXPECT_EQ(current(), "access-2");
  auto seen = h.site.requests_to(h.token_path());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].body, "grant_type=refresh_token&client_id=kestrine&refresh_token=refresh-2");
}

TEST_F(StoredSignInTest, AFailedWriteOfARotatedTokenIsSilent) {
  store_refresh_token("refresh-1");
  // Unlike in a sign-in, where a failed write is an error, the command here gets its access token;
  // the entry keeps refresh-1.
  h.credentials.fail(Call::Write, "the keyring is read-only");
  h.site.answer(h.token_path(), token_answer("access-1", 3600, "refresh-2"));
  EXPECT_EQ(current(), "access-1");
  EXPECT_EQ(ModSiteHarness::refresh_token_entry_of(h.credentials), "refresh-1");
}

TEST_F(StoredSignInTest, TwoCommandsWithAnExpiredTokenCauseOneRefresh) {
  store_refresh_token("refresh-1");
  h.site.answer(h.token_path(), token_answer("access-1", 30, std::nullopt));  // expired at once
  // A token whose lifetime is used up by the minute is still returned to the command that fetched
  // it; the next command then refreshes.
  EXPECT_EQ(current(), "access-1");
  ASSERT_EQ(token_requests(), 1u);

  // The refresh answers slowly, so the second command arrives while it runs.
  std::promise<void> first_arrived;
  // The promise may be set only once, and a second request would throw without this flag; the
  // count at the end can then report it.
  std::atomic<bool> arrived{false};
  h.site.on(h.token_path(), [&](const SeenRequest&, ServerConnection& c) {
    if (!arrived.exchange(true)) first_arrived.set_value();
    c.wait(500ms);
    c.write(token_answer("access-2", 3600, std::nullopt));
  });
  auto first = std::async(std::launch::async, [this] { return current(); });
  first_arrived.get_future().wait();
  auto second = std::async(std::launch::async, [this] { return current(); });
  EXPECT_EQ(first.get(), "access-2");
  EXPECT_EQ(second.get(), "access-2");
  EXPECT_EQ(token_requests(), 2u);
}

TEST_F(StoredSignInTest, TwoCommandsAfterAStartCauseOneRefresh) {
  store_refresh_token("refresh-1");
  std::atomic<int> answered{0};
  h.site.on(h.token_path(), [&answered](const SeenRequest&, ServerConnection& c) {
    c.wait(300ms);
    // Numbering the answers exposes a second refresh: one of the threads would then get access-2.
    c.write(token_answer(fmt::format("access-{}", ++answered), 3600, std::nullopt));
  });
  auto first = std::async(std::launch::async, [this] { return current(); });
  auto second = std::async(std::launch::async, [this] { return current(); });
  EXPECT_EQ(first.get(), "access-1");
  EXPECT_EQ(second.get(), "access-1");
  EXPECT_EQ(token_requests(), 1u);
}

TEST_F(StoredSignInTest, ARefusedRefreshRemovesTheSignInAndTellsThePage) {
  store_refresh_token("refresh-1");
  h.site.answer(h.token_path(), json_answer(400, R"({"error":"invalid_grant","error_description":"Token revoked"})"));
  auto required = h.mod_site->require_access_token();
  ASSERT_FALSE(required);
  // The command sees the usual request to sign in, not the site's Token revoked, because the
  // refusal has already turned the state into signed out.
  EXPECT_EQ(required.error().message, "Sign in with Nexus Mods first.");
  EXPECT_EQ(h.credentials.secret(kRefreshTokenEntry), std::nullopt);
  EXPECT_EQ(h.events(), (std::vector<Event>{{"nexus-signed-out", "null"}}));

  // Signed out now: nothing more is asked of the site.
  EXPECT_EQ(current(), "<none>");
  EXPECT_EQ(token_requests(), 1u);
}

TEST_F(StoredSignInTest, ARefusedRefreshWhoseEntryCannotBeDeletedSaysSo) {
  store_refresh_token("refresh-1");
  h.site.answer(h.token_path(), json_answer(401, R"({"error":"invalid_client"})"));
  h.credentials.fail(Call::Remove, "the keyring is locked");
  EXPECT_EQ(current(), "error: Could not use the desktop keyring for the Nexus Mods sign-in: the keyring is locked");
  // No event while the entry is still there, since the user is not signed out until it has been
  // deleted.
  EXPECT_TRUE(h.events().empty());
  // Stored, not loaded: the next command tries again.
  h.credentials.fail(Call::Remove, std::nullopt);
  // The retry asks the site again, is refused again and can now delete the entry, which makes two
  // requests and one event.
  EXPECT_EQ(current(), "<none>");
  EXPECT_EQ(token_requests(), 2u);
  EXPECT_EQ(h.events_named("nexus-signed-out").size(), 1u);
}

TEST_F(StoredSignInTest, OtherRefreshFailuresKeepTheSignInForTheNextTry) {
  store_refresh_token("refresh-1");
  h.site.answer(h.token_path(), json_answer(500, "{}"));
  EXPECT_EQ(current(), "error: Nexus Mods sign-in failed: 500 Internal Server Error");
  EXPECT_EQ(ModSiteHarness::refresh_token_entry_of(h.credentials), "refresh-1");
  h.site.answer(h.token_path(), json_answer(200, "nonsense"));
  EXPECT_EQ(current(), "error: Nexus Mods returned an unreadable sign-in response.");
  h.site.answer(h.token_path(), token_answer("access-1", 3600, std::nullopt));
  EXPECT_EQ(current(), "access-1");
  // Each call asked again: a failed refresh is not remembered, and neither a 500 nor an unreadable
  // answer costs the user the stored token.
  EXPECT_EQ(token_requests(), 3u);
  EXPECT_TRUE(h.events().empty());
}

TEST_F(StoredSignInTest, AnUnreadableKeyringIsReported) {
  h.credentials.fail(Call::Read, "no Secret Service is running");
  // Reported as an error and not as a missing sign-in, which would look like a user who never
  // signed in.
  EXPECT_EQ(current(), "error: Could not use the desktop keyring for the Nexus Mods sign-in: no Secret Service is running");
  EXPECT_TRUE(h.site.requests().empty());
}

TEST_F(StoredSignInTest, ExpiringAfterA401MakesTheNextCommandRefreshFirst) {
  store_refresh_token("refresh-1");
  h.site.answer(h.token_path(), token_answer("access-1", 3600, std::nullopt));
  h.site.answer(h.game_path(), json_answer(401, "{}"));
  auto token = h.mod_site->require_access_token();
  ASSERT_TRUE(token);
  auto client = h.mod_site->build_api_client(*token);
  ASSERT_TRUE(client);
  http::Request request;
  request.url = client->url("/v1/games/sonsoftheforest.json");
  // The client expires the stored access token as a side effect of the 401. This shows only in its
  // effect, the extra token request below.
  auto answer = client->fetch_api_json(request, "Nexus game metadata request");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message,
            "Nexus game metadata request failed: Nexus Mods did not accept the sign-in. Try again, or sign in again if "
            "this keeps happening.");
  EXPECT_EQ(token_requests(), 1u);
  // The request is not repeated; the next command refreshes before it sends.
  h.site.answer(h.token_path(), token_answer("access-2", 3600, std::nullopt));
  EXPECT_EQ(current(), "access-2");
  EXPECT_EQ(token_requests(), 2u);
  EXPECT_EQ(h.site.requests_to(h.game_path()).size(), 1u);
}

TEST_F(StoredSignInTest, AKeyringWaitingOnTheUserHoldsUpNoCommandWithAValidToken) {
  store_refresh_token("refresh-1");
  h.site.answer(h.token_path(), token_answer("access-1", 30, std::nullopt));
  EXPECT_EQ(current(), "access-1");

  // The next refresh rotates the token, and the keyring holds its write (an unlock prompt).
  std::mutex gate_mutex;
  std::condition_variable gate_changed;
  bool write_started = false;
  bool released = false;
  // Only a write is held, so reads pass. The flags are shared by two threads and therefore touched
  // only under the mutex, and the predicate in the wait copes with a release that comes before the
  // wait or a spurious wake.
  h.credentials.before_each_call([&](Call call) {
    if (call != Call::Write) return;
    std::unique_lock lock(gate_mutex);
    write_started = true;
    gate_changed.notify_all();
    gate_changed.wait(lock, [&] { return released; });
  });
  h.site.answer(h.token_path(), token_answer("access-2", 3600, "refresh-2"));
  auto refreshing = std::async(std::launch::async, [this] { return current(); });
  {
    std::unique_lock lock(gate_mutex);
    // The refresh must have reached its write before the test goes on; the limit of 10 s turns a
    // write that never starts into a failure.
    ASSERT_TRUE(gate_changed.wait_for(lock, 10s, [&] { return write_started; }));
  }
  // Meanwhile another command gets the new access token at once, and a 401 can expire it.
  EXPECT_EQ(current(), "access-2");
  // Both this and the call above would block if the refresh kept the session locked during the
  // keyring write.
  stored().expire_access_token();
  {
    std::lock_guard lock(gate_mutex);
    released = true;
  }
  gate_changed.notify_all();
  // The waiting command keeps the token it fetched, even though it was expired in the meantime,
  // and the rotated token is stored by the time it returns.
  EXPECT_EQ(refreshing.get(), "access-2");
  EXPECT_EQ(ModSiteHarness::refresh_token_entry_of(h.credentials), "refresh-2");
}

TEST_F(StoredSignInTest, SignOutForgetsDeletesAndRevokes) {
  store_refresh_token("refresh-1");
  h.site.answer(h.token_path(), token_answer("access-1", 3600, "refresh-2"));
  EXPECT_EQ(current(), "access-1");

  int cleared = 0;
  ASSERT_TRUE(stored().sign_out([&cleared] { ++cleared; }));
  EXPECT_EQ(cleared, 1);
  EXPECT_EQ(h.credentials.secret(kRefreshTokenEntry), std::nullopt);
  // The revocation is a background task, so it may still be running when sign_out returns.
  h.wait_for_tasks();
  // The session's token is the one revoked.
  EXPECT_EQ(h.revoked(), std::vector<std::string>{"refresh-2"});
  EXPECT_EQ(stored().sign_outs(), 1u);
  EXPECT_EQ(current(), "<none>");
  // The signed-out event is for a sign-in that ends without the user asking, so a requested
  // sign-out sends none.
  EXPECT_TRUE(h.events().empty());
}

TEST_F(StoredSignInTest, SignOutOfAStoredButUnloadedSignInRevokesTheStoredToken) {
  store_refresh_token("refresh-1");
  ASSERT_TRUE(stored().sign_out({}));
  h.wait_for_tasks();
  EXPECT_EQ(h.revoked(), std::vector<std::string>{"refresh-1"});
  EXPECT_EQ(h.credentials.secret(kRefreshTokenEntry), std::nullopt);
}

TEST_F(StoredSignInTest, SignOutWithNothingStoredSendsNothing) {
  ASSERT_TRUE(stored().sign_out({}));
  h.wait_for_tasks();
  EXPECT_TRUE(h.site.requests().empty());
}

// The keyring is read before anything is changed, then the session is forgotten, the entry deleted
// and the token revoked. A failure stops the steps that follow, so a failed read changes nothing
// and a failed delete sends no revocation.
TEST_F(StoredSignInTest, SignOutFailuresOfTheKeyring) {
  store_refresh_token("refresh-1");
  h.site.answer(h.token_path(), token_answer("access-1", 3600, std::nullopt));
  EXPECT_EQ(current(), "access-1");

  // Unreadable: the session stays and nothing is deleted.
  h.credentials.fail(Call::Read, "locked");
  auto signed_out = stored().sign_out({});
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error().message, "Could not use the desktop keyring for the Nexus Mods sign-in: locked");
  EXPECT_EQ(current(), "access-1");
  EXPECT_EQ(h.credentials.calls(Call::Remove), 0);

  // Undeletable: the session is gone, nothing is revoked.
  h.credentials.fail(Call::Read, std::nullopt);
  h.credentials.fail(Call::Remove, "denied");
  signed_out = stored().sign_out({});
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error().message, "Could not use the desktop keyring for the Nexus Mods sign-in: denied");
  h.wait_for_tasks();
  EXPECT_TRUE(h.revoked().empty());
  EXPECT_EQ(token_requests(), 1u);
}

TEST_F(StoredSignInTest, SecretsLongerThanTheEntryLimitAreNotWritten) {
  EXPECT_TRUE(stored().write_stored_refresh_token(std::string(kSecretUnitLimit, 'r')));
  // U+1F600 takes two UTF-16 code units.
  std::string emoji_heavy;
  // 640 emoji make 1280 units in 2560 UTF-8 bytes, so a limit counted in bytes would wrongly
  // refuse them.
  for (size_t i = 0; i < kSecretUnitLimit / 2; ++i) emoji_heavy += "\xF0\x9F\x98\x80";
  EXPECT_TRUE(stored().write_stored_refresh_token(emoji_heavy));
  for (const std::string& too_long : {std::string(kSecretUnitLimit + 1, 'r'), emoji_heavy + "r"}) {
    auto written = stored().write_stored_refresh_token(too_long);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message,
              "Could not use the desktop keyring for the Nexus Mods sign-in: the token is longer than 1280 UTF-16 code "
              "units");
  }
  EXPECT_EQ(ModSiteHarness::refresh_token_entry_of(h.credentials), emoji_heavy);
}

}  // namespace
}  // namespace kestrine::nexus
