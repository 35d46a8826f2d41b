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
  Dispatcher dispatcher{[this] {
    Services services;
    services.mod_site = h.mod_site.get();
    return services;
  }()};
};

TEST_F(NexusCommandsTest, SignInCommandsAndLinksAreAnsweredOnTheCallingThread) {
  Call begin("nexus_begin_sign_in", "{}");
  ASSERT_TRUE(dispatcher.dispatch(begin.invocation));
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
  EXPECT_EQ(h.browser.opened.back().second, "nxm://sonsoftheforest/mods/1/files/2");
}

TEST_F(NexusCommandsTest, SessionAndSignOutRunAsTasks) {
  auto session = call_command(dispatcher, "nexus_get_session", "{}");
  ASSERT_TRUE(session.success);
  EXPECT_EQ(session.json, R"({"is_connected":false,"user":null,"rate_limit":null,"error":null})");
  auto signed_out = call_command(dispatcher, "nexus_sign_out", "{}");
  ASSERT_TRUE(signed_out.success);
  EXPECT_EQ(signed_out.json, "null");
  h.credentials.fail(testing::MemoryCredentialStore::Call::Read, "locked");
  signed_out = call_command(dispatcher, "nexus_sign_out", "{}");
  ASSERT_FALSE(signed_out.success);
  EXPECT_EQ(signed_out.json, R"("Could not use the desktop keyring for the Nexus Mods sign-in: locked")");
}

}  // namespace
}  // namespace kestrine::app
