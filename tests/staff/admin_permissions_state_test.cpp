/*
 * Checks how the staff permissions of a game installation are read from disk: the state word, the
 * problems, the revision, the policy, the node catalogue, the plug-in's status report and its
 * version. Tests write the plug-in's files into an installation of their own, call read_state and
 * compare the answer. A bad file shows up as a state or a problem text inside that answer, and a
 * missing permissions file does not keep the catalogue and report from being read. The last test
 * covers the step before, where an executable and a saved id are matched to a folder and a
 * mismatch is an error.
 */
#include "staff/admin_permissions_state.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/sha256.h"
#include "staff/staff_fixtures.h"

namespace kestrine::staff {
namespace {

namespace fs = std::filesystem;
using testing::StaffInstallation;

// A valid report that leaves out error, warnings and activeSha256 and has one member the reader
// does not know. The tests rely on this being accepted: the missing members come out as null or an
// empty list.
constexpr std::string_view kStatus =
    R"({"format": "kestrine.admin.permissions-status", "schemaVersion": 1, "sha256": null, "valid": true,
        "checkedUtc": "2026-01-01T00:00:00Z", "plugin": "extra members are ignored"})";

AdminPermissionsState read_state(const StaffInstallation& installation) {
  return read_admin_state(installation.root(), installation.id());
}

TEST(AdminPermissionsState, NoPluginFolder) {
  StaffInstallation installation;
  // The manifest lies outside the plug-in folder, so its version is reported even when that folder
  // is missing.
  installation.write("Kestrine/Mods/Kestrine.Admin/corvane.mod.json",
                     R"({"id": "kestrine.admin", "version": "1.4.0"})");
  const AdminPermissionsState state = read_state(installation);
  EXPECT_EQ(state.state, "no-folder");
  EXPECT_EQ(state.folder, installation.root() + "/BepInEx/plugins/CorvaneAdminTool");
  EXPECT_EQ(state.path, installation.root() + "/BepInEx/plugins/CorvaneAdminTool/permissions.json");
  EXPECT_TRUE(state.problems.empty());
  EXPECT_TRUE(state.nodes.empty());
  EXPECT_FALSE(state.status);
  EXPECT_EQ(state.admin_version, "1.4.0");
}

// The game finds the plug-in folder ignoring letter case; so does the editor, and two spellings of
// it on disk are refused rather than one picked.
TEST(AdminPermissionsState, FindsThePluginFolderWhateverItsLetterCase) {
  StaffInstallation installation;
  installation.write("bepinex/Plugins/corvaneadmintool/permissions.json", "{}");
  const AdminPermissionsState state = read_state(installation);
  EXPECT_EQ(state.folder, installation.root() + "/bepinex/Plugins/corvaneadmintool");
  EXPECT_EQ(state.path, installation.root() + "/bepinex/Plugins/corvaneadmintool/permissions.json");
  EXPECT_EQ(state.state, "unreadable");  // found and read: "{}" is no permissions file
  EXPECT_EQ(state.problems, std::vector<std::string>{"permissions.json is not a Kestrine Admin permissions file."});

  // Needs a file system that tells letter case apart: this makes a second BepInEx tree beside the
  // bepinex one. The refusal comes at the first level with two matches, so the problem names
  // BepInEx and not a folder below it.
  installation.write("BepInEx/plugins/CorvaneAdminTool/permissions.json", "{}");
  const AdminPermissionsState ambiguous = read_state(installation);
  EXPECT_EQ(ambiguous.state, "unreadable");
  EXPECT_EQ(ambiguous.problems,
            std::vector<std::string>{installation.root() + "/BepInEx matches more than one name in the game folder."});
}

