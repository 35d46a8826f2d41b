// The mod profile's commands as the page calls them: arguments by camelCase key, answers in the
// page's shapes.
#include <gtest/gtest.h>

#include <string>

#include "app/command_call.h"
#include "app/dispatcher.h"
#include "base/json.h"
#include "fixtures/pack_install.h"
#include "mod_profile/profile_lock.h"

namespace kestrine::app {
namespace {

using mod_profile::ModProfileRead;

// The game folder, the stored profile and the plan steps come from PackInstall, and the dispatcher
// is handed that fixture's process list. Commands and direct reads therefore act on one
// installation, so an answer can be compared with what is stored.
class ModProfileCommands : public ::testing::Test, public testing::PackInstall {
 protected:
  shell::CommandAnswer call(std::string command, const std::string& args_json) {
    return testing::call_command(dispatcher, std::move(command), args_json);
  }
  std::string root_arg() const { return "\"gameRoot\":" + json::quote(game().string()); }
  // Evaluated at the moment of each call, so it carries the revision left by the previous command.
  // It dereferences the revision, so a profile must already be stored.
  std::string revision_arg() const { return "\"expectedRevision\":" + json::quote(*stored().revision); }
  std::string stored_answer() const { return mod_profile::serialize_mod_profile_read(stored()).value(); }

  Dispatcher dispatcher{Services{.processes = &processes()}};
};

TEST_F(ModProfileCommands, ReadWriteRollBackAndCheckThroughTheDispatcher) {
  auto read = call("read_mod_profile", "{" + root_arg() + "}");
  ASSERT_TRUE(read.success) << read.json;
  EXPECT_EQ(read.json, stored_answer());
  EXPECT_TRUE(read.json.starts_with("{\"profile\":{\"schemaVersion\":1,")) << read.json;

  mod_profile::ModProfile profile = *stored().profile;
  // Only the pending plan is changed before the write. The launch check below then refuses because
  // of it, and the answer must name a rollback entry for the same plan.
  profile.pending_plan = three_package_plan();
  const std::string profile_json = mod_profile::serialize_mod_profile(profile, json::Layout::Compact).value();
  auto written = call("write_mod_profile", "{" + root_arg() + "," + revision_arg() + ",\"profile\":" + profile_json + "}");
  ASSERT_TRUE(written.success) << written.json;
  EXPECT_EQ(written.json, stored_answer());
  EXPECT_NE(written.json.find("\"rollback\":{\"planId\":\"plan\",\"rootName\":\"gamma mod\""), std::string::npos);

  auto not_ready = call("check_player_launch_ready", "{" + root_arg() + "}");
  EXPECT_FALSE(not_ready.success);
  EXPECT_TRUE(not_ready.json.starts_with("\"This installation has an unfinished Manager package plan.")) << not_ready.json;

  // Each step is marked as downloaded before it is applied. Once all three are done, the rollback
  // has a whole plan to undo.
  for (size_t step = 0; step < 3; ++step) {
    mark_downloaded(step);
    apply_step(step);
  }
  // A null revision is accepted as an argument but does not match the stored one, so the refusal
  // is about a changed profile. Leaving out planId, as the next call does, fails earlier, while
  // the arguments are read.
  auto stale = call("rollback_mod_profile", "{" + root_arg() + ",\"expectedRevision\":null,\"planId\":\"plan\"}");
  EXPECT_EQ(stale.json,
            "\"The game profile changed during this operation. Retry from the installed mod list to resume its current "
            "plan.\"");
  auto no_plan = call("rollback_mod_profile", "{" + root_arg() + "," + revision_arg() + "}");
  EXPECT_FALSE(no_plan.success);
  EXPECT_NE(no_plan.json.find("missing required key planId"), std::string::npos) << no_plan.json;

  auto rolled_back = call("rollback_mod_profile", "{" + root_arg() + "," + revision_arg() + ",\"planId\":\"plan\"}");
  ASSERT_TRUE(rolled_back.success) << rolled_back.json;
  EXPECT_EQ(rolled_back.json, stored_answer());
  EXPECT_EQ(rolled_back.json.find("\"rollback\""), std::string::npos);

  // The revision is fresh, so this refusal is not about staleness: the rollback has already
  // removed the entry that a discard needs.
  auto discard = call("discard_mod_profile_rollback", "{" + root_arg() + "," + revision_arg() + ",\"planId\":\"plan\"}");
  EXPECT_EQ(discard.json, "\"This plan has no retained originals. Older installs cannot be rolled back automatically.\"");

  auto ready = call("check_player_launch_ready", "{" + root_arg() + "}");
  ASSERT_TRUE(ready.success) << ready.json;
  EXPECT_EQ(ready.json, "null");
}

}  // namespace
}  // namespace kestrine::app
