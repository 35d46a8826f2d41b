#include "shell/user_folders.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fixtures/outcome_text.h"
#include "fixtures/temp_tree.h"

namespace kestrine::shell {
namespace {

namespace fs = std::filesystem;
using testing::TempTree;

mode_t permission_bits(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

using testing::error_of;

TEST(WebViewDataFolder, IsMadeOrKeptForThisUserAlone) {
  TempTree tree;
  const fs::path folder = tree.path("data/app/webview");
  ASSERT_EQ(error_of(prepare_web_view_data_folder(folder)), "(succeeded)");
  EXPECT_EQ(permission_bits(folder), 0700u);
  EXPECT_EQ(permission_bits(folder.parent_path()), 0700u);

  // Older versions left it open to everyone.
  fs::permissions(folder, fs::perms(0755));
  ASSERT_EQ(error_of(prepare_web_view_data_folder(folder)), "(succeeded)");
  EXPECT_EQ(permission_bits(folder), 0700u);
}

// The page's storage would follow a link wherever it points, and the folder it reaches keeps its
// own permissions: a link there, or at the application's folder above it, is refused, and nothing
// is made or changed where it points.
TEST(WebViewDataFolder, ALinkInItsPlaceOrAboveItIsRefused) {
  TempTree tree;
  const fs::path elsewhere = tree.make_dir("elsewhere");
  fs::permissions(elsewhere, fs::perms(0755));

  const fs::path linked = tree.path("one/app/webview");
  fs::create_directories(linked.parent_path());
  fs::create_directory_symlink(elsewhere, linked);
  EXPECT_EQ(error_of(prepare_web_view_data_folder(linked)),
            "Refusing to keep the page's storage in " + linked.string() + ": " + linked.string() + " is a link.");

  const fs::path below_link = tree.path("two/app/webview");
  fs::create_directories(below_link.parent_path().parent_path());
  fs::create_directory_symlink(elsewhere, below_link.parent_path());
  EXPECT_EQ(error_of(prepare_web_view_data_folder(below_link)), "Refusing to keep the page's storage in " +
                                                                    below_link.string() + ": " +
                                                                    below_link.parent_path().string() + " is a link.");

  EXPECT_EQ(permission_bits(elsewhere), 0755u);
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

}  // namespace
}  // namespace kestrine::shell