TEST(AdminPermissionsState, APluginFolderThatIsALinkOrAFileIsUnreadable) {
  // Both rounds put something other than a real folder at the plug-in's path. Behind the link lies
  // a usable report, so a reader that followed the link would fill in status.
  for (bool as_link : {true, false}) {
    StaffInstallation installation;
    const fs::path elsewhere = installation.tree().make_dir("elsewhere");
    installation.tree().write("elsewhere/permission-nodes.json", "[]");
    installation.tree().write("elsewhere/permissions-status.json", kStatus);
    // Only the parents are made, since creating a symlink does not create them and the last
    // component must stay free for the link or the file.
    fs::create_directories(installation.plugin().parent_path());
    if (as_link) {
      fs::create_directory_symlink(elsewhere, installation.plugin());
    } else {
      installation.write("BepInEx/plugins/CorvaneAdminTool", "");
    }
    const AdminPermissionsState state = read_state(installation);
    EXPECT_EQ(state.state, "unreadable");
    const std::string expected = as_link ? "Refusing to update through a linked path: " + installation.plugin().string()
                                         : "Expected a folder at " + installation.plugin().string();
    EXPECT_EQ(state.problems, std::vector<std::string>{expected});
    EXPECT_FALSE(state.status);
    EXPECT_FALSE(state.nodes_problem);
  }
}

TEST(AdminPermissionsState, MissingFileStillReadsCatalogueAndStatus) {
  StaffInstallation installation;
  installation.write_plugin_file("permission-nodes.json", R"([{"node": "admin.kick", "hostOnly": true}])");
  installation.write_plugin_file("permissions-status.json", kStatus);
  const AdminPermissionsState state = read_state(installation);
  EXPECT_EQ(state.state, "missing");
  // No file means no bytes to hash and nothing to parse, so both stay empty.
  EXPECT_FALSE(state.revision);
  EXPECT_FALSE(state.policy);
  ASSERT_EQ(state.nodes.size(), 1u);
  EXPECT_TRUE(state.nodes[0].host_only);
  ASSERT_TRUE(state.status);
  EXPECT_TRUE(state.status->valid);
  EXPECT_FALSE(state.status_problem);
  EXPECT_FALSE(state.admin_version);
}

TEST(AdminPermissionsState, ClassifiesThePermissionsFile) {
  const std::string not_admin = "permissions.json is not a Kestrine Admin permissions file.";
  const std::string no_schema = "permissions.json has no supported schemaVersion.";
  struct Case {
    std::string bytes;
    std::string state;
    std::string problem;  // the start of the one problem
  };
  const std::string format = R"("format": "kestrine.admin.permissions")";
  // The rows show the order of the checks: JSON syntax, format name, schemaVersion, then the
  // fields. A right version without a format is still not_admin. Versions 0, -1, 1.0 and "1" are
  // no usable version, while the whole number 2 is a newer schema and gets its own state. Columns
  // count characters: the cut-off first text is 11 long, and the closing brace of the last one is
  // the 60th.
  const Case cases[] = {
      {"{\"format\": ", "unreadable",
       "permissions.json is not valid JSON: EOF while parsing a value at line 1 column 11."},
      {"[]", "unreadable", not_admin},
      {R"({"format": "other"})", "unreadable", not_admin},
      {R"({"schemaVersion": 1})", "unreadable", not_admin},
      {"{" + format + "}", "unreadable", no_schema},
      {"{" + format + R"(, "schemaVersion": 0})", "unreadable", no_schema},
      {"{" + format + R"(, "schemaVersion": -1})", "unreadable", no_schema},
      {"{" + format + R"(, "schemaVersion": 1.0})", "unreadable", no_schema},
      {"{" + format + R"(, "schemaVersion": "1"})", "unreadable", no_schema},
      {"{" + format + R"(, "schemaVersion": 2})", "unsupported",
       "permissions.json uses schema version 2, which this Manager does not know. Update Manager to edit it; the file "
       "was left as it is."},
      {"{" + format + R"(, "schemaVersion": 1})", "unreadable",
       "permissions.json does not match the permissions format: missing field `defaults` at line 1 column 60."},
  };
  for (const Case& c : cases) {
    StaffInstallation installation;
    installation.write_plugin_file("permissions.json", c.bytes);
    const AdminPermissionsState state = read_state(installation);
    EXPECT_EQ(state.state, c.state) << c.bytes;
    // Comparing with a one-element list checks both that there is a single problem and that its
    // text matches in full.
    EXPECT_EQ(state.problems, std::vector<std::string>{c.problem}) << c.bytes;
    EXPECT_FALSE(state.revision) << c.bytes;
    EXPECT_FALSE(state.policy) << c.bytes;
  }
}

