// The staff-permission, client-admission and requirement-document commands as the page calls them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/command_call.h"
#include "app/dispatcher.h"
#include "base/json.h"
#include "base/sha256.h"
#include "staff/staff_fixtures.h"

namespace kestrine::app {
namespace {

namespace fs = std::filesystem;
using testing::call_command;
using testing::read_file;
using testing::StaffInstallation;

// The two keys that name an installation, without braces, so that callers can add more keys. It
// takes the installation as a parameter because one test uses a second one.
std::string reference(const StaffInstallation& installation) {
  return "\"executable\":" + json::quote(installation.executable()) +
         ",\"installationId\":" + json::quote(installation.id());
}

// Gives each test its own installation and a dispatcher whose process list reads an empty folder,
// so servers running on the machine cannot affect the answers.
class StaffCommands : public ::testing::Test {
 protected:
  StaffCommands() : processes(installation.tree().make_dir("proc")) {}

  // The order of these members is needed: the process list is built from a folder inside the
  // installation, and the dispatcher keeps a pointer to the process list.
  StaffInstallation installation;
  platform::ProcProcessList processes;
  Dispatcher dispatcher{Services{.processes = &processes}};
};

// Follows one policy through read, check and write, then repeats the write to show that a revision
// is good for one change only.
TEST_F(StaffCommands, ReadCheckAndWritePermissions) {
  // The file is written directly, so its hash is known without asking a command and serves as the
  // expected revision below.
  const std::string old_bytes = staff::encode_permissions_json(testing::valid_staff_policy());
  installation.write_plugin_file("permissions.json", old_bytes);

  auto read = call_command(dispatcher, "read_admin_permissions", "{" + reference(installation) + "}");
  ASSERT_TRUE(read.success) << read.json;
  EXPECT_NE(read.json.find(R"("state":"valid","revision":")" + sha256_hex(old_bytes) + "\""), std::string::npos)
      << read.json;

  // The page's policy: a repeated key keeps its later value.
  const std::string policy =
      R"({"format": "kestrine.admin.permissions", "schemaVersion": 1,
          "defaults": {"remoteOperators": false, "remoteMinimumRank": 5, "unassignedRole": null},
          "gameRoleMap": {"owner": null, "admin": null, "trusted": null, "guest": null},
          "roles": [{"id": "owner", "name": "Owner", "rank": 2000, "rank": 900, "inherits": [], "allow": [], "deny": []}],
          "assignments": []})";
  // The check takes no revision and leaves the file alone, so the hash of the old bytes is still
  // valid for the write that follows.
  auto checked = call_command(dispatcher, "check_admin_permissions",
                              "{" + reference(installation) + ",\"policy\":" + policy + "}");
  ASSERT_TRUE(checked.success) << checked.json;
  EXPECT_EQ(checked.json, R"({"problems":[],"warnings":[]})");

  auto written =
      call_command(dispatcher, "write_admin_permissions",
                   "{" + reference(installation) + ",\"expectedRevision\":" + json::quote(sha256_hex(old_bytes)) +
                       ",\"policy\":" + policy + "}");
  ASSERT_TRUE(written.success) << written.json;
  // Read back after the write, because the answer must carry the hash of what is now on disk.
  const std::string new_bytes = read_file(installation.plugin() / "permissions.json");
  EXPECT_NE(new_bytes, old_bytes);
  EXPECT_TRUE(
      written.json.starts_with(R"({"changed":true,"revision":")" + sha256_hex(new_bytes) + R"(","backupPath":)"))
      << written.json;
  EXPECT_NE(written.json.find(R"(,"state":{"installationId":)"), std::string::npos) << written.json;

  // Exactly the same call as before. The file now hashes to the new revision, so the old one no
  // longer matches and the write is refused.
  auto stale =
      call_command(dispatcher, "write_admin_permissions",
                   "{" + reference(installation) + ",\"expectedRevision\":" + json::quote(sha256_hex(old_bytes)) +
                       ",\"policy\":" + policy + "}");
  EXPECT_FALSE(stale.success);
  EXPECT_EQ(stale.json,
            "\"permissions.json changed after it was read, in F7, by Admin or in another editor. Read it again before "
            "saving; nothing was written.\"");
}

