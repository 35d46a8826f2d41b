#include "platform/known_folders.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "fixtures/temp_tree.h"

namespace kestrine::platform {
namespace {

using testing::TempTree;

TEST(KnownFolders, ApplicationFoldersFollowTheXdgFolders) {
  TempTree tree;
  EXPECT_EQ(roaming_folder().value(), tree.path("home/.config/com.tolvern.corvane.modmanager"));
  EXPECT_EQ(local_folder().value(), tree.path("home/.local/share/com.tolvern.corvane.modmanager"));

  // Relative values are invalid under the XDG rules: the home folder's defaults apply.
  setenv("XDG_CONFIG_HOME", "relative/config", 1);
  unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(roaming_folder().value(), tree.path("home/.config/com.tolvern.corvane.modmanager"));
  EXPECT_EQ(local_folder().value(), tree.path("home/.local/share/com.tolvern.corvane.modmanager"));
  setenv("XDG_CONFIG_HOME", tree.path("cfg").c_str(), 1);
  EXPECT_EQ(roaming_folder().value(), tree.path("cfg/com.tolvern.corvane.modmanager"));
}

}  // namespace
}  // namespace kestrine::platform
