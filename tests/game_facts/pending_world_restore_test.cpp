/*
 * Checks the guard that stops work on a data folder while a world restore is pending.
 * check_optional_folder tells a plain folder from a missing one and refuses links and other files;
 * ensure_no_pending_world_restore reports the same kinds of refusal for the data folder and its
 * backup store, then blocks on whatever is named pending.json. Each case builds a real file tree
 * and compares the full message, which names the exact path at fault.
 */
#include "game_facts/pending_world_restore.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "fixtures/temp_tree.h"

namespace kestrine {
namespace {

namespace fs = std::filesystem;
using kestrine::testing::TempTree;

const std::string kPending =
    "A native save-folder restore is pending. Read World recovery and explicitly finish or undo it before launching "
    "or changing the data folder.";

TEST(CheckOptionalFolderTest, TellsWhetherAPlainFolderIsThere) {
  TempTree tree;
  tree.make_dir("data/store");
  tree.write("data/file", "");
  fs::create_directory_symlink(tree.path("data"), tree.path("linked"));
  // When the folder itself is missing, its parent decides. data/missing is a plain false, but
  // linked/missing is refused with the link named, and gone/missing with gone named. A bare
  // relative name has an empty parent path and gets a message of its own.
  const struct {
    const char* label;
    fs::path path;
    std::optional<bool> exists;  // none: refused
    std::string message;
  } cases[] = {
      {"an existing folder", tree.path("data/store"), true, ""},
      {"a missing folder below a plain one", tree.path("data/missing"), false, ""},
      {"a file", tree.path("data/file"), std::nullopt, "Expected a folder at " + tree.path("data/file").string()},
      {"a link", tree.path("linked"), std::nullopt,
       "Refusing to update through a linked path: " + tree.path("linked").string()},
      {"a missing folder below a link", tree.path("linked/missing"), std::nullopt,
       "Refusing to update through a linked path: " + tree.path("linked").string()},
      {"a missing folder below a file", tree.path("data/file/missing"), std::nullopt,
       "Expected a folder at " + tree.path("data/file").string()},
      {"a missing folder below a missing one", tree.path("gone/missing"), std::nullopt,
       "Could not inspect " + tree.path("gone").string() + ": No such file or directory (os error 2)"},
      {"a path without a parent", "missing-relative", std::nullopt, "Missing folder parent."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto checked = check_optional_folder(c.path);
    if (c.exists) {
      ASSERT_TRUE(checked) << checked.error().message;
      EXPECT_EQ(*checked, *c.exists);
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message, c.message);
    }
  }
}

TEST(PendingRestoreTest, AnythingNamedPendingJsonInTheStoreBlocks) {
  TempTree tree;
  const fs::path data = tree.make_dir("data");
  const fs::path store = data / ".kestrine-world-backups";
  const fs::path pending = store / "pending.json";
  const struct {
    const char* label;
    // Runs inside the loop, not when the table is built, because the cases share one store path
    // and would otherwise overwrite each other.
    std::function<void()> arrange;
    std::optional<std::string> message;  // none: nothing pending
  } cases[] = {
      {"no store", [] {}, std::nullopt},
      {"a store without a journal", [&] { fs::create_directory(store); }, std::nullopt},
      {"a journal", [&] { tree.write("data/.kestrine-world-backups/pending.json", "{\"schemaVersion\":1}"); },
       kPending},
      {"an unreadable journal", [&] { tree.write("data/.kestrine-world-backups/pending.json", "\xFF"); }, kPending},
      {"a folder named like the journal", [&] { fs::create_directories(pending); }, kPending},
      {"a link named like the journal",
       [&] {
         fs::create_directory(store);
         // The target does not exist, so a check that followed the link would find nothing and
         // wrongly report that no restore is pending.
         fs::create_symlink(tree.path("nowhere"), pending);
       },
       kPending},
      {"a FIFO named like the journal",
       [&] {
         fs::create_directory(store);
         // Opening a FIFO for reading normally waits for a writer, so the guard has to notice the
         // name without opening it.
         ASSERT_EQ(::mkfifo(pending.c_str(), 0600), 0);
       },
       kPending},
      {"a store that is a file", [&] { tree.write("data/.kestrine-world-backups", ""); },
       "Expected a folder at " + store.string()},
      {"a store that is a link",
       [&] { fs::create_directory_symlink(tree.make_dir("elsewhere"), store); },
       "Refusing to update through a linked path: " + store.string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Clears what the previous case left. For a store that is a link, this removes the link and
    // not the folder it points to.
    fs::remove_all(store);
    c.arrange();
    auto checked = ensure_no_pending_world_restore(data);
    if (!c.message) {
      EXPECT_TRUE(checked) << checked.error().message;
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message, *c.message);
    }
  }
}

TEST(PendingRestoreTest, TheDataFolderItselfMayBeMissingButNotLinked) {
  TempTree tree;
  EXPECT_TRUE(ensure_no_pending_world_restore(tree.path("missing")));
  tree.write("file", "");
  // A data folder below a plain file counts as missing here, whereas check_optional_folder refuses
  // a path of the same shape.
  EXPECT_TRUE(ensure_no_pending_world_restore(tree.path("file/below")));

  // A journal really exists behind the link, yet the link is what gets reported: the data folder
  // is checked before the store is searched.
  tree.write("real/.kestrine-world-backups/pending.json", "{}");
  fs::create_directory_symlink(tree.path("real"), tree.path("linked"));
  auto checked = ensure_no_pending_world_restore(tree.path("linked"));
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message, "Refusing to update through a linked path: " + tree.path("linked").string());

  checked = ensure_no_pending_world_restore(tree.path("file"));
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message, "Expected a folder at " + tree.path("file").string());
}

}  // namespace
}  // namespace kestrine