TEST(AdminPermissionsState, ValidAndInvalidPolicies) {
  StaffInstallation installation;
  Policy policy = testing::valid_staff_policy();
  // The three bytes in front are the UTF-8 byte order mark, which must not stop the JSON from
  // being parsed.
  const std::string bytes = "\xEF\xBB\xBF" + encode_permissions_json(policy);
  installation.write_plugin_file("permissions.json", bytes);
  installation.write_plugin_file("permission-nodes.json", R"([{"node": "admin.kick"}])");
  AdminPermissionsState state = read_state(installation);
  EXPECT_EQ(state.state, "valid");
  // The revision covers every byte, the mark included.
  EXPECT_EQ(state.revision, sha256_hex(bytes));
  EXPECT_EQ(state.policy, policy);
  EXPECT_TRUE(state.problems.empty());

  // One change for each list: rank 1000 is one above the range and makes the policy invalid, while
  // chat.mute is missing from the catalogue, which holds just admin.kick, and so gives only a
  // warning.
  policy.roles[0].rank = 1000;
  policy.roles[0].deny = {"chat.mute"};
  installation.write_plugin_file("permissions.json", encode_permissions_json(policy));
  state = read_state(installation);
  EXPECT_EQ(state.state, "invalid");
  EXPECT_EQ(state.problems, std::vector<std::string>{"Role owner: the rank must be from 0 to 999."});
  // Checked against the catalogue.
  EXPECT_EQ(state.warnings,
            std::vector<std::string>{
                "Role owner: Admin does not know chat.mute. The deny entry is kept but matches nothing yet."});
  // Unlike an unreadable file, an invalid policy is still handed over with its revision, so the
  // caller has the values that broke the rule.
  EXPECT_EQ(state.policy, policy);
  EXPECT_TRUE(state.revision);
}

TEST(AdminPermissionsState, SizeLimitOfThePermissionsFile) {
  StaffInstallation installation;
  std::string bytes = encode_permissions_json(testing::valid_staff_policy());
  // Spaces after the JSON value are legal, so they fill the file to exactly 65536 bytes without
  // changing the policy. The policy's own text must not be longer than that, or the unsigned
  // subtraction wraps around. One more space makes 65537 bytes.
  bytes += std::string(65536 - bytes.size(), ' ');
  installation.write_plugin_file("permissions.json", bytes);
  EXPECT_EQ(read_state(installation).state, "valid");
  installation.write_plugin_file("permissions.json", bytes + " ");
  const AdminPermissionsState state = read_state(installation);
  EXPECT_EQ(state.state, "unreadable");
  EXPECT_EQ(state.problems, std::vector<std::string>{installation.plugin().string() +
                                                     "/permissions.json exceeds the 65536-byte limit."});
}

TEST(AdminPermissionsState, StatusReport) {
  struct Case {
    std::string bytes;
    bool used;
    std::string problem;
  };
  // The third row gives the members by position: format, schemaVersion, sha256, valid, error,
  // warnings, activeSha256, checkedUtc. Its valid is false and the report is still used, because
  // valid is data to pass on and not a condition for reading. In the last row the missing
  // checkedUtc is noticed at the closing brace, column 82.
  const Case cases[] = {
      {std::string(kStatus), true, ""},
      {"\xEF\xBB\xBF" + std::string(kStatus), true, ""},
      {R"(["kestrine.admin.permissions-status", 1, "ab", false, "bad", ["w"], null, "t"])", true, ""},
      {R"({"format": "kestrine.admin.permissions-status", "schemaVersion": 2, "valid": true, "checkedUtc": "t"})",
       false, "permissions-status.json has a format this Manager does not know."},
      {R"({"format": "other", "schemaVersion": 1, "valid": true, "checkedUtc": "t"})", false,
       "permissions-status.json has a format this Manager does not know."},
      {R"({"format": "kestrine.admin.permissions-status", "schemaVersion": 1, "valid": true})", false,
       "permissions-status.json could not be read: missing field `checkedUtc` at line 1 column 82."},
  };
  for (const Case& c : cases) {
    StaffInstallation installation;
    installation.write_plugin_file("permissions-status.json", c.bytes);
    const AdminPermissionsState state = read_state(installation);
    EXPECT_EQ(state.status.has_value(), c.used) << c.bytes;
    EXPECT_EQ(state.status_problem.value_or(""), c.problem) << c.bytes;
  }
}