// Covers policies whose shape is wrong. These fail while the argument is read, so the answer is an
// argument error and not a list of problems.
TEST_F(StaffCommands, APolicyThatCannotBeReadFailsAsAnArgument) {
  struct Case {
    std::string policy;
    std::string reason;
  };
  // `defaults` and `gameRoleMap` are given as arrays here, with their values in field order, and
  // neither reason complains about that. The odd `format` value is not reported either: reading
  // looks at the shape, and the first fault in it decides the message.
  const Case cases[] = {
      {R"({"format": "x", "schemaVersion": 1, "defaults": [true, 1, null], "gameRoleMap": [null, null, null, null],
           "roles": [], "assignments": [], "extra": 1})",
       "unknown field `extra`, expected one of `format`, `schemaVersion`, `defaults`, `gameRoleMap`, `roles`, "
       "`assignments`"},
      {R"({"format": "x", "schemaVersion": 1, "defaults": [true, 1, null], "gameRoleMap": [null, null, null, null],
           "roles": [], "assignments": [{"role": "a"}]})",
       "missing field `steamId`"},
  };
  for (const Case& c : cases) {
    auto checked = call_command(dispatcher, "check_admin_permissions",
                                "{" + reference(installation) + ",\"policy\":" + c.policy + "}");
    EXPECT_FALSE(checked.success);
    EXPECT_EQ(checked.json, json::quote("invalid args `policy` for command `check_admin_permissions`: " + c.reason));
  }
  // Both `expectedRevision` and `policy` are absent, and the message names the first. Unlike in
  // write_client_admission, the revision cannot be left out here.
  auto missing = call_command(dispatcher, "write_admin_permissions", "{" + reference(installation) + "}");
  EXPECT_EQ(missing.json,
            "\"invalid args `expectedRevision` for command `write_admin_permissions`: command write_admin_permissions "
            "missing required key expectedRevision\"");
}

// Admission is a setting of the player's game, so the test builds a player installation of its own
// and uses the fixture's installation for the refusal at the end.
TEST_F(StaffCommands, ClientAdmission) {
  StaffInstallation player("SonsOfTheForest.exe");
  player.write(
      "Kestrine/Mods/Kestrine.Client/corvane.mod.json",
      R"(["kestrine.client", "CorvaneMod", "1.0", "Kestrine.Client.dll", "Kestrine.Client.Mod", "Initialize"])");
  player.write("Kestrine/Mods/Kestrine.Client/Kestrine.Client.dll", "MZ");

  // No configuration file exists yet, which reads as a success with state "missing", disabled and
  // without a revision.
  auto read = call_command(dispatcher, "read_client_admission", "{" + reference(player) + "}");
  ASSERT_TRUE(read.success) << read.json;
  EXPECT_NE(read.json.find(R"("state":"missing","enabled":false,"revision":null)"), std::string::npos) << read.json;

  // expectedRevision may be left out: it counts as null.
  auto written = call_command(dispatcher, "write_client_admission", "{" + reference(player) + ",\"enabled\":true}");
  ASSERT_TRUE(written.success) << written.json;
  EXPECT_EQ(read_file(player.path("BepInEx/config/kestrine.client.cfg")), "EnableManagedAdmission=true\n");

  // The fixture's installation is not a player installation, so even reading is refused.
  auto server = call_command(dispatcher, "read_client_admission", "{" + reference(installation) + "}");
  EXPECT_EQ(server.json, "\"Managed client admission requires a player installation.\"");
}

// Uses Call directly instead of call_command, because the test has to look at the call between
// dispatching it and waiting for it.
TEST_F(StaffCommands, ParseServerRequirementsIsAnsweredAtOnce) {
  // The document travels as a string inside the arguments, so its own quotes are escaped once
  // more.
  testing::Call call(
      "parse_server_requirements",
      R"({"text": "{\"format\":\"kestrine.server-requirements\",\"schemaVersion\":1,\"name\":\"Friends\",)"
      R"(\"packages\":[{\"loader\":\"kestrine\",\"id\":\"A\",\"version\":\"1\"}]}"})");
  ASSERT_TRUE(dispatcher.dispatch(call.invocation));
  // Must come before wait(), which would also succeed for an answer that arrives later. Here the
  // answer has to be there when dispatch returns.
  ASSERT_TRUE(call.answered_now());
  auto answer = call.wait();
  ASSERT_TRUE(answer.success) << answer.json;
  EXPECT_EQ(answer.json, R"({"format":"kestrine.server-requirements","schemaVersion":1,"name":"Friends",)"
                         R"("packages":[{"loader":"kestrine","id":"A","version":"1"}]})");

  // The text is valid JSON but an empty object. The message gives the position inside that text,
  // where column 2 is the closing brace at which `format` is found to be missing.
  auto refused = call_command(dispatcher, "parse_server_requirements", R"({"text": "{}"})");
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.json, "\"Invalid server requirements JSON: missing field `format` at line 1 column 2\"");
}

}  // namespace
}  // namespace kestrine::app
