/*
 * Checks that replace_file swaps a file's content as a whole, through symbolic links and when a
 * step is made to fail or crash. The tests use real files in a temporary tree and then look at the
 * bytes, and where it matters at the permissions, the link and the number of folder entries, which
 * reveals a staging file left behind. The last test moves a fault one step further each round
 * until a run completes undisturbed.
 */
#include "shell/file_writes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/fault_injection.h"
#include "fixtures/temp_tree.h"

namespace kestrine::shell {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempTree;

// stat follows links, so this is the mode of the target. The mask drops the file type but keeps
// the setuid, setgid and sticky bits. A failed stat is reported and yields 0 from the zeroed
// struct.
mode_t mode_of(const fs::path& path) {
  struct stat info{};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Counts direct entries only; a link counts as one, and "." and ".." are not listed.
std::size_t entries_in(const fs::path& folder) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

TEST(ReplaceFile, ALinkedFileIsReplacedWhereItLivesWithItsPermissions) {
  struct Case {
    std::string name;
    std::optional<std::string> link;  // where config/list leads, if it is a link
    std::string target;               // the file that gets the bytes
    std::optional<mode_t> mode;       // of the target before, if it exists
    mode_t expected_mode;
  };
  const Case cases[] = {
      {"a private file", std::nullopt, "config/list", 0600, 0600},
      {"a new file", std::nullopt, "config/list", std::nullopt, 0644},
      {"an absolute link", "ABS/dotfiles/list", "dotfiles/list", 0640, 0640},
      {"a relative link to a link", "../dotfiles/link", "dotfiles/list", 0600, 0600},
      {"a link to a missing file", "../dotfiles/list", "dotfiles/list", std::nullopt, 0644},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    tree.make_dir("config");
    tree.make_dir("dotfiles");
    if (c.mode) {
      tree.write(c.target, "old");
      ::chmod(tree.path(c.target).c_str(), *c.mode);
    }
    std::string link_text;
    if (c.link) {
      link_text = *c.link;
      // The tree's location is known only at run time, so "ABS/dotfiles/list" loses its first four
      // characters and becomes the full path of dotfiles/list in this tree.
      if (link_text.starts_with("ABS/")) link_text = tree.path(link_text.substr(4)).string();
      ASSERT_EQ(::symlink(link_text.c_str(), tree.path("config/list").c_str()), 0);
      if (link_text == "../dotfiles/link") {
        // The second hop: config/list leads to dotfiles/link, whose text "list" is resolved inside
        // dotfiles.
        ASSERT_EQ(::symlink("list", tree.path("dotfiles/link").c_str()), 0);
      }
    }

    ASSERT_TRUE(replace_file(tree.path("config/list"), "new"));

    EXPECT_EQ(read_file(tree.path(c.target)), "new");
    EXPECT_EQ(mode_of(tree.path(c.target)), c.expected_mode);
    if (c.link) {
      ASSERT_TRUE(fs::is_symlink(tree.path("config/list")));
      EXPECT_EQ(fs::read_symlink(tree.path("config/list")), link_text);
    }
    // Only list itself, file or link, may be in the folder; a leftover staging file would make it
    // two.
    EXPECT_EQ(entries_in(tree.path("config")), 1u);
  }
}

TEST(ReplaceFile, CreatesMissingFolders) {
  TempTree tree;
  ASSERT_TRUE(replace_file(tree.path("a/b/list"), "new"));
  EXPECT_EQ(read_file(tree.path("a/b/list")), "new");
}

TEST(ReplaceFile, EveryStepThatFailsOrCrashesLeavesTheOldOrTheNewFile) {
  TempTree tree;
  tree.make_dir("config");
  tree.write("dotfiles/list", "old");
  ::chmod(tree.path("dotfiles/list").c_str(), 0600);
  ASSERT_EQ(::symlink("../dotfiles/list", tree.path("config/list").c_str()), 0);

  for (bool crash : {false, true}) {
    // Has no upper bound: if the replacement had five steps, rounds 1 to 5 would hit the fault,
    // and round 6 would not reach it and would break out.
    for (uint64_t n = 1;; ++n) {
      SCOPED_TRACE((crash ? "crash at " : "failure at ") + std::to_string(n));
      // An earlier round may have left "new" behind, which would hide whether this one changed
      // anything.
      tree.write("dotfiles/list", "old");
      Status replaced;
      bool reached = false;
      {
        auto plan = crash ? FaultPlan::crash_at(n) : FaultPlan::fail_at(n);
        replaced = replace_file(tree.path("config/list"), "new");
        // Must be read here, as the plan goes out of scope before the checks.
        reached = plan.reached();
      }
      EXPECT_TRUE(fs::is_symlink(tree.path("config/list")));
      const std::string bytes = read_file(tree.path("dotfiles/list"));
      EXPECT_TRUE(bytes == "old" || bytes == "new") << bytes;
      EXPECT_EQ(mode_of(tree.path("dotfiles/list")), 0600u);
      // Without a fault only the new content will do; the rounds before accept either, since the
      // fault may come before or after the new file is in place.
      if (!reached) {
        EXPECT_TRUE(replaced);
        EXPECT_EQ(bytes, "new");
        break;
      }
      // A failure cleans up after itself; only a crash may leave its staging file.
      if (!crash) {
        EXPECT_EQ(entries_in(tree.path("dotfiles")), 1u);
      }
      for (const auto& entry : fs::directory_iterator(tree.path("dotfiles"))) {
        // Clears what a crashed round left, so the next one starts with list alone.
        if (entry.path().filename() != "list") fs::remove(entry.path());
      }
    }
  }
}

}  // namespace
}  // namespace kestrine::shell
