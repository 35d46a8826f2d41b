// The world commands as the page calls them: argument names, the answer's exact form, messages.
#include <gtest/gtest.h>

#include <string>

#include "app/command_call.h"
#include "app/dispatcher.h"
#include "base/json.h"
#include "fixtures/server_world.h"
#include "worlds/world_state.h"

namespace kestrine::app {
namespace {

using kestrine::testing::ServerWorld;

// Holds one server world on disk and the dispatcher that serves it, so that a test can send
// commands as JSON text and compare the answers as JSON text.
class WorldCommandsTest : public ::testing::Test {
 protected:
  shell::CommandAnswer call(std::string command, std::string args_json) {
    return testing::call_command(dispatcher, std::move(command), std::move(args_json));
  }
  // The server reference, the two revisions and the save folder: what every world command carries.
  std::string request() const {
    // Yields the members without the surrounding braces, so that a test can append further keys
    // before it closes the object. The two paths go through json::quote because a path can hold
    // characters that JSON must escape; the id and the revisions are inserted as they are.
    return "\"executable\":" + json::quote(world.server.executable()) + ",\"installationId\":\"" +
           world.server.installation_id() + "\",\"expectedRevision\":\"" + world.settings_revision +
           "\",\"expectedConfigRevision\":\"" + world.config_revision +
           "\",\"saveDirectory\":" + json::quote(world.save.string());
  }

  // Declared before the dispatcher, which keeps a pointer to this world's process list: members
  // are built in this order and destroyed in reverse.
  ServerWorld world;
  const Dispatcher dispatcher{Services{.processes = &world.server.process_list}};
};

TEST_F(WorldCommandsTest, ReadBackUpRestoreAndRecoverAsThePageCallsThem) {
  auto read = call("read_server_world", "{" + request() + "}");
  ASSERT_TRUE(read.success) << read.json;
  // Kept for the whole test: it is the revision the backup captures, and so the one the restore
  // must bring back.
  const std::string revision = world.world_revision();
  EXPECT_EQ(read.json, "{\"installationId\":\"" + world.server.installation_id() + "\",\"dataDirectory\":" +
                           json::quote(world.server.data().string()) + ",\"saveDirectory\":" +
                           json::quote(world.save.string()) + ",\"saveSlot\":1,\"worldRevision\":\"" + revision +
                           "\",\"files\":2,\"bytes\":14,\"backups\":[],\"pending\":null,\"problem\":null,"
                           "\"saveFolderState\":\"complete\",\"notice\":null}");

  // Without its own revision key the command is refused, and the message itself arrives as a JSON
  // string.
  auto missing = call("create_server_world_backup", "{" + request() + "}");
  EXPECT_FALSE(missing.success);
  EXPECT_EQ(missing.json,
            json::quote("invalid args `expectedWorldRevision` for command `create_server_world_backup`: command "
                        "create_server_world_backup missing required key expectedWorldRevision"));

  auto created =
      call("create_server_world_backup", "{" + request() + ",\"expectedWorldRevision\":\"" + revision + "\"}");
  ASSERT_TRUE(created.success) << created.json;
  const WorldState state = json::from_text<WorldState>(created.json).value();
  ASSERT_EQ(state.backups.size(), 1u);
  const BackupSummary& backup = state.backups[0];

  // Changes the world after the backup, so the restore has something to undo. The request must
  // then carry the revision of the changed world, not the one saved above.
  world.write_world(testing::small_world("8"));
  auto restored = call("restore_server_world_backup",
                       "{" + request() + ",\"expectedWorldRevision\":\"" + world.world_revision() +
                           "\",\"backupId\":\"" + backup.id + "\",\"expectedBackupRevision\":\"" +
                           backup.revision + "\"}");
  ASSERT_TRUE(restored.success) << restored.json;
  // The same revision as before the change shows that the backed-up content is back.
  EXPECT_EQ(json::from_text<WorldState>(restored.json).value().world_revision, revision);

  // The restore above ran to its end and left nothing pending, so even a well-formed recovery
  // request is refused.
  auto recovered = call("recover_server_world_restore",
                        "{" + request() + ",\"expectedPendingRevision\":\"" + revision + "\",\"direction\":\"undo\"}");
  EXPECT_FALSE(recovered.success);
  EXPECT_EQ(recovered.json,
            json::quote("No pending save recovery was found. Read its current state before continuing."));
}

}  // namespace
}  // namespace kestrine::app
