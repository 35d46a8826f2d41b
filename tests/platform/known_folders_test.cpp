#include "platform/known_folders.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "fixtures/temp_tree.h"

namespace kestrine::platform {
namespace {

namespace fs = std::filesystem;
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

// A data or config home that is a link (to a folder on another disk, say) is where the user keeps
// it: the program's folders lie in the real folder, so that walks refusing links refuse them only
// from the program's own folder down. A home that does not exist yet stays as written.
TEST(KnownFolders, ALinkedHomeIsFollowedToItsRealFolder) {
  TempTree tree;
  tree.make_dir("home/.local");
  fs::create_directory_symlink(tree.make_dir("disk/share"), tree.path("home/.local/share"));
  fs::create_directory_symlink(tree.make_dir("disk/config"), tree.path("home/.config"));
  EXPECT_EQ(local_folder().value(), tree.path("disk/share/com.tolvern.corvane.modmanager"));
  EXPECT_EQ(roaming_folder().value(), tree.path("disk/config/com.tolvern.corvane.modmanager"));
  unsetenv("XDG_DATA_HOME");
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(local_folder().value(), tree.path("disk/share/com.tolvern.corvane.modmanager"));
  EXPECT_EQ(roaming_folder().value(), tree.path("disk/config/com.tolvern.corvane.modmanager"));
  // The program's own folder, when it is a link, stays as it is: that link is for the walks to refuse.
  fs::create_directory_symlink(tree.make_dir("disk/own"), tree.path("disk/share/com.tolvern.corvane.modmanager"));
  EXPECT_EQ(local_folder().value(), tree.path("disk/share/com.tolvern.corvane.modmanager"));
  setenv("XDG_DATA_HOME", tree.path("not-yet/share").c_str(), 1);
  EXPECT_EQ(local_folder().value(), tree.path("not-yet/share/com.tolvern.corvane.modmanager"));
}

// The program's folders hold the page's storage and the user's downloads: nobody else may enter.
TEST(KnownFolders, TheProgramsOwnFoldersAreForThisUserAlone) {
  TempTree tree;
  const mode_t umask_before = ::umask(022);
  auto mode = [](const fs::path& folder) {
    struct stat info {};
    EXPECT_EQ(::lstat(folder.c_str(), &info), 0) << folder;
    return info.st_mode & 07777;
  };

  const fs::path local = local_folder().value();
  ASSERT_TRUE(create_private_folder(local / "webview"));
  EXPECT_EQ(mode(local), 0700u);
  EXPECT_EQ(mode(local / "webview"), 0700u);

  // A folder an earlier version made open to all is closed; the folders above it stay as they are.
  fs::create_directory(local / "downloads");
  ::chmod((local / "downloads").c_str(), 0755);
  ::chmod(local.c_str(), 0755);
  ASSERT_TRUE(create_private_folder(local / "downloads"));
  EXPECT_EQ(mode(local / "downloads"), 0700u);
  EXPECT_EQ(mode(local), 0755u);

  // A link the user put in its place is left alone; a file there is an error.
  const fs::path elsewhere = tree.make_dir("elsewhere");
  ::chmod(elsewhere.c_str(), 0755);
  fs::create_directory_symlink(elsewhere, local / "linked");
  EXPECT_TRUE(create_private_folder(local / "linked"));
  EXPECT_EQ(mode(elsewhere), 0755u);
  tree.write("home/.local/share/com.tolvern.corvane.modmanager/file", "");
  EXPECT_EQ(create_private_folder(local / "file").error().message, "Not a directory (os error 20)");
  ::umask(umask_before);
}

}  // namespace
}  // namespace kestrine::platform
