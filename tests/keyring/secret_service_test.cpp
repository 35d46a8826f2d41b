// Against a real Secret Service (gnome-keyring in a private D-Bus session, see with_keyring):
// the keyring entries, and the whole sign-in at the command level.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <string>

#include <fmt/format.h>

#include "app/dispatcher.h"
#include "app/command_call.h"
#include "nexus/mod_site_harness.h"
#include "platform/credential_store.h"

namespace kestrine {
namespace {

using testing::access_token_with_claims;
using testing::call_command;
using testing::Event;
using testing::json_answer;
using testing::ModSiteHarness;
using testing::token_answer;

const platform::CredentialKey kEntry{"Kestrine Manager", "nexusmods-refresh-token"};
const platform::CredentialKey kOtherEntry{"Corvane Mod Manager", "nexusmods-api-key"};

TEST(SecretServiceTest, EntriesAreWrittenReplacedAndRemoved) {
  auto store = platform::secret_service_store();
  ASSERT_TRUE(store->remove(kEntry));
  ASSERT_TRUE(store->remove(kOtherEntry));
  EXPECT_EQ(*store->read(kEntry), std::nullopt);

  ASSERT_TRUE(store->write(kEntry, "first", "test entry"));
  ASSERT_TRUE(store->write(kOtherEntry, "other", "test entry"));
  EXPECT_EQ(*store->read(kEntry), "first");
  ASSERT_TRUE(store->write(kEntry, "second \xC3\xA9", "test entry"));
  EXPECT_EQ(*store->read(kEntry), "second \xC3\xA9");
  // A NUL character is part of the secret, not its end.
  const std::string with_nul("third\0part", 10);
  ASSERT_TRUE(store->write(kEntry, with_nul, "test entry"));
  EXPECT_EQ(*store->read(kEntry), with_nul);

  ASSERT_TRUE(store->remove(kEntry));
  EXPECT_EQ(*store->read(kEntry), std::nullopt);
  EXPECT_EQ(*store->read(kOtherEntry), "other");
  // Removing what is not there is no failure.
  EXPECT_TRUE(store->remove(kEntry));
  ASSERT_TRUE(store->remove(kOtherEntry));
}

// Begin, the callback link from a second start, the exchange, the token in the keyring, a
// restart that restores the session, and a sign-out that revokes and deletes it.
TEST(SecretServiceTest, TheWholeSignInAtTheCommandLevel) {
  auto keyring = platform::secret_service_store();
  ASSERT_TRUE(keyring->remove(kEntry));
  ModSiteHarness h;
  h.keyring = keyring.get();
  h.restart();
  auto dispatcher = [&h] {
    app::Services services;
    services.mod_site = h.mod_site.get();
    return std::make_unique<app::Dispatcher>(services);
  };

  const std::string access = access_token_with_claims(R"({"sub":"1234","user":{"id":1234,"username":"Kelvin"}})");
  h.site.answer_in_turn(h.token_path(), {token_answer(access, 3600, "refresh-1"), token_answer(access, 3600, std::nullopt)});
  h.site.answer(h.game_path(), json_answer(200, "{}", {{"X-RL-Daily-Remaining", "19999"}}));

  auto begun = call_command(*dispatcher(), "nexus_begin_sign_in", "{}");
  ASSERT_TRUE(begun.success) << begun.json;
  auto start = json::parse(begun.json);
  ASSERT_TRUE(start);
  auto url = parse_url(*start->find("url")->as_string());
  std::string state;
  for (const auto& [name, value] : parse_form_urlencoded(url->query.value_or(""))) {
    if (name == "state") state = value;
  }
  // What a second start hands over: its program path and the link.
  h.mod_site->handle_sign_in_link({"/usr/bin/kestrine-manager",
                                   fmt::format("kestrine://oauth/nexus/callback?code=c1&state={}", state)});
  h.wait_for_tasks();
  EXPECT_EQ(h.events_named("nexus-sign-in"), (std::vector<Event>{{"nexus-sign-in", R"({"attempt":1,"error":null})"}}));
  EXPECT_EQ(*keyring->read(kEntry), "refresh-1");

  // A restart: nothing in memory, the keyring brings the session back.
  h.restart();
  auto session = call_command(*dispatcher(), "nexus_get_session", "{}");
  ASSERT_TRUE(session.success) << session.json;
  EXPECT_EQ(session.json,
            R"({"is_connected":true,"user":{"user_id":1234,"name":"Kelvin","profile_url":null,"membership_tier":null,)"
            R"("is_premium":false,"is_supporter":false},"rate_limit":{"hourly_limit":null,"hourly_remaining":null,)"
            R"("hourly_reset":null,"daily_limit":null,"daily_remaining":"19999","daily_reset":null},"error":null})");
  auto refreshes = h.site.requests_to(h.token_path());
  ASSERT_EQ(refreshes.size(), 2u);
  EXPECT_EQ(refreshes[1].body, "grant_type=refresh_token&client_id=kestrine&refresh_token=refresh-1");

  auto signed_out = call_command(*dispatcher(), "nexus_sign_out", "{}");
  ASSERT_TRUE(signed_out.success) << signed_out.json;
  EXPECT_EQ(signed_out.json, "null");
  h.wait_for_tasks();
  EXPECT_EQ(h.revoked(), std::vector<std::string>{"refresh-1"});
  EXPECT_EQ(*keyring->read(kEntry), std::nullopt);
  session = call_command(*dispatcher(), "nexus_get_session", "{}");
  EXPECT_EQ(session.json, R"({"is_connected":false,"user":null,"rate_limit":null,"error":null})");
}

// Run on its own under a display (see tests/CMakeLists.txt): the keyring daemon then shows an
// unlock prompt that nobody answers, and the call is given up at its limit with a sentence that
// says so.
TEST(SecretServiceTest, ALockedKeyringIsGivenUpOnAtTheWaitLimit) {
  // The first write creates the login keyring, which can take longer than a second on a loaded
  // machine: only the calls against the locked keyring use the short limit.
  ASSERT_TRUE(platform::secret_service_store()->write(kEntry, "secret", "test entry"));
  auto store = platform::secret_service_store(std::chrono::seconds(1));

  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
  ASSERT_NE(service, nullptr) << error->message;
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_NE(collection, nullptr) << (error != nullptr ? error->message : "no default collection");
  GList* objects = g_list_append(nullptr, collection);
  ASSERT_GE(secret_service_lock_sync(service, objects, nullptr, nullptr, &error), 1) << error->message;
  g_list_free(objects);
  g_object_unref(collection);
  g_object_unref(service);

  auto read = store->read(kEntry);
  ASSERT_FALSE(read) << read->value_or("<none>");
  EXPECT_EQ(read.error().message, "the keyring did not answer within 1 second");
  // Neither removing nor writing passes over the locked entry as if it were done.
  EXPECT_FALSE(store->remove(kEntry));
  EXPECT_FALSE(store->write(kEntry, "other", "test entry"));
}

}  // namespace
}  // namespace kestrine