TEST(AdminPermissionsState, PluginVersionIsBestEffort) {
  struct Case {
    std::string relative;
    std::string bytes;
    std::optional<std::string> version;
  };
  // The manifest may lie under Corvane/Mods as well as Kestrine/Mods, and its version counts even
  // without an id. A byte order mark, a number in place of the string or a list in place of the
  // object gives no version and no problem. The permissions file, in contrast, may start with the
  // mark.
  const Case cases[] = {
      {"Corvane/Mods/Kestrine.Admin/corvane.mod.json", R"({"version": "2.0.0"})", "2.0.0"},
      {"Kestrine/Mods/Kestrine.Admin/corvane.mod.json", "\xEF\xBB\xBF{\"version\": \"2.0.0\"}", std::nullopt},
      {"Kestrine/Mods/Kestrine.Admin/corvane.mod.json", R"({"version": 2})", std::nullopt},
      {"Kestrine/Mods/Kestrine.Admin/corvane.mod.json", R"(["2.0.0"])", std::nullopt},
  };
  for (const Case& c : cases) {
    StaffInstallation installation;
    installation.write(c.relative, c.bytes);
    const AdminPermissionsState state = read_state(installation);
    EXPECT_EQ(state.admin_version, c.version) << c.bytes;
    EXPECT_TRUE(state.problems.empty());
  }
}

TEST(AdminPermissionsState, ResultJsonKeepsKeyOrderAndNulls) {
  StaffInstallation installation;
  Policy policy = testing::valid_staff_policy();
  // An empty note is not the same as no note, so it has to survive the way through the file and
  // into the answer.
  policy.assignments[0].note = "";
  installation.write_plugin_file("permissions.json", json::to_text(policy));
  installation.write_plugin_file("permissions-status.json", kStatus);
  const std::string text = json::to_text(read_state(installation));
  const std::string prefix = R"({"installationId":")" + installation.id() + R"(","folder":")";
  EXPECT_TRUE(text.starts_with(prefix)) << text;
  EXPECT_NE(text.find(R"("state":"valid","revision":")"), std::string::npos) << text;
  // A command result keeps an empty note.
  EXPECT_NE(text.find(R"("role":"owner","note":""})"), std::string::npos) << text;
  // No catalogue was written, so nodes is empty without a problem. The closing brace at the end
  // pins adminVersion as the last key.
  EXPECT_NE(text.find(R"("nodes":[],"nodesProblem":null,"status":{"sha256":null,"valid":true,"error":null,)"
                      R"("warnings":[],"activeSha256":null,"checkedUtc":"2026-01-01T00:00:00Z"},)"
                      R"("statusProblem":null,"adminVersion":null})"),
            std::string::npos)
      << text;
}

TEST(AdminPermissionsState, ResolvesOnlyTheSavedInstallation) {
  StaffInstallation installation("SonsOfTheForest.exe");
  auto folder = resolve_admin_installation(installation.executable(), installation.id());
  ASSERT_TRUE(folder) << folder.error().message;
  EXPECT_EQ(*folder, installation.root());

  // The executable is right and only the id differs, so the refusal comes from the identity
  // comparison.
  auto changed = resolve_admin_installation(installation.executable(), std::string(64, 'a'));
  ASSERT_FALSE(changed);
  EXPECT_EQ(
      changed.error().message,
      "The installation no longer matches its saved identity. Select it again before changing staff permissions.");

  // The whole command gives the same error as the match alone, so it passes that error on
  // unchanged.
  auto command = read_admin_permissions(installation.executable(), std::string(64, 'a'));
  ASSERT_FALSE(command);
  EXPECT_EQ(command.error().message, changed.error().message);
}

}  // namespace
}  // namespace kestrine::staff
