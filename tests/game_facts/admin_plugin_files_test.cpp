/*
 * Checks which path keys is_admin_permissions_file accepts: four file names directly inside one
 * plugin folder, matched as whole keys. Raw paths have to go through path_match_key first.
 */
#include "game_facts/admin_plugin_files.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace kestrine {
namespace {

TEST(AdminPermissionsFile, OnlyTheFourDataFilesDirectlyInThePluginFolder) {
  struct Case {
    const char* key;
    bool expected;
  };
  // The refused keys each miss in one way, such as an added suffix, a subfolder between, or a
  // folder in front of bepinex.
  const Case cases[] = {
      {"bepinex/plugins/corvaneadmintool/permissions.json", true},
      {"bepinex/plugins/corvaneadmintool/permissions.lock", true},
      {"bepinex/plugins/corvaneadmintool/permission-nodes.json", true},
      {"bepinex/plugins/corvaneadmintool/permissions-status.json", true},
      {"bepinex/plugins/corvaneadmintool/permissions.json.bak", false},
      {"bepinex/plugins/corvaneadmintool", false},
      {"bepinex/plugins/corvaneadmintool/", false},
      {"bepinex/plugins/corvaneadmintool/sub/permissions.json", false},
      {"bepinex/plugins/corvaneadmintool/kestrine.admin.dll", false},
      {"other/bepinex/plugins/corvaneadmintool/permissions.json", false},
      // The caller lower-cases: a key is compared byte for byte.
      {"BepInEx/plugins/CorvaneAdminTool/permissions.json", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_admin_permissions_file(c.key), c.expected) << c.key;
  // Here path_match_key supplies the expected form, turning backslashes into slashes and capitals
  // into lower case.
  EXPECT_TRUE(is_admin_permissions_file(path_match_key("BepInEx\\plugins\\CorvaneAdminTool\\Permissions.JSON")));
}

}  // namespace
}  // namespace kestrine
