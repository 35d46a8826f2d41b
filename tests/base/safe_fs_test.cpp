/*
 * Exercises file operations that must refuse links, leave no half-written target and survive a
 * crash or power cut. A typical test builds a temporary tree, runs one operation, then compares
 * both the exact error message and what is left on disk. The sweep tests arm a `FaultPlan` for
 * operation 1, 2, 3 and so on, and end when a run finishes before its number is reached; the plan
 * counts the named fault points that the operations pass. Several walks and removals of deep trees
 * run in a child process with few descriptors, so that exhausting the stack there cannot end the
 * test program.
 */
#include "base/safe_fs.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/fault_injection.h"
#include "base/sha256.h"
#include "base/temp_name.h"
#include "fixtures/file_opens.h"
#include "fixtures/memory_temp.h"
#include "fixtures/power_cut.h"
#include "fixtures/processes.h"
#include "fixtures/stop_points.h"
#include "fixtures/temp_tree.h"

namespace kestrine {
namespace {

namespace fs = std::filesystem;
using testing::TempTree;

// Names in `folder` that look like staging files.
std::vector<std::string> staging_files(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    // Counts names with this prefix only, directly in the folder. Staging files made with another
    // prefix, such as `restore-`, are not seen by tests that rely on this list.
    if (name.starts_with("pending-")) names.push_back(name);
  }
  return names;
}

bool is_random_name(std::string_view name, std::string_view prefix) {
  // The length must match exactly: `pending-` has 8 characters, so a full name has 14. The cast to
  // unsigned char is needed because `isalnum` is undefined for a negative value, which a plain
  // char can hold beyond ASCII.
  if (!name.starts_with(prefix) || name.size() != prefix.size() + 6) return false;
  return std::all_of(name.begin() + static_cast<long>(prefix.size()), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

mode_t permission_bits(const fs::path& path) {
  // `lstat` reports on a link itself and does not follow it. The mask keeps the permission bits
  // and the set-id and sticky bits, and drops the file type, so the result compares directly with
  // a mode such as 0644.
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Sets the process's umask for the life of the object.
class ScopedUmask {
 public:
  // `umask` sets the new mask and returns the old one in one call, which is what the destructor
  // puts back. The mask belongs to the whole process, so files made by other threads in the
  // meantime are affected too.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Every entry below `root`, relative to it.
std::set<std::string> tree_entries(const fs::path& root) {
  std::set<std::string> entries;
  // The iterator does not descend through links to folders, so names behind a link are not listed.
  // The set holds names and no contents: comparing two sets shows that nothing was added, removed
  // or renamed, but not that a file kept its bytes.
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    entries.insert(entry.path().lexically_relative(root).string());
  }
  return entries;
}

template <class T>
std::string error_of(const Result<T>& result) {
  return result ? "(succeeded)" : result.error().message;
}

// --- validate_update_path -------------------------------------------------------------------

TEST(ValidateUpdatePath, AcceptsOrdinaryNamesAndRefusesEverythingElse) {
  struct Case {
    const char* path;
    bool valid;
  };
  // Both slashes separate components, on this platform too, so `a/b\..` is refused for its last
  // component. An empty component or a `.` in the middle is accepted, but a leading `.` is not.
  // Any other component that ends in a dot or a space is refused, in the middle as well as at the
  // end, and so are a colon, a leading separator and a drive letter.
  const Case cases[] = {
      {"Mods/a.dll", true}, {"a//b", true},     {"a/./b", true},   {"a\\b", true},   {"a/", true},
      {"a b/c", true},      {"", false},        {"./a", false},    {".", false},     {"a/../b", false},
      {"..", false},        {"a:b", false},     {"dir./x", false}, {"x/name ", false}, {"name.", false},
      {"/x", false},        {"\\x", false},     {"C:x", false},    {"c:\\x", false}, {"\\\\srv\\share\\x", false},
      {"a/b\\..", false},
  };
  for (const Case& c : cases) {
    auto result = validate_update_path(c.path);
    if (c.valid) {
      EXPECT_TRUE(result) << c.path << ": " << result.error().message;
    } else {
      ASSERT_FALSE(result) << c.path;
      EXPECT_EQ(result.error().message, std::string("Invalid update path: ") + c.path);
    }
  }
}

// --- NUL bytes ---------------------------------------------------------------------------------

// A system call reads a path only up to a NUL byte: without the check each of these would act on
// the file or folder named by the part before it.
TEST(NulBytes, APathHoldingANulByteFailsBeforeTouchingTheNameBeforeIt) {
  TempTree tree;
  const fs::path game = tree.make_dir("game");
  const fs::path dll = tree.write("game/a.dll", "old");
  tree.make_dir("backup");
  // The length 2 has to be given: built from a plain C string, the suffix would end at its first
  // byte, the NUL, and the path would stay unchanged.
  const auto with_nul = [](const fs::path& path) { return fs::path(path.native() + std::string("\0x", 2)); };
  const fs::path game_nul = with_nul(game);
  const fs::path dll_nul = with_nul(dll);
  const fs::path backup_nul = with_nul(tree.path("backup/a.dll"));
  const fs::path moved_nul = with_nul(tree.path("game/moved.dll"));
  // Seven characters of the name, the NUL and one more make 9 bytes; the next constant is 5 plus
  // 2. With a smaller length the NUL could be lost and the case would test an ordinary name.
  const std::string new_nul("new.txt\0x", 9);
  const std::string dll_name_nul("a.dll\0x", 7);
  const std::string einval = "Invalid argument (os error 22)";
  const auto inspect = [&](const fs::path& path) { return "Could not inspect " + path.string() + ": " + einval; };
  const std::set<std::string> before = tree_entries(tree.root());

  std::vector<fs::path> walked;
  struct Case {
    const char* what;
    std::function<std::string()> run;
    std::string message;
  };
  // Two kinds of message appear. A relative name is stopped by the check of its form, as an
  // invalid update path. A root or a full path is not checked that way and fails with the system's
  // error for an invalid argument, number 22. The backup and `move_path` have a case for each of
  // their two paths, since a check of one says nothing about the other.
  const Case cases[] = {
      {"validate", [&] { return error_of(validate_update_path(new_nul)); }, "Invalid update path: " + new_nul},
      {"validate folder", [&] { return error_of(validate_update_path(std::string("Mods\0/a", 7))); },
       "Invalid update path: " + std::string("Mods\0/a", 7)},
      {"refuse_linked_folder", [&] { return error_of(refuse_linked_folder(game_nul)); }, inspect(game_nul)},
      {"refuse_linked_path root", [&] { return error_of(refuse_linked_path(game_nul, "a.dll")); }, inspect(game_nul)},
      {"read_optional_target", [&] { return error_of(read_optional_target(game, dll_name_nul, 100)); },
       "Invalid update path: " + dll_name_nul},
      {"read_optional_target root", [&] { return error_of(read_optional_target(game_nul, "a.dll", 100)); },
       inspect(game_nul)},
      {"sha256_ordinary_file", [&] { return error_of(sha256_ordinary_file(dll_nul)); }, inspect(dll_nul)},
      {"sha256_optional_target root", [&] { return error_of(sha256_optional_target(game_nul, "a.dll")); },
       inspect(game_nul)},
      {"back_up_file source", [&] { return error_of(back_up_file(dll_nul, tree.path("backup/a.dll"))); },
       "Could not back up " + dll_nul.string() + ": " + einval},
      {"back_up_file backup", [&] { return error_of(back_up_file(dll, backup_nul)); }, inspect(backup_nul)},
      {"stage_pending_file", [&] { return error_of(stage_pending_file(game, new_nul, "new")); },
       "Invalid update path: " + new_nul},
      {"stage_pending_file root", [&] { return error_of(stage_pending_file(game_nul, "new.txt", "new")); },
       inspect(game_nul)},
      {"create_parent_folders root", [&] { return error_of(create_parent_folders(game_nul, "made/a.dll")); },
       inspect(game_nul)},
      {"walk_folder_tree", [&] { return error_of(walk_folder_tree(game_nul, walked)); }, inspect(game_nul)},
      {"move_file_write_through", [&] { return error_of(move_file_write_through(dll, moved_nul, false)); }, einval},
      {"move_path source", [&] { return error_of(move_path(dll_nul, tree.path("game/moved.dll"), false)); },
       "Could not move " + dll_nul.string() + " to " + tree.path("game/moved.dll").string() + ": " + einval},
      {"move_path target", [&] { return error_of(move_path(dll, moved_nul, true)); },
       "Could not move " + dll.string() + " to " + moved_nul.string() + ": " + einval},
      {"open_folder_no_follow", [&] { return error_of(open_folder_no_follow(game_nul)); }, inspect(game_nul)},
      {"StagingFile::create", [&] { return error_of(StagingFile::create(game_nul)); }, inspect(game_nul)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.run(), c.message) << c.what;
    EXPECT_EQ(tree_entries(tree.root()), before) << c.what;
  }
  EXPECT_TRUE(walked.empty());
  EXPECT_EQ(testing::read_file(dll), "old");
}

// --- links and folders along the way ---------------------------------------------------------

TEST(RefuseLinkedPath, ALinkAtTheTargetOrAnyAncestorIsRefusedByName) {
  TempTree tree;
  tree.write("elsewhere/file.txt", "outside");
  tree.make_dir("elsewhere/sub");
  tree.make_dir("game/Mods");
  fs::create_symlink(tree.path("elsewhere/file.txt"), tree.path("game/Mods/link.txt"));
  fs::create_symlink(tree.path("elsewhere"), tree.path("game/linked"));
  fs::create_symlink(tree.path("missing"), tree.path("game/dangling"));
  fs::create_symlink(tree.path("game"), tree.path("game-link"));
  tree.make_dir("parent/root");
  fs::create_symlink(tree.path("parent"), tree.path("parent-link"));

  struct Case {
    fs::path root;
    const char* relative;
    fs::path linked;
  };
  // The third member is the path the message must name, which is the link and not the target:
  // `linked/file.txt` is refused for `game/linked`. The dangling link has to be found as a link,
  // although following it would find nothing and make it look absent. In the last case the link
  // lies above the root, so checking the parts below the root is not enough.
  const Case cases[] = {
      {tree.path("game"), "Mods/link.txt", tree.path("game/Mods/link.txt")},
      {tree.path("game"), "linked/file.txt", tree.path("game/linked")},
      {tree.path("game"), "linked\\sub\\new.txt", tree.path("game/linked")},
      {tree.path("game"), "dangling", tree.path("game/dangling")},
      {tree.path("game-link"), "Mods/a.dll", tree.path("game-link")},
      {tree.path("parent-link/root"), "a.dll", tree.path("parent-link")},
  };
  for (const Case& c : cases) {
    const std::string expected = "Refusing to update through a linked path: " + c.linked.string();
    auto exists = refuse_linked_path(c.root, c.relative);
    ASSERT_FALSE(exists) << c.relative;
    EXPECT_EQ(exists.error().message, expected);

    // The operations built on the check refuse the same way and change nothing.
    auto read = read_optional_target(c.root, c.relative, 1024);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, expected);
    auto digest = sha256_optional_target(c.root, c.relative);
    ASSERT_FALSE(digest);
    EXPECT_EQ(digest.error().message, expected);
    auto staged = stage_pending_file(c.root, c.relative, "new");
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().message, expected);
  }
  EXPECT_EQ(testing::read_file(tree.path("elsewhere/file.txt")), "outside");
  EXPECT_FALSE(fs::exists(tree.path("elsewhere/sub/new.txt")));
  EXPECT_TRUE(staging_files(tree.path("game")).empty());
  EXPECT_TRUE(staging_files(tree.path("elsewhere")).empty());
}

TEST(RefuseLinkedFolder, NamesTheFailingEntryNearestTheFolder) {
  TempTree tree;
  tree.write("file.txt", "x");
  tree.make_dir("real/inner");
  fs::create_symlink(tree.path("real"), tree.path("link"));

  EXPECT_TRUE(refuse_linked_folder(tree.path("real/inner")));
  EXPECT_TRUE(refuse_linked_folder(tree.path("real/inner/")));

  struct Case {
    fs::path folder;
    std::string message;
  };
  // The failing entry nearest the folder decides the message. For `missing/deeper` both entries
  // are absent, and the message names `missing/deeper` and not `missing`. For `link/inner` the
  // folder itself passes, so the link above it is named.
  const Case cases[] = {
      {tree.path("link/inner"), "Refusing to update through a linked path: " + tree.path("link").string()},
      {tree.path("file.txt"), "Expected a folder at " + tree.path("file.txt").string()},
      {tree.path("missing/deeper"),
       "Could not inspect " + tree.path("missing/deeper").string() + ": No such file or directory (os error 2)"},
      // Below a link, the missing entry is nearer the folder than the link.
      {tree.path("link/gone"),
       "Could not inspect " + tree.path("link/gone").string() + ": No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    auto result = refuse_linked_folder(c.folder);
    ASSERT_FALSE(result) << c.folder;
    EXPECT_EQ(result.error().message, c.message);
  }
}

TEST(RefuseLinkedPath, MissingIntermediateFolderMeansAbsentAndCreatesNothing) {
  TempTree tree;
  tree.make_dir("game");
  const fs::path root = tree.path("game");

  // The result has two layers: an error when the check fails, and otherwise whether the target
  // exists. A missing folder on the way gives the second, with false, because the target cannot
  // exist either.
  auto exists = refuse_linked_path(root, "Mods/sub/a.dll");
  ASSERT_TRUE(exists) << exists.error().message;
  EXPECT_FALSE(*exists);
  auto read = read_optional_target(root, "Mods/sub/a.dll", 10);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_FALSE(read->has_value());
  auto digest = sha256_optional_target(root, "Mods/a.dll");
  ASSERT_TRUE(digest) << digest.error().message;
  EXPECT_FALSE(digest->has_value());
  EXPECT_TRUE(fs::is_empty(root));

  tree.write("game/Mods/a.dll", "dll");
  exists = refuse_linked_path(root, "Mods/./a.dll");
  ASSERT_TRUE(exists) << exists.error().message;
  EXPECT_TRUE(*exists);

  // A missing root is no missing target: it is reported.
  const std::string missing_root =
      "Could not inspect " + tree.path("absent").string() + ": No such file or directory (os error 2)";
  // Only the parts below the root may be absent. Treating a missing root as a missing target would
  // hide a wrong game folder from the caller.
  exists = refuse_linked_path(tree.path("absent"), "Mods/a.dll");
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error().message, missing_root);
  digest = sha256_optional_target(tree.path("absent"), "Mods/a.dll");
  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error().message, missing_root);
}

TEST(RefuseLinkedPath, FoldersWhereFilesBelongAndFilesWhereFoldersBelongAreRefused) {
  TempTree tree;
  tree.make_dir("game/Mods/folder");
  tree.write("game/file.txt", "x");
  const fs::path root = tree.path("game");

  // What is refused depends on the position in the path. A folder as the last component stands
  // where the file belongs and is refused as something that would be replaced; a file before the
  // last component stands where a folder belongs. The root takes the second rule, as the last
  // check shows.
  const std::string replace_folder = "Refusing to replace a folder: " + tree.path("game/Mods/folder").string();
  auto exists = refuse_linked_path(root, "Mods/folder");
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error().message, replace_folder);
  auto read = read_optional_target(root, "Mods/folder", 10);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, replace_folder);
  auto digest = sha256_optional_target(root, "Mods/folder");
  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error().message, replace_folder);

  exists = refuse_linked_path(root, "file.txt/below");
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error().message, "Expected a folder at " + tree.path("game/file.txt").string());

  exists = refuse_linked_path(tree.path("game/file.txt"), "x");
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error().message, "Expected a folder at " + tree.path("game/file.txt").string());
}

// --- bounded reads and special files -------------------------------------------------------

TEST(ReadOptionalTarget, ReadsExactlyTheLimitAndRefusesOneByteMore) {
  TempTree tree;
  // The two files lie on both sides of the limit: 100 bytes are allowed at a limit of 100, and 101
  // bytes are refused instead of being cut off.
  tree.write("root/exact.json", std::string(100, 'a'));
  tree.write("root/over.json", std::string(101, 'b'));
  tree.write("root/empty.json", "");
  const fs::path root = tree.path("root");

  auto exact = read_optional_target(root, "exact.json", 100);
  ASSERT_TRUE(exact) << exact.error().message;
  EXPECT_EQ(**exact, std::string(100, 'a'));

  auto over = read_optional_target(root, "over.json", 100);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, tree.path("root/over.json").string() + " exceeds the 100-byte limit.");

  auto empty = read_optional_target(root, "empty.json", 0);
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(**empty, "");

  // The largest limit is an edge of its own: a reader that asked for one byte more than the limit
  // would wrap around to 0 and refuse or lose the content.
  auto unlimited = read_optional_target(root, "over.json", UINT64_MAX);
  ASSERT_TRUE(unlimited) << unlimited.error().message;
  EXPECT_EQ((*unlimited)->size(), 101u);
}

TEST(SpecialFiles, AFifoIsRefusedWithoutWaitingForAWriter) {
  TempTree tree;
  tree.make_dir("root");
  const fs::path fifo = tree.path("root/pipe");
  // Opening a pipe for reading normally waits until some process opens it for writing. No process
  // does here, so an operation that opened it that way would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string expected = "Expected an ordinary file at " + fifo.string();

  auto read = read_optional_target(tree.path("root"), "pipe", 10);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, expected);
  auto digest = sha256_ordinary_file(fifo);
  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error().message, expected);
  auto backup = back_up_file(fifo, tree.path("root/pipe.bak"));
  ASSERT_FALSE(backup);
  EXPECT_EQ(backup.error().message, expected);
  EXPECT_FALSE(fs::exists(tree.path("root/pipe.bak")));
  EXPECT_TRUE(staging_files(tree.path("root")).empty());
}

TEST(SpecialFiles, ATargetThatIsNotAnOrdinaryFileIsNeverOpened) {
  TempTree tree;
  tree.make_dir("root");
  const fs::path fifo = tree.path("root/pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string expected = "Expected an ordinary file at " + fifo.string();

  // A FIFO stands in for a device here: opening either can have effects of its own.
  std::string read_error;
  std::string digest_error;
  // Stricter than the test before: an open that does not wait could still return the right error
  // there, yet it counts as an open here. The two errors are carried out of the lambda and
  // compared afterwards, which keeps the counted section to the two calls.
  EXPECT_EQ(testing::opens_during(fifo, [&] {
    read_error = error_of(read_optional_target(tree.path("root"), "pipe", 10));
    digest_error = error_of(sha256_optional_target(tree.path("root"), "pipe"));
  }),
            0);
  EXPECT_EQ(read_error, expected);
  EXPECT_EQ(digest_error, expected);
}

// --- hashing -------------------------------------------------------------------------------

TEST(Sha256OrdinaryFile, HashesFilesAndRefusesEverythingElse) {
  TempTree tree;
  const fs::path file = tree.write("root/a.dll", "content");
  fs::create_symlink(file, tree.path("root/link.dll"));

  auto digest = sha256_ordinary_file(file);
  ASSERT_TRUE(digest) << digest.error().message;
  EXPECT_EQ(*digest, sha256_hex("content"));
  auto optional = sha256_optional_target(tree.path("root"), "a.dll");
  ASSERT_TRUE(optional) << optional.error().message;
  EXPECT_EQ(**optional, sha256_hex("content"));

  struct Case {
    fs::path path;
    std::string message;
  };
  // The root folder and the empty path have no file name, so they get a message about the form of
  // the path. The link points to a readable file with known content, yet it is refused and its
  // target is not hashed.
  const Case cases[] = {
      {tree.path("root/missing.dll"),
       "Could not inspect " + tree.path("root/missing.dll").string() + ": No such file or directory (os error 2)"},
      {tree.path("root/link.dll"), "Refusing to update through a linked path: " + tree.path("root/link.dll").string()},
      {tree.path("root"), "Expected an ordinary file at " + tree.path("root").string()},
      {"/", "Invalid file path"},
      {"", "Invalid file path"},
  };
  for (const Case& c : cases) {
    auto result = sha256_ordinary_file(c.path);
    ASSERT_FALSE(result) << c.path;
    EXPECT_EQ(result.error().message, c.message);
  }
}

// --- moves ---------------------------------------------------------------------------------

TEST(MovePath, WithoutReplaceAnExistingTargetFailsAndBothStay) {
  TempTree tree;
  const fs::path source = tree.write("source.txt", "new");
  const fs::path target = tree.write("target.txt", "old");

  // With replacing turned off, the move must fail on an existing target. The kind is checked
  // beside the message because callers can branch on it without comparing text.
  auto moved = move_path(source, target, false);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message,
            "Could not move " + source.string() + " to " + target.string() + ": File exists (os error 17)");
  EXPECT_EQ(moved.error().kind, ErrorKind::AlreadyExists);
  EXPECT_EQ(testing::read_file(source), "new");
  EXPECT_EQ(testing::read_file(target), "old");

  ASSERT_TRUE(move_path(source, target, true));
  EXPECT_FALSE(fs::exists(source));
  EXPECT_EQ(testing::read_file(target), "new");

  auto missing = move_path(source, tree.path("other.txt"), false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Could not move " + source.string() + " to " + tree.path("other.txt").string() +
                                         ": No such file or directory (os error 2)");
}

// The move reaches the disk only once both folders it changed are flushed.
TEST(MovePath, FlushesTheFolderItLeftAndTheFolderItReached) {
  TempTree tree;
  const fs::path source = tree.write("from/source.txt", "data");
  const fs::path target = tree.make_dir("to") / "target.txt";
  auto plan = FaultPlan::observe();
  ASSERT_TRUE(move_path(source, target, false));
  // One rename changes two folders, the one that loses the name and the one that gains it, so two
  // flushes follow. The steps carry no folder name; which folder has to come first is seen in the
  // power cut test below.
  EXPECT_EQ(plan.steps(), (std::vector<std::string>{"move", "sync folder", "sync folder"}));
  EXPECT_EQ(testing::read_file(target), "data");
}

// A power cut between those two flushes still finds the entry in one of the folders: the one it
// reached is flushed first.
TEST(MovePath, APowerCutAtAnyPointLeavesTheEntryInOneOfItsFolders) {
  TempTree tree;
  const fs::path source = tree.write("from/source.txt", "data");
  const fs::path target = tree.make_dir("to") / "target.txt";
  testing::PowerCutReplay replay(tree.root());
  replay.record([&] { ASSERT_TRUE(move_path(source, target, false)); });
  // Each cut is a state of the disk that a power loss could leave. After the last point the move
  // has completed, so the entry must be in the target. Before that either place is right, but
  // exactly one of them: the check after the read refuses a state with both names.
  replay.each_cut([&](uint64_t n) {
    const fs::path& kept = n == replay.cut_points() ? target : fs::exists(target) ? target : source;
    ASSERT_TRUE(fs::exists(kept)) << "lost from both folders";
    EXPECT_EQ(testing::read_file(kept), "data");
    EXPECT_FALSE(fs::exists(kept == target ? source : target));
  });
}

TEST(MovePath, AMoveToAnotherFileSystemFails) {
  TempTree tree;
  const fs::path source = tree.write("source.txt", "data");
  // `mkdtemp` writes the generated name into its argument, which is why the pattern is a char
  // array and not a pointer to a literal.
  char pattern[] = "/dev/shm/kestrine-move-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) GTEST_SKIP() << "no writable /dev/shm";
  const fs::path other(pattern);
  struct stat here {};
  struct stat there {};
  ::stat(tree.root().c_str(), &here);
  ::stat(other.c_str(), &there);
  // With both folders on one file system the rename would simply succeed, and the test would check
  // nothing about crossing file systems.
  if (here.st_dev == there.st_dev) {
    fs::remove_all(other);
    GTEST_SKIP() << "/dev/shm is on the same file system";
  }

  auto moved = move_path(source, other / "target.txt", true);
  // The state is read and the folder removed before the first assertion, because a failed
  // assertion returns at once and would leave the folder behind in shared memory.
  const bool target_created = fs::exists(other / "target.txt");
  fs::remove_all(other);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message, "Could not move " + source.string() + " to " + (other / "target.txt").string() +
                                       ": Invalid cross-device link (os error 18)");
  EXPECT_FALSE(target_created);
  EXPECT_EQ(testing::read_file(source), "data");
}

TEST(LinkThenUnlink, MovesAFileWithoutEverReplacing) {
  TempTree tree;
  const fs::path from = tree.make_dir("from");
  const fs::path to = tree.make_dir("to");
  tree.write("from/a.dll", "new");
  tree.write("to/taken.dll", "old");
  auto from_fd = open_folder_no_follow(from);
  auto to_fd = open_folder_no_follow(to);
  ASSERT_TRUE(from_fd && to_fd);

  // Creating a hard link fails when the name exists, so the target cannot be replaced, not even if
  // it appears at the last moment. The old name must go only after the link has been made, or a
  // failure like this one would lose the file.
  auto taken = link_then_unlink(from_fd->get(), "a.dll", to_fd->get(), "taken.dll");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message, "File exists (os error 17)");
  EXPECT_EQ(taken.error().kind, ErrorKind::AlreadyExists);
  EXPECT_EQ(testing::read_file(tree.path("from/a.dll")), "new");
  EXPECT_EQ(testing::read_file(tree.path("to/taken.dll")), "old");

  ASSERT_TRUE(link_then_unlink(from_fd->get(), "a.dll", to_fd->get(), "b.dll"));
  EXPECT_FALSE(fs::exists(tree.path("from/a.dll")));
  EXPECT_EQ(testing::read_file(tree.path("to/b.dll")), "new");
  EXPECT_EQ(fs::hard_link_count(tree.path("to/b.dll")), 1u);

  auto missing = link_then_unlink(from_fd->get(), "a.dll", to_fd->get(), "c.dll");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(tree.path("to/c.dll")));

  // The paths are absolute, so the folder argument has no effect. The system does not allow hard
  // links to folders, which limits this way of moving to files.
  auto folder = link_then_unlink(AT_FDCWD, to, AT_FDCWD, tree.path("to-moved"));
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message, "Operation not permitted (os error 1)");
  EXPECT_TRUE(fs::is_directory(to));
}

// --- staged writes -------------------------------------------------------------------------

TEST(StagePendingFile, WritesTheTargetThroughAStagingFile) {
  TempTree tree;
  const fs::path root = tree.make_dir("workspace");

  ASSERT_TRUE(stage_pending_file(root, "transaction.json", "{\"step\":1}"));
  EXPECT_EQ(testing::read_file(tree.path("workspace/transaction.json")), "{\"step\":1}");
  EXPECT_TRUE(staging_files(root).empty());
}

TEST(StagePendingFile, TheTargetIsAnOrdinaryReadableFileWhateverTheUmask) {
  TempTree tree;
  const fs::path root = tree.make_dir("workspace");
  // This mask removes the rights of group and others from new files, so a mode given at creation
  // would end as 0600. The expected 0644 shows that the mode is set regardless of the mask.
  ScopedUmask mask(077);

  ASSERT_TRUE(stage_pending_file(root, "transaction.json", "{}"));
  EXPECT_EQ(permission_bits(tree.path("workspace/transaction.json")), 0644u);
}

TEST(StagePendingFile, NonAsciiNamesAreWrittenAndReadBack) {
  TempTree tree;
  const fs::path root = tree.make_dir("Spiel ü/Ördner 名前");
  tree.make_dir("Spiel ü/Ördner 名前/Моды");
  const std::string bytes = "{\"name\":\"ß\"}";

  for (const char* relative : {"データ.json", "Моды\\ñandú.json"}) {
    ASSERT_TRUE(stage_pending_file(root, relative, bytes)) << relative;
    auto read = read_optional_target(root, relative, 100);
    ASSERT_TRUE(read) << read.error().message;
    ASSERT_TRUE(read->has_value()) << relative;
    EXPECT_EQ(**read, bytes);
  }
  EXPECT_EQ(testing::read_file(root / "Моды" / "ñandú.json"), bytes);

  auto over = read_optional_target(root, "データ.json", 3);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, (root / "データ.json").string() + " exceeds the 3-byte limit.");
}

TEST(StagePendingFile, AnExistingTargetKeepsItsBytesAndNoStagingFileRemains) {
  TempTree tree;
  const fs::path root = tree.make_dir("workspace");
  const fs::path target = tree.write("workspace/transaction.json", "old bytes");

  // Staging a pending file does not replace: the bytes go to the staging file first, and the final
  // move is made without permission to overwrite. The failure therefore comes from the move, and
  // its message carries the name of the staging file.
  auto staged = stage_pending_file(root, "transaction.json", "new bytes");
  ASSERT_FALSE(staged);
  const std::string& message = staged.error().message;
  // The staging file's name is random: check the sentence around it.
  EXPECT_TRUE(message.starts_with("Could not move " + root.string() + "/pending-")) << message;
  EXPECT_TRUE(message.ends_with(" to " + target.string() + ": File exists (os error 17)")) << message;
  EXPECT_EQ(testing::read_file(target), "old bytes");
  EXPECT_TRUE(staging_files(root).empty());
}

TEST(StagePendingFile, AFailureAtAnyStepLeavesTheOldFileAndNoStagingFile) {
  TempTree tree;
  const fs::path root = tree.make_dir("workspace");
  const fs::path target = tree.write("workspace/marker", "old bytes");

  uint64_t n = 1;
  // Each round makes one later operation fail. The loop ends at the first number that the run does
  // not reach, so it covers the steps that exist without listing them. The target exists in every
  // round, so the call fails at the move even when nothing is injected, and the cleanup is part of
  // each run that gets that far.
  for (;; ++n) {
    auto plan = FaultPlan::fail_at(n);
    auto staged = stage_pending_file(root, "marker", "new bytes");
    if (!plan.reached()) break;
    EXPECT_FALSE(staged) << n;
    EXPECT_EQ(testing::read_file(target), "old bytes") << n;
    // Only a failing cleanup itself leaves the staging file behind.
    if (plan.stopped_at() == "remove staging file") {
      // Cleanup comes after the failed move, so this round has two failures: the target that
      // exists and the injected one. The file left behind is removed by hand, or the check below
      // and the next rounds would find it.
      EXPECT_EQ(staging_files(root).size(), 1u);
      for (const std::string& name : staging_files(root)) fs::remove(root / name);
    }
    EXPECT_TRUE(staging_files(root).empty()) << n << ": " << plan.stopped_at();
  }
  EXPECT_GE(n, 5u);  // create, write, sync, move and cleanup were each made to fail
}

TEST(StagePendingFile, AFailureAtAnyStepLeavesNoTargetOrTheWholeOne) {
  TempTree tree;
  const fs::path root = tree.make_dir("workspace");
  const fs::path target = tree.path("workspace/marker");

  int unflushed = 0;
  // The target is absent at first, so an undisturbed run succeeds, and that run ends the loop.
  // Each failing round must restore this starting state, which is why a target that was put in
  // place before a failed flush is deleted below.
  for (uint64_t n = 1;; ++n) {
    auto plan = FaultPlan::fail_at(n);
    ::testing::internal::CaptureStderr();
    auto staged = stage_pending_file(root, "marker", "new bytes");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << n;
    if (!plan.reached()) {
      ASSERT_TRUE(staged) << staged.error().message;
      break;
    }
    EXPECT_TRUE(staging_files(root).empty()) << n;
    if (plan.stopped_at() == "sync folder") {
      // The rename has happened, but what follows may rely on the file surviving a power cut: the
      // move fails, and says why in its own sentence, with a kind that tells the file is in place.
      ++unflushed;
      ASSERT_FALSE(staged) << n;
      EXPECT_EQ(staged.error().kind, ErrorKind::NotFlushed);
      EXPECT_TRUE(staged.error().message.starts_with("Could not move " + root.string() + "/pending-"))
          << staged.error().message;
      EXPECT_TRUE(staged.error().message.ends_with(" to " + target.string() + ": Injected failure at sync folder"))
          << staged.error().message;
      EXPECT_EQ(testing::read_file(target), "new bytes") << n;
      fs::remove(target);
    } else {
      EXPECT_FALSE(staged) << n;
      EXPECT_FALSE(fs::exists(target)) << n;
    }
  }
  EXPECT_EQ(unflushed, 2);  // the staging file's folder and the target's, here the same one
  EXPECT_EQ(testing::read_file(target), "new bytes");
}

// A step after a move may rely on it surviving a power cut (a journal before the folders it names
// move, a lock before the plan it guards): a flush that fails after the rename fails the move,
// with the system error and nothing written to the error output. The kind tells the caller that
// the new name is in place nonetheless.
TEST(MovePath, AFlushThatFailsAfterTheRenameFailsTheMove) {
  TempTree tree;
  const fs::path source = tree.write("a/file", "bytes");
  const fs::path target = tree.make_dir("b") / "file";
  // Operation 1 is the rename, so 2 and 3 are the two folder flushes. The first round really moves
  // the file although it reports failure, so the second round starts from the other side and moves
  // it back.
  for (uint64_t n : {2, 3}) {  // the target's folder, then the source's
    const fs::path from = n == 2 ? source : target;
    const fs::path to = n == 2 ? target : source;
    auto plan = FaultPlan::fail_at(n);
    ::testing::internal::CaptureStderr();
    auto moved = move_path(from, to, false);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_FALSE(moved);
    EXPECT_EQ(plan.stopped_at(), "sync folder");
    EXPECT_EQ(moved.error().message,
              "Could not move " + from.string() + " to " + to.string() + ": Injected failure at sync folder");
    EXPECT_EQ(moved.error().kind, ErrorKind::NotFlushed);
    EXPECT_EQ(testing::read_file(to), "bytes");
    EXPECT_FALSE(fs::exists(from));
  }
  EXPECT_EQ(testing::read_file(source), "bytes");
  // A failed rename is still a failure.
  auto refused = move_path(source, tree.write("b/file", "other"), false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("Could not move ")) << refused.error().message;
}

TEST(StagePendingFile, ACrashAtAnyStepLeavesNoTargetOrTheWholeOne) {
  TempTree tree;
  const fs::path root = tree.make_dir("workspace");
  const fs::path target = tree.path("workspace/transaction.json");
  const std::string bytes(70000, 'x');  // more than one block

  uint64_t n = 1;
  for (;; ++n) {
    // A simulated crash differs from a failure: the chosen operation and those after it are all
    // refused, so the code's own cleanup does not take effect either. That leaves on disk what a
    // program that stopped there would leave.
    auto plan = FaultPlan::crash_at(n);
    auto staged = stage_pending_file(root, "transaction.json", bytes);
    if (!plan.reached()) {
      ASSERT_TRUE(staged) << staged.error().message;
      break;
    }
    ASSERT_FALSE(staged) << n;
    EXPECT_EQ(staged.error().kind, ErrorKind::Interrupted) << n;
    // Both outcomes are allowed, no target or a complete one. A target with part of the 70000
    // bytes is not, which is what the staging file and the final rename are for.
    if (fs::exists(target)) {
      EXPECT_EQ(testing::read_file(target), bytes) << n;
    }
    // A crash may leave a staging file, which the next run's recovery removes; nothing else.
    for (const auto& entry : fs::directory_iterator(root)) {
      const std::string name = entry.path().filename().string();
      // Whatever else is in the folder must have the form of a staging name, so that a later
      // cleanup can recognise it by name. It is deleted here so that the next round starts empty.
      if (name == "transaction.json") continue;
      EXPECT_TRUE(is_random_name(name, "pending-")) << n << ": " << name;
      fs::remove(entry.path());
    }
    fs::remove(target);
  }
  EXPECT_GE(n, 5u);
  EXPECT_EQ(testing::read_file(target), bytes);
  EXPECT_TRUE(staging_files(root).empty());
}

// --- backups -------------------------------------------------------------------------------

TEST(BackUpFile, CopiesBytesAndPermissionsAndNeverReplaces) {
  TempTree tree;
  const fs::path source = tree.write("game/a.dll", "original");
  // Mode 0640 is neither the 0600 of a new staging file nor the usual 0644, so finding it on the
  // backup shows that it was copied from the source.
  fs::permissions(source, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const fs::path folder = tree.make_dir("backup");
  const fs::path backup = folder / "a.dll";

  ASSERT_TRUE(back_up_file(source, backup));
  EXPECT_EQ(testing::read_file(backup), "original");
  EXPECT_EQ(fs::status(backup).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  tree.write("game/a.dll", "changed");
  auto again = back_up_file(source, backup);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().message.starts_with("Could not move " + folder.string() + "/pending-"))
      << again.error().message;
  EXPECT_TRUE(again.error().message.ends_with(" to " + backup.string() + ": File exists (os error 17)"))
      << again.error().message;
  EXPECT_EQ(testing::read_file(backup), "original");
  EXPECT_TRUE(staging_files(folder).empty());
}

TEST(BackUpFile, FailuresLeaveNoBackupAndNoStagingFile) {
  TempTree tree;
  const fs::path source = tree.write("game/a.dll", "original");
  const fs::path folder = tree.make_dir("backup");
  const fs::path backup = folder / "a.dll";

  auto missing = back_up_file(tree.path("game/none.dll"), backup);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "Could not back up " + tree.path("game/none.dll").string() + ": No such file or directory (os error 2)");

  // The root has no folder above it and no file name, so there is no place for a staging file.
  auto root = back_up_file(source, "/");
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().message, "Invalid backup folder");

  for (uint64_t n = 1;; ++n) {
    auto plan = FaultPlan::fail_at(n);
    ::testing::internal::CaptureStderr();
    auto result = back_up_file(source, backup);
    ::testing::internal::GetCapturedStderr();
    if (!plan.reached()) break;
    // A backup whose folder could not be flushed is in place, but may not survive a power cut: the
    // backup fails, and says so by its kind.
    ASSERT_FALSE(result) << n;
    // The flush of the folder comes after the backup has its final name. The backup must exist
    // after a failure there and after no other, and the kind of the error must agree with that in
    // both directions.
    const bool unflushed = plan.stopped_at() == "sync folder";
    EXPECT_EQ(result.error().kind == ErrorKind::NotFlushed, unflushed) << n << ": " << plan.stopped_at();
    EXPECT_EQ(fs::exists(backup), unflushed) << n;
    if (fs::exists(backup)) {
      EXPECT_EQ(testing::read_file(backup), "original") << n;
      fs::remove(backup);
    }
    EXPECT_TRUE(staging_files(folder).empty()) << n;
  }
}

TEST(BackUpFile, APrivateSourceIsNeverInAFileOthersCanRead) {
  TempTree tree;
  const fs::path source = tree.write("game/secret.cfg", "password=1");
  fs::permissions(source, fs::perms::owner_read | fs::perms::owner_write);
  const fs::path folder = tree.make_dir("backup");
  // With this common mask a new file of mode 0666 becomes 0644, readable by others. Private
  // staging files must thus come from the mode the code asks for and not from the mask.
  ScopedUmask mask(022);

  // A crash may leave the staging file behind: at every step, whatever is there is private.
  for (uint64_t n = 1;; ++n) {
    auto plan = FaultPlan::crash_at(n);
    auto result = back_up_file(source, folder / "secret.cfg");
    // The folder is examined after each simulated crash, whether it holds a staging file or the
    // finished backup, and what is there must have mode 0600. Creating a readable file and
    // restricting it after the content is written would fail at a step in between. The last round,
    // which is not interrupted, checks the finished backup in the same way.
    for (const auto& entry : fs::directory_iterator(folder)) {
      EXPECT_EQ(permission_bits(entry.path()), 0600u) << n << ": " << entry.path();
      fs::remove(entry.path());
    }
    if (!plan.reached()) {
      EXPECT_TRUE(result) << result.error().message;
      break;
    }
  }
}

// --- deferred flushes ----------------------------------------------------------------------

// The work of a move, a backup, new folders and a pending file is done at once and visible; their
// flushes wait for the batch, which makes each file's and each folder's once, files first.
TEST(FlushBatch, DefersTheFlushesOfManyChangesToOneFlushOfEachEntry) {
  TempTree tree;
  const fs::path from = tree.make_dir("from");
  const fs::path to = tree.make_dir("to");
  tree.write("from/a", "a");
  tree.write("from/b", "b");
  const fs::path source = tree.write("game/c.dll", "original");
  const fs::path backups = tree.make_dir("backup");
  const fs::path root = tree.make_dir("root");

  // The batch collects what has to be flushed. It must outlive the calls that add to it, and the
  // changes are not secured against a power loss until its `flush` has succeeded.
  FlushBatch flushes;
  fs::path pending;
  {
    auto plan = FaultPlan::observe();
    ASSERT_TRUE(move_path(from / "a", to / "a", false, flushes));
    ASSERT_TRUE(move_path(from / "b", to / "b", false, flushes));
    ASSERT_TRUE(back_up_file(source, backups / "c.dll", &flushes));
    // Two folders are created, `new` and `new/deeper`; each creation changes the folder above, so
    // `root` and `root/new` are to be flushed.
    ASSERT_TRUE(create_parent_folders(root, "new/deeper/file", &flushes));
    auto root_fd = open_folder_no_follow(root);
    ASSERT_TRUE(root_fd);
    // The third argument is the content, as the read below shows; the path of the new file comes
    // back in the result.
    auto written = write_pending_file(root_fd->get(), root, "marker", flushes);
    ASSERT_TRUE(written) << written.error().message;
    pending = *written;
    for (const std::string& step : plan.steps()) EXPECT_FALSE(step.starts_with("sync")) << step;
  }
  EXPECT_EQ(testing::read_file(to / "a"), "a");
  EXPECT_EQ(testing::read_file(to / "b"), "b");
  EXPECT_EQ(testing::read_file(backups / "c.dll"), "original");
  EXPECT_TRUE(fs::is_directory(root / "new/deeper"));
  EXPECT_EQ(pending.parent_path(), root);
  EXPECT_EQ(testing::read_file(pending), "marker");
  EXPECT_EQ(permission_bits(pending), 0644u);

  {
    auto plan = FaultPlan::observe();
    ASSERT_TRUE(flushes.flush());
    // The backup and the pending file; then from, to, backup, root and root/new.
    std::vector<std::string> expected(2, "sync file");
    // The vector starts with 2 file flushes, and growing it to 7 adds 5 folder flushes. Without
    // merging there would be more: the two moves alone name `from` and `to` twice.
    expected.resize(7, "sync folder");
    EXPECT_EQ(plan.steps(), expected);
  }
  {
    auto plan = FaultPlan::observe();
    ASSERT_TRUE(flushes.flush());
    EXPECT_TRUE(plan.steps().empty());  // the batch was emptied
  }
}

// The flushes run side by side; the failure answered is still that of the first entry added.
TEST(FlushBatch, AnswersTheFirstFailureInTheOrderAdded) {
  TempTree tree;
  const fs::path missing = tree.path("missing");
  // A path below an ordinary file fails with another error than a missing name, so the message
  // tells which of the two entries was answered.
  const fs::path through_file = tree.write("file", "x") / "below";
  // The same two failures are added in both orders. Whichever entry finishes first at run time,
  // the message has to follow the order of adding.
  const struct {
    fs::path first;
    fs::path second;
    std::string message;
  } cases[] = {
      {missing, through_file, "No such file or directory (os error 2)"},
      {through_file, missing, "Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    FlushBatch flushes;
    // Eight good entries in front and one between give the parallel flushes room to finish out of
    // order.
    for (int i = 0; i < 8; ++i) flushes.add_file(tree.path("file"));
    flushes.add_file(c.first);
    flushes.add_file(tree.path("file"));
    flushes.add_file(c.second);
    flushes.add_folder(tree.root());
    auto flushed = flushes.flush();
    ASSERT_FALSE(flushed) << c.message;
    EXPECT_EQ(flushed.error().message, c.message);
    // A failed flush empties the batch too.
    auto plan = FaultPlan::observe();
    EXPECT_TRUE(flushes.flush());
    EXPECT_TRUE(plan.steps().empty());
  }
}

// One syncfs per file system stands in for the flush of each entry, so it must keep what callers
// of the entry-by-entry flush rely on: each entry's flush point in the same order (the crash and
// failure sweeps stop there), the first failure in the order added, no link followed, and an
// emptied batch. The entries lie on two file systems when /dev/shm is writable.
TEST(FlushBatch, FlushingWholeFileSystemsKeepsEachEntrysFlushPointAndFailure) {
  TempTree disk;
  // The second tree has to be created while `in_memory` exists but live on after it, so it is held
  // in an optional and filled inside the block.
  std::optional<TempTree> memory;
  {
    testing::TempTreeInMemory in_memory;
    memory.emplace();
  }
  const fs::path on_disk = disk.write("a", "a");
  const fs::path in_memory = memory->write("b", "b");
  fs::create_symlink(on_disk, disk.path("link"));
  // An extra entry goes between the two files, in second place. The folder of the disk tree is
  // added twice, yet the expected steps name two folder flushes in total, so a repeated entry
  // counts once.
  auto fill = [&](FlushBatch& batch, const std::optional<fs::path>& extra) {
    batch.add_file(on_disk);
    if (extra) batch.add_file(*extra);
    batch.add_file(in_memory);
    batch.add_folder(disk.root());
    batch.add_folder(memory->root());
    batch.add_folder(disk.root());
  };
  using Flush = Status (FlushBatch::*)();
  const Flush ways[] = {&FlushBatch::flush, &FlushBatch::flush_file_systems};

  std::vector<std::vector<std::string>> steps;
  for (Flush way : ways) {
    FlushBatch batch;
    fill(batch, std::nullopt);
    {
      auto plan = FaultPlan::observe();
      ASSERT_TRUE((batch.*way)());
      steps.push_back(plan.steps());
    }
    auto plan = FaultPlan::observe();
    ASSERT_TRUE((batch.*way)());
    EXPECT_TRUE(plan.steps().empty());
  }
  EXPECT_EQ(steps[1], steps[0]);
  EXPECT_EQ(steps[1], (std::vector<std::string>{"sync file", "sync file", "sync folder", "sync folder"}));

  // The first three cases fail through the path itself and the last two through an injected
  // failure. Number 2 is the second file and number 4 the second folder, since the batch without
  // an extra entry has two files followed by two folders. The link must be refused although its
  // target is a good file that was added as well.
  const struct {
    std::optional<fs::path> extra;
    uint64_t fail_at;  // 0: none injected
    std::string message;
  } cases[] = {
      {disk.path("missing"), 0, "No such file or directory (os error 2)"},
      {on_disk / "below", 0, "Not a directory (os error 20)"},
      {disk.path("link"), 0, "Too many levels of symbolic links (os error 40)"},
      {std::nullopt, 2, "Injected failure at sync file"},
      {std::nullopt, 4, "Injected failure at sync folder"},
  };
  for (const auto& c : cases) {
    for (Flush way : ways) {
      FlushBatch batch;
      fill(batch, c.extra);
      // No run gets as far as the largest number, so a plan armed with it injects nothing.
      auto plan = FaultPlan::fail_at(c.fail_at == 0 ? UINT64_MAX : c.fail_at);
      auto flushed = (batch.*way)();
      ASSERT_FALSE(flushed) << c.message;
      EXPECT_EQ(flushed.error().message, c.message);
    }
  }
}

// --- folders -------------------------------------------------------------------------------

TEST(CreateParentFolders, CreatesTheFoldersAboveTheTargetOnly) {
  TempTree tree;
  const fs::path root = tree.make_dir("game");

  // The last component is taken as the file and is not created. The two kinds of separator give
  // the same folders.
  ASSERT_TRUE(create_parent_folders(root, "BepInEx/plugins\\Mod/a.dll"));
  EXPECT_TRUE(fs::is_directory(tree.path("game/BepInEx/plugins/Mod")));
  EXPECT_FALSE(fs::exists(tree.path("game/BepInEx/plugins/Mod/a.dll")));
  ASSERT_TRUE(create_parent_folders(root, "BepInEx/plugins/Mod/b.dll"));  // all there already
  ASSERT_TRUE(create_parent_folders(root, "top.dll"));

  tree.make_dir("elsewhere");
  fs::create_symlink(tree.path("elsewhere"), tree.path("game/linked"));
  auto linked = create_parent_folders(root, "linked/sub/a.dll");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message, "Refusing to update through a linked path: " + tree.path("game/linked").string());
  EXPECT_TRUE(fs::is_empty(tree.path("elsewhere")));
}

TEST(CreateParentFolders, KeepsTheFoldersMadeBeforeAFailure) {
  TempTree tree;
  const fs::path root = tree.make_dir("game");

  {
    // The folder "a" is made and flushed (operations 1 and 2); making "b" fails.
    auto plan = FaultPlan::fail_at(3);
    auto result = create_parent_folders(root, "a/b/c/file");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Injected failure at create folder");
  }
  // Folders that were created before the failure are not taken back. A later attempt can go on
  // from them, since folders that exist already are accepted.
  EXPECT_TRUE(fs::is_directory(tree.path("game/a")));
  EXPECT_FALSE(fs::exists(tree.path("game/a/b")));
}

TEST(FolderNames, EveryListingGivesEachNameOnceHoweverManyReadsItTakes) {
  TempTree tree;
  const fs::path folder = tree.make_dir("many");
  // Long names, more than one read of the folder's entries holds, some beyond ASCII.
  std::vector<std::string> expected;
  for (int i = 0; i < 1500; ++i) {
    // Four digits, a dash and 120 letters make 125 bytes, or 127 with the two-byte character. 1500
    // such names come to more than 180,000 bytes.
    std::string name = fmt::format("{:04}-", i) + std::string(120, i % 3 == 0 ? 'x' : 'y');
    if (i % 5 == 0) name += "\xc3\xa9";
    tree.write("many/" + name, "");
    expected.push_back(std::move(name));
  }
  tree.make_dir("many/a folder");
  expected.push_back("a folder");
  std::sort(expected.begin(), expected.end());

  // The system gives names in no particular order, so both sides are sorted. Keeping vectors and
  // not sets means that a name reported twice would make the comparison fail.
  auto sorted = [](std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
  };
  auto at = list_folder_names_at(AT_FDCWD, folder);
  ASSERT_TRUE(at) << at.error().message;
  EXPECT_EQ(sorted(*at), expected);

  UniqueFd readable = open_folder_to_list(folder);
  ASSERT_TRUE(readable);
  auto of = list_folder_names_of(std::move(readable));
  ASSERT_TRUE(of) << of.error().message;
  EXPECT_EQ(sorted(*of), expected);

  auto opened = open_folder_no_follow(folder);
  ASSERT_TRUE(opened);
  std::vector<std::string> visited;
  ASSERT_TRUE(for_each_name_at(opened->get(), [&](const std::string& name) -> Status {
    visited.push_back(name);
    return {};
  }));
  EXPECT_EQ(sorted(visited), expected);
}

TEST(WalkFolderTree, ListsEveryFileBelowAndNoFolders) {
  TempTree tree;
  tree.write("root/a.txt", "a");
  tree.write("root/sub/b.txt", "b");
  tree.write("root/sub/deeper/c.txt", "c");
  tree.make_dir("root/empty");

  // The vector starts with an entry to show that the walk adds to it and does not clear it.
  std::vector<fs::path> files{"/already/listed"};
  ASSERT_TRUE(walk_folder_tree(tree.path("root"), files));
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<fs::path>{"/already/listed", tree.path("root/a.txt"), tree.path("root/sub/b.txt"),
                                          tree.path("root/sub/deeper/c.txt")}));
}

TEST(WalkFolderTree, ALinkAnywhereBelowFailsNamingIt) {
  TempTree tree;
  tree.write("root/a.txt", "a");
  tree.write("root/sub/deeper/c.txt", "c");
  tree.make_dir("elsewhere");
  // The link is three levels down, beside an ordinary file. The walk stops with an error there and
  // does not skip it, because a list that silently left something out would look complete.
  fs::create_symlink(tree.path("elsewhere"), tree.path("root/sub/deeper/junction"));

  std::vector<fs::path> files;
  auto result = walk_folder_tree(tree.path("root"), files);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            "Refusing to update through a linked path: " + tree.path("root/sub/deeper/junction").string());

  fs::create_symlink(tree.path("root"), tree.path("root-link"));
  result = walk_folder_tree(tree.path("root-link"), files);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Refusing to update through a linked path: " + tree.path("root-link").string());
}

// --- deep trees --------------------------------------------------------------------------------

// The walks and removals below run in a child whose descriptors are limited to this many: a walk
// that held one per level would run out within the first few dozen levels.
constexpr rlim_t kFewDescriptors = 64;
// Far deeper than any game or mod tree, and deep enough that one stack frame per level overflows.
constexpr size_t kHostileDepth = 30'000;

// Makes `levels` folders "d", each in the one before, below `top` (which must exist), from a
// descriptor of the folder above, so no path grows long and it takes a moment; then `file` in the
// deepest one when given. From level `sides_from` on, each folder also holds a folder "x" with a
// file "f", made before its "d" (so that a walk meets it after climbing back, in some listings).
void make_folder_chain(const fs::path& top, size_t levels, const std::string& file = "",
                       size_t sides_from = SIZE_MAX) {
  // `O_PATH` gives a handle that serves as a starting point for other calls without opening the
  // folder for reading. An assertion in a helper leaves only the helper, so a failure here is
  // recorded but the calling test goes on.
  UniqueFd current(::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(current) << top;
  for (size_t i = 0; i < levels; ++i) {
    if (i >= sides_from) {
      ASSERT_EQ(::mkdirat(current.get(), "x", 0700), 0) << "level " << i;
      UniqueFd side(::openat(current.get(), "x", O_PATH | O_DIRECTORY | O_CLOEXEC));
      ASSERT_TRUE(UniqueFd(::openat(side.get(), "f", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600))) << "level " << i;
    }
    ASSERT_EQ(::mkdirat(current.get(), "d", 0700), 0) << "level " << i;
    // Replacing the handle at each level means that one folder of the chain is held at a time,
    // however many levels are made.
    current = UniqueFd(::openat(current.get(), "d", O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(current) << "level " << i;
  }
  if (!file.empty()) {
    UniqueFd made(::openat(current.get(), file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(made);
  }
}

// A path as a depth refusal quotes it: its first 200 characters (these paths are ASCII), then "…".
std::string quoted(const fs::path& path) {
  const std::string& text = path.native();
  return text.size() > 200 ? text.substr(0, 200) + "\u2026" : text;
}

// `top` followed by `levels` components "d", then `file` when given.
fs::path chain_path(fs::path top, size_t levels, const std::string& file = "") {
  std::string path = top.native();
  path.reserve(path.size() + 2 * levels + file.size() + 1);
  for (size_t i = 0; i < levels; ++i) path += "/d";
  if (!file.empty()) path += "/" + file;
  return path;
}

// Runs `work` in a child limited to kFewDescriptors open descriptors; the child's message (empty on
// success) comes back through `message_file`.
std::string with_few_descriptors(const fs::path& message_file, const std::function<std::string()>& work) {
  auto status = testing::run_in_child(
      [&] {
        // Lowering the limit inside the child leaves the test program untouched. The exit codes 2
        // and 3 separate a failed setup and a failed report from the work itself, whose own
        // failure is in the message.
        const rlimit few{kFewDescriptors, kFewDescriptors};
        if (::setrlimit(RLIMIT_NOFILE, &few) != 0) return 2;
        const std::string message = work();
        UniqueFd out(::open(message_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (!out || ::write(out.get(), message.data(), message.size()) != static_cast<ssize_t>(message.size())) return 3;
        return 0;
      },
      std::chrono::minutes(3), "the child walking a deep tree");
  // Three ways of ending badly are told apart. A stack overflow, for one, would end the child by a
  // signal, and the caller sees that as a text that matches no expected message.
  if (!status) return "(the child hung)";
  if (!WIFEXITED(*status)) return "(the child died with signal " + std::to_string(WTERMSIG(*status)) + ")";
  if (WEXITSTATUS(*status) != 0) return "(the child ended with " + std::to_string(WEXITSTATUS(*status)) + ")";
  return testing::read_file(message_file);
}

TEST(DeepTrees, AWalkListsATreeAsDeepAsTheLimitAndRefusesOneLevelMoreByName) {
  testing::TempTreeInMemory in_memory;
  TempTree tree;
  // Folders beside the chain deep down: the walk climbs back to them past the folders it holds.
  const fs::path at_limit = tree.make_dir("at-limit");
  constexpr size_t kSidesFrom = 100;
  // One folder fewer than the limit, because the file at the end counts as a level: 255 folders
  // and `last.dll` make the 256 that are accepted. From level 100 on, each folder also has a side
  // folder `x`.
  make_folder_chain(at_limit, kFolderDepthLimit - 1, "last.dll", kSidesFrom);
  tree.write("at-limit/top.dll", "x");
  std::vector<fs::path> expected{chain_path(at_limit, kFolderDepthLimit - 1, "last.dll"), at_limit / "top.dll"};
  // The side folder of a level lies in the folder that is `level` steps down. The chain is made in
  // 255 steps counted from 0, so the last side folder belongs to level 254 and the loop stops
  // before 255.
  for (size_t level = kSidesFrom; level < kFolderDepthLimit - 1; ++level) {
    expected.push_back(chain_path(at_limit, level, "x/f"));
  }
  std::sort(expected.begin(), expected.end());
  const std::string listed = with_few_descriptors(tree.path("message"), [&] {
    std::vector<fs::path> files;
    Status walked = walk_folder_tree(at_limit, files);
    if (!walked) return walked.error().message;
    std::sort(files.begin(), files.end());
    return files == expected ? std::string() : "(not every file was listed)";
  });
  EXPECT_EQ(listed, "");

  const fs::path past = tree.make_dir("past-limit");
  make_folder_chain(past, kFolderDepthLimit, "last.dll");
  std::vector<fs::path> files;
  EXPECT_EQ(error_of(walk_folder_tree(past, files)),
            quoted(chain_path(past, kFolderDepthLimit, "last.dll")) +
                " is nested more than 256 levels deep, deeper than the Manager accepts.");
}

TEST(DeepTrees, AHostileDepthIsRefusedByNameWithoutRunningOutOfStackOrDescriptors) {
  testing::TempTreeInMemory in_memory;
  TempTree tree;
  const fs::path top = tree.make_dir("deep");
  testing::DeepTreeCleanup cleanup(top);
  make_folder_chain(top, kHostileDepth, "bottom.dll");
  // Unlike the case one level past the limit, the entry refused here is a folder: the path has 257
  // components `d`. The walk has to stop there and not go on down to the bottom.
  const std::string refused = with_few_descriptors(tree.path("message"), [&] {
    std::vector<fs::path> files;
    return error_of(walk_folder_tree(top, files));
  });
  EXPECT_EQ(refused, quoted(chain_path(top, kFolderDepthLimit + 1)) +
                         " is nested more than 256 levels deep, deeper than the Manager accepts.");

  // Removal is not bound by the limit: whatever depth a tree has, it can be removed.
  const std::string removed = with_few_descriptors(tree.path("message"), [&] {
    // Removal takes the open folder above and a bare name, so it does not depend on a full path to
    // the entries deep below.
    UniqueFd parent(::open(tree.root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    return parent ? error_of(remove_folder_tree_at(parent.get(), "deep")) : std::string("(no parent)");
  });
  EXPECT_EQ(removed, "(succeeded)");
  EXPECT_FALSE(fs::exists(top));
}

TEST(DeepTrees, ARemovalTakesEveryBranchFileAndLinkButNothingALinkPointsTo) {
  testing::TempTreeInMemory in_memory;
  TempTree tree;
  tree.write("kept/precious.txt", "mine");
  const fs::path top = tree.make_dir("tree");
  // Branches at several depths, files beside them, and links that a removal must not follow.
  make_folder_chain(tree.make_dir("tree/a"), 300, "end.dll");
  // The order matters: each chain creates its own `d`, so this branch and the files and links
  // further down are put in after the chain of `a` exists. With 300 levels that chain is deeper
  // than a walk accepts and far beyond the 64 descriptors of the child.
  make_folder_chain(tree.make_dir("tree/a/d/d/b"), 80);
  make_folder_chain(tree.make_dir("tree/c"), 40, "end.dll");
  tree.write("tree/a/d/d/file.txt", "x");
  tree.write("tree/top.txt", "x");
  fs::create_directory_symlink(tree.path("kept"), tree.path("tree/a/d/d/d/link"));
  fs::create_directory_symlink(tree.path("kept"), chain_path(top / "a", 120, "deep-link"));

  const std::string removed = with_few_descriptors(tree.path("message"), [&] {
    UniqueFd parent(::open(tree.root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    return error_of(remove_folder_tree_at(parent.get(), "tree"));
  });
  EXPECT_EQ(removed, "(succeeded)");
  EXPECT_FALSE(fs::exists(top));
  EXPECT_EQ(testing::read_file(tree.path("kept/precious.txt")), "mine");
}

// A removal that stops part-way, as if the program died there, leaves part of the tree (some of it
// moved up inside it) and nothing else changed; removing it again finishes the job.
TEST(DeepTrees, ARemovalStoppedAtAnyStepIsFinishedByTheNextOne) {
  testing::TempTreeInMemory in_memory;
  TempTree tree;
  tree.write("kept/precious.txt", "mine");
  const fs::path top = tree.path("tree");
  // Called at the start of each round, since the round before ended with the tree removed.
  auto build = [&] {
    make_folder_chain(tree.make_dir("tree/a"), 70, "end.dll");
    tree.write("tree/b.txt", "b");
    fs::create_directory_symlink(tree.path("kept"), chain_path(top / "a", 50, "link"));
  };
  auto remove_tree = [&] {
    UniqueFd parent(::open(tree.root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    return error_of(remove_folder_tree_at(parent.get(), "tree"));
  };
  uint64_t stop_points = 0;
  uint64_t moves = 0;
  for (uint64_t n = 1;; ++n) {
    build();
    // The removal runs in a child that ends at operation `n`, without cleanup. The child reports
    // whether the removal succeeded, which separates a stop at the chosen point from a removal
    // that failed by itself.
    const auto outcome = testing::stop_in_child(n, [&] { return remove_tree() == "(succeeded)"; });
    ASSERT_NE(outcome, testing::StopOutcome::kFailed) << "stopped at " << n;
    if (outcome == testing::StopOutcome::kCompleted) break;
    ++stop_points;
    ASSERT_TRUE(fs::is_directory(top)) << "stopped at " << n;
    for (const auto& entry : fs::directory_iterator(top)) {
      // A folder whose name starts this way was moved up to the top by the interrupted removal.
      // The next removal has to clear it too, which the check below confirms.
      if (entry.path().filename().string().starts_with(".removing-")) ++moves;
    }
    EXPECT_EQ(remove_tree(), "(succeeded)") << "stopped at " << n;
    // `symlink_status` does not follow links, so a link left under that name would be noticed as
    // well.
    EXPECT_FALSE(fs::exists(fs::symlink_status(top))) << "stopped at " << n;
    EXPECT_EQ(testing::names_in(tree.path("kept")), std::vector<std::string>{"precious.txt"});
  }
  testing::report_stop_points("a removal of a deep tree", 0, 1, stop_points, moves, "folders found moved up");
  // Without this the sweep could pass on a tree too shallow to cause any moves, and the resumed
  // removal would not have been tested with them.
  EXPECT_GT(moves, 0u);
}

// --- texts ---------------------------------------------------------------------------------

TEST(StripVerbatimPrefix, RemovesOnlyTheVerbatimPrefix) {
  // `\\?\` is cut off, and the `UNC\` form after it becomes the two leading backslashes of a
  // network path, in either letter case. `\\?\UNCsrv` has no separator after those letters, so it
  // counts as an ordinary name and loses the prefix alone.
  const std::pair<const char*, const char*> cases[] = {
      {R"(\\?\C:\Games)", R"(C:\Games)"},
      {R"(\\?\UNC\srv\share\x)", R"(\\srv\share\x)"},
      {R"(\\?\unc\srv\share)", R"(\\srv\share)"},
      {R"(\\?\UNCsrv)", R"(UNCsrv)"},
      {R"(C:\Games)", R"(C:\Games)"},
      {R"(\\srv\share)", R"(\\srv\share)"},
      {"/home/user/game", "/home/user/game"},
      {"", ""},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(strip_verbatim_prefix(text), expected) << text;
}

// --- temporary names and the fault seam ----------------------------------------------------

TEST(TempName, RandomNamesHaveThePrefixAndSixAlphanumerics) {
  std::set<std::string> names;
  for (int i = 0; i < 50; ++i) {
    std::string name = random_name(".corvane-update-");
    EXPECT_TRUE(is_random_name(name, ".corvane-update-")) << name;
    names.insert(name);
  }
  EXPECT_GT(names.size(), 45u);
}

TEST(TempName, AForkedChildNeverMakesTheNamesItsParentMakesNext) {
  // The parent has drawn from its store of random bytes, so a child that kept a copy of it would
  // make the very names the parent makes next.
  (void)random_name("pending-");
  auto twenty_names = [] {
    std::string names;
    for (int i = 0; i < 20; ++i) names += random_name("pending-") + "\n";
    return names;
  };
  // The order is essential: the child draws its names first, from the state the parent had at the
  // fork, and the parent draws afterwards from that same state. With a copied store both texts
  // would be equal.
  const std::optional<std::string> from_child =
      testing::output_of_child(twenty_names, std::chrono::seconds(30), "a child drawing names");
  ASSERT_TRUE(from_child);
  const std::string from_parent = twenty_names();
  EXPECT_NE(*from_child, from_parent);
  // Each name takes 15 bytes with its newline, so both texts have 300. Equal sizes show that the
  // child produced its full output and that the difference is not due to an empty or broken text.
  EXPECT_EQ(from_child->size(), from_parent.size());
}

TEST(TempName, AStagingFileIsDeletedUnlessKept) {
  TempTree tree;
  const fs::path folder = tree.make_dir("folder");
  fs::path discarded;
  fs::path kept;
  {
    auto staging = StagingFile::create(folder);
    ASSERT_TRUE(staging) << staging.error().message;
    EXPECT_TRUE(is_random_name(staging->name(), "pending-"));
    ASSERT_TRUE(staging->write_all("bytes"));
    discarded = staging->path();
    EXPECT_TRUE(fs::is_regular_file(discarded));

    // A second file with its own prefix lives in the same block, so both objects are destroyed at
    // its end, and the one without a call to `keep` loses its file.
    auto other = StagingFile::create(folder, "restore-");
    ASSERT_TRUE(other) << other.error().message;
    kept = other->path();
    other->keep();
  }
  EXPECT_FALSE(fs::exists(discarded));
  EXPECT_TRUE(fs::exists(kept));
}

TEST(TempName, AStagingFileIsPrivateToItsOwner) {
  TempTree tree;
  const fs::path folder = tree.make_dir("folder");
  // The mask would let group and others read, so the private mode has to be requested when the
  // file is created.
  ScopedUmask mask(022);

  auto staging = StagingFile::create(folder);
  ASSERT_TRUE(staging) << staging.error().message;
  EXPECT_EQ(permission_bits(staging->path()), 0600u);
}

TEST(TempName, AStagingFileIsNeverCreatedThroughALink) {
  TempTree tree;
  tree.make_dir("real/inner");
  tree.write("file.txt", "x");
  fs::create_symlink(tree.path("real"), tree.path("link"));

  struct Case {
    fs::path folder;
    std::string message;
  };
  const Case cases[] = {
      {tree.path("link"), "Refusing to update through a linked path: " + tree.path("link").string()},
      {tree.path("link/inner"), "Refusing to update through a linked path: " + tree.path("link").string()},
      {tree.path("file.txt"), "Expected a folder at " + tree.path("file.txt").string()},
      {tree.path("missing"),
       "Could not inspect " + tree.path("missing").string() + ": No such file or directory (os error 2)"},
  };
  // Both functions must give the same message for each folder. An ancestor that is a link is
  // refused as well, with the link named and not the folder below it.
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(open_folder_no_follow(c.folder)), c.message) << c.folder;
    EXPECT_EQ(error_of(StagingFile::create(c.folder)), c.message) << c.folder;
  }
  EXPECT_TRUE(fs::is_empty(tree.path("real/inner")));
  EXPECT_EQ(tree_entries(tree.path("real")), std::set<std::string>{"inner"});
}

TEST(FaultPlan, FailStopsOneOperationAndCrashStopsAllFromThere) {
  EXPECT_TRUE(fault_point("write"));  // disarmed
  {
    // A failure hits one operation: the second is refused and the third passes again. The count
    // goes on to 3, so it includes the refused operation.
    auto plan = FaultPlan::fail_at(2);
    EXPECT_TRUE(fault_point("a"));
    auto second = fault_point("b");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, "Injected failure at b");
    EXPECT_EQ(second.error().kind, ErrorKind::Plain);
    EXPECT_TRUE(fault_point("c"));
    EXPECT_EQ(plan.operations(), 3u);
  }
  {
    // A crash stays in force: from the second operation on, each one is refused. `reached` turns
    // true once the chosen operation is met, which is how the sweeps know whether a run got as far
    // as their number.
    auto plan = FaultPlan::crash_at(2);
    EXPECT_TRUE(fault_point("a"));
    EXPECT_FALSE(plan.reached());
    for (const char* what : {"b", "c"}) {
      auto result = fault_point(what);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind, ErrorKind::Interrupted);
    }
    EXPECT_TRUE(plan.reached());
  }
  {
    // Watching fails nothing; the callback runs before each operation, and may itself make some.
    std::vector<std::string> seen;
    auto plan = FaultPlan::observe([&](std::string_view what) {
      seen.emplace_back(what);
      if (what == "b") {
        EXPECT_TRUE(fault_point("inner"));
      }
    });
    for (const char* what : {"a", "b", "c"}) EXPECT_TRUE(fault_point(what));
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "inner", "c"}));
    // The two lists differ because the callback runs before the operation is recorded. At `b` the
    // callback notes the name, then makes `inner`, which is recorded at once, and `b` is recorded
    // after the callback has returned.
    EXPECT_EQ(plan.steps(), (std::vector<std::string>{"a", "inner", "b", "c"}));
    EXPECT_FALSE(plan.reached());
  }
  EXPECT_TRUE(fault_point("write"));
}

// A sweep's child dies at its stop point: the operation is not made, and neither is anything the
// command would have done afterwards, its cleanup included.
TEST(FaultPlan, AStopInAChildEndsItAtTheOperation) {
  TempTree tree;
  const fs::path folder = tree.make_dir("folder");
  const auto command = [&] {
    // The destructor would run on an ordinary return or while an exception unwinds. A missing
    // `cleaned-up` file therefore shows that the child ended on the spot.
    struct Cleanup {
      const TempTree& tree;
      ~Cleanup() { tree.write("folder/cleaned-up", ""); }
    } cleanup{tree};
    for (const char* name : {"a", "b", "c"}) {
      if (!fault_point("write")) return false;
      tree.write(std::string("folder/") + name, name);
    }
    return true;
  };
  EXPECT_EQ(testing::stop_in_child(2, command), testing::StopOutcome::kStopped);
  EXPECT_EQ(testing::names_in(folder), std::vector<std::string>{"a"});

  EXPECT_EQ(testing::stop_in_child(4, command), testing::StopOutcome::kCompleted);
  EXPECT_EQ(testing::names_in(folder), (std::vector<std::string>{"a", "b", "c", "cleaned-up"}));
}

// Lookups inside a game folder find what the game would open, whatever the letter case.
TEST(GameFolderPaths, SpellsExistingComponentsAsOnDiskAndKeepsNewOnes) {
  TempTree tree;
  const fs::path game = tree.make_dir("game");
  tree.write("game/BepInEx/config/x.cfg", "settings");
  tree.write("game/\u00C9t\u00E9/a.txt", "");
  // Each component is compared without regard to case with the names in the folder found so far.
  // Once a component has no match, or the match is a file, the rest is kept as given. Separators
  // come out as `/`, and a `.` in the middle is dropped.
  const std::pair<const char*, const char*> cases[] = {
      {"bepinex/config/x.cfg", "BepInEx/config/x.cfg"},
      {"BEPINEX\\CONFIG\\X.CFG", "BepInEx/config/x.cfg"},         // both separators
      {"bepinex/plugins/New.dll", "BepInEx/plugins/New.dll"},      // new parts as given
      {"bepinex/config/x.cfg/below", "BepInEx/config/x.cfg/below"},  // a file ends the lookup
      {"\u00E9T\u00C9/A.TXT", "\u00C9t\u00E9/a.txt"},                       // beyond ASCII
      {"bepinex/./config", "BepInEx/config"},
      {"./bepinex", "./BepInEx"},  // a leading "." stays, for validation to refuse
  };
  for (const auto& [given, expected] : cases) {
    auto resolved = resolve_game_path(game, given);
    ASSERT_TRUE(resolved) << given << ": " << resolved.error().message;
    EXPECT_EQ(resolved->native(), expected) << given;
  }
  // A missing game folder is not searched; the safe operations report it afterwards.
  EXPECT_EQ(resolve_game_path(tree.path("missing"), "BepInEx/x")->native(), "BepInEx/x");
}

TEST(GameFolderPaths, RefusesAComponentThatTwoNamesOnDiskMatch) {
  TempTree tree;
  const fs::path game = tree.make_dir("game");
  tree.write("game/BepInEx/config/x.cfg", "");
  tree.write("game/BepInEx/Config/y.cfg", "");
  // The message names the path as given, up to the ambiguous component; an exact match of one of
  // the names does not settle it.
  const std::pair<const char*, const char*> cases[] = {
      {"bepinex/config/x.cfg", "bepinex/config"},
      {"BepInEx/config/x.cfg", "BepInEx/config"},
      {"BepInEx\\CONFIG", "BepInEx/CONFIG"},
  };
  for (const auto& [given, ambiguous] : cases) {
    // Picking one of the two would be a guess, since either could be the one the game opens; the
    // lookup fails instead.
    auto resolved = resolve_game_path(game, given);
    ASSERT_FALSE(resolved) << given;
    EXPECT_EQ(resolved.error().message,
              (game / ambiguous).native() + " matches more than one name in the game folder.");
  }
  // Names elsewhere in the folder are not affected.
  EXPECT_EQ(resolve_game_path(game, "bepinex/plugins/a.dll")->native(), "BepInEx/plugins/a.dll");
}

TEST(GameFolderPaths, StopsAtLinksAndLeavesThemToTheSafeOperations) {
  TempTree tree;
  const fs::path game = tree.make_dir("game");
  tree.write("outside/Plugins/a.dll", "");
  fs::create_directory_symlink(tree.path("outside"), game / "BepInEx");
  auto resolved = resolve_game_path(game, "bepinex/plugins/a.dll");
  ASSERT_TRUE(resolved) << resolved.error().message;
  EXPECT_EQ(resolved->native(), "BepInEx/plugins/a.dll");  // not looked up behind the link
  // The lookup succeeds for a linked folder and leaves the refusal to the operation that follows,
  // so its result has to pass through such a check before use.
  EXPECT_EQ(refuse_linked_path(game, *resolved).error().message,
            "Refusing to update through a linked path: " + (game / "BepInEx").native());
}

TEST(GameFolderPaths, SpellsFoldersOneBatchCreatesAlike) {
  TempTree tree;
  const fs::path game = tree.make_dir("game");
  tree.make_dir("game/Mods");
  GameFolderPaths paths(game);
  // The order of the cases matters, because the object remembers folders that are still to be
  // created. The first case introduces `NewMod`, and the spelling given first wins over later ones
  // such as `newmod`; `sub` in the third case does the same for the fourth. The names of the files
  // themselves are kept as given.
  const std::pair<const char*, const char*> cases[] = {
      {"mods/NewMod/a.dll", "Mods/NewMod/a.dll"},
      {"MODS/newmod/B.dll", "Mods/NewMod/B.dll"},  // the folder the first path creates
      {"Mods/NEWMOD/sub/c.txt", "Mods/NewMod/sub/c.txt"},
      {"mods/newmod/SUB/d.txt", "Mods/NewMod/sub/d.txt"},
      {"Other/e.txt", "Other/e.txt"},
  };
  for (const auto& [given, expected] : cases) {
    auto resolved = paths.resolve(given);
    ASSERT_TRUE(resolved) << given;
    EXPECT_EQ(resolved->native(), expected) << given;
  }
  // A single lookup remembers nothing.
  EXPECT_EQ(resolve_game_path(game, "MODS/newmod/B.dll")->native(), "Mods/newmod/B.dll");
}

TEST(GameFolderPaths, FindsFilesThroughOneListingOfEachFolder) {
  TempTree tree;
  const fs::path game = tree.make_dir("game");
  tree.write("game/Mods/Alpha/a.dll", "a");
  tree.write("outside/x.dll", "x");
  fs::create_directory_symlink(tree.path("outside"), game / "Mods" / "Linked");
  GameFolderPaths paths(game);
  EXPECT_EQ(paths.find("mods/alpha/A.DLL").value(), std::optional<fs::path>("Mods/Alpha/a.dll"));
  // Missing below a folder listed without links: nothing to look at, but the path's form still counts.
  EXPECT_EQ(paths.find("mods/beta/b.dll").value(), std::nullopt);
  // The parent is absent, so the answer could have been empty, but a `..` makes the path invalid,
  // and the error comes first.
  EXPECT_EQ(paths.find("mods/beta/../b.dll").error().message, "Invalid update path: Mods/beta/../b.dll");
  // Behind a link nothing is looked up, and the link is refused.
  EXPECT_EQ(paths.find("mods/linked/x.dll").error().message,
            "Refusing to update through a linked path: " + (game / "Mods" / "Linked").native());

  // The object sees each folder as it first listed it, as one plan should; a new lookup lists again.
  tree.write("game/Mods/Beta/b.dll", "b");
  // One plan thus gets consistent answers, but an object must not be kept for lookups that should
  // see later changes to the folder.
  EXPECT_EQ(paths.find("mods/beta/b.dll").value(), std::nullopt);
  EXPECT_EQ(find_game_file(game, "mods/beta/b.dll").value(), std::optional<fs::path>("Mods/Beta/b.dll"));
}

TEST(GameFolderPaths, FindsANameDirectlyInTheGameFolderAsEveryLookupDoes) {
  TempTree tree;
  const fs::path game = tree.make_dir("game");
  tree.write("game/Profile.json", "p");
  tree.write("game/Twice.txt", "");
  tree.write("game/TWICE.txt", "");
  tree.write("outside.txt", "o");
  tree.make_dir("game/Folder");
  fs::create_symlink(tree.path("outside.txt"), game / "Linked.txt");
  // One name alone is found without keeping the folder's listing; a longer path walks the
  // folders. Both must answer alike, also where the answer is a refusal.
  const char* names[] = {"profile.json", "PROFILE.JSON", "Profile.json", "missing.json", "twice.txt",
                         "linked.txt",   "folder",       "Missing.",     ".",            ".."};
  // The second root does not exist and the third is a file, so the comparison also covers failures
  // of the root itself.
  for (const fs::path& root : {game, tree.path("missing"), tree.path("outside.txt")}) {
    for (const char* name : names) {
      auto single = find_game_file(root, name);
      auto walked = GameFolderPaths(root).find(name);
      // Both must succeed or both fail before the values or messages are compared, since the wrong
      // access would read something that is not there.
      ASSERT_EQ(single.has_value(), walked.has_value()) << root << " " << name;
      if (single) {
        EXPECT_EQ(*single, *walked) << root << " " << name;
      } else {
        EXPECT_EQ(single.error().message, walked.error().message) << root << " " << name;
      }
    }
  }
  EXPECT_EQ(find_game_file(game, "profile.json").value(), std::optional<fs::path>("Profile.json"));
  EXPECT_EQ(find_game_file(game, "twice.txt").error().message,
            (game / "twice.txt").native() + " matches more than one name in the game folder.");

  // The files of one folder share the walk to it, the answers of each file its own.
  tree.write("game/Mods/Alpha/a.dll", "a");
  GameFolderPaths paths(game);
  EXPECT_EQ(paths.find("mods/alpha/A.DLL").value(), std::optional<fs::path>("Mods/Alpha/a.dll"));
  EXPECT_EQ(paths.find("mods/alpha/b.dll").value(), std::nullopt);
  EXPECT_EQ(paths.find("mods/alpha/b.").error().message, "Invalid update path: Mods/Alpha/b.");
  // An absent folder is remembered with the spelling of its first mention, even by a search that
  // finds nothing. The next line depends on it: `GAMMA` comes back as `gamma`.
  EXPECT_EQ(paths.find("mods/gamma/c.dll").value(), std::nullopt);
  EXPECT_EQ(paths.resolve("MODS/GAMMA/d.dll").value(), "Mods/gamma/d.dll");
}


TEST(CanonicalPath, AnswersWhatTheSystemResolvesForEveryForm) {
  TempTree tree;
  tree.write("a/b/file.txt", "x");
  fs::create_directory_symlink(tree.path("a"), tree.path("link"));
  fs::create_symlink(tree.path("a/b/file.txt"), tree.path("a/b/linked.txt"));
  const std::string root = tree.root().native();
  for (std::string_view relative :
       {"a", "a/b", "a/b/file.txt", "a/./b", "a//b", "a/b/", "a/b/.", "a/b/..", "a/b/../b/file.txt", "link",
        "link/b/file.txt", "a/b/linked.txt", "a/missing", "a/b/file.txt/x"}) {
    SCOPED_TRACE(relative);
    const std::string path = root + "/" + std::string(relative);
    // `realpath` allocates its answer with `malloc`, so it has to be released with `free`, and it
    // returns null when the path cannot be resolved. The null is used below as the expected
    // failure.
    std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), &::free);
    auto canonical = canonical_path(path);
    // A folder reached without links answers as refuse_linked_folder and then canonical_path do.
    auto unlinked = canonical_unlinked_folder(path);
    // The combined function is held to the two separate calls: if the link check refuses, its
    // message must be the same; otherwise the path must equal the canonical one. The forms include
    // files and links, for which the link check refuses.
    const Status refused = refuse_linked_folder(path);
    if (!refused) {
      ASSERT_FALSE(unlinked);
      EXPECT_EQ(unlinked.error().message, refused.error().message);
    } else {
      ASSERT_TRUE(unlinked) << unlinked.error().message;
      ASSERT_TRUE(canonical);
      EXPECT_EQ(*unlinked, *canonical);
    }
    if (!real) {
      EXPECT_FALSE(canonical);
      continue;
    }
    ASSERT_TRUE(canonical) << canonical.error().message;
    EXPECT_EQ(canonical->native(), real.get());
  }
}

// What was read is remembered only when the file's times were stamped well before the read, by a
// margin that covers the file system's clock: whole seconds where the time has no fraction.
TEST(FileStamp, IsSettledOnlyWellPastTheTickOfItsFileSystemsClock) {
  timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  // The time `ago` before now, cut to its whole second where the file system stamps no fraction.
  const auto stamped_ago = [&](std::chrono::milliseconds ago, bool whole_seconds) {
    const auto at = std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec) - ago;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(at);
    timespec time{static_cast<time_t>(seconds.count()), 0};
    // Setting the lowest bit makes the fraction non-zero. A fraction of exactly 0 would look like
    // a file system that stores whole seconds.
    if (!whole_seconds) time.tv_nsec = static_cast<long>((at - seconds).count()) | 1;
    return time;
  };
  struct Case {
    std::chrono::milliseconds ago;
    bool whole_seconds;
    bool settled;
  };
  // A stamp with a fraction needs a small margin: 50 milliseconds are too few, 500 enough. A
  // whole-second stamp hides up to a second: a change 1500 milliseconds ago, cut down, may appear
  // almost 2.5 seconds old and still must not count as settled, while one 4000 milliseconds ago
  // does.
  for (const Case& c : std::vector<Case>{{std::chrono::milliseconds(50), false, false},
                                         {std::chrono::milliseconds(500), false, true},
                                         {std::chrono::milliseconds(1500), true, false},
                                         {std::chrono::milliseconds(4000), true, true}}) {
    SCOPED_TRACE(c.ago.count());
    const timespec time = stamped_ago(c.ago, c.whole_seconds);
    const FileStamp stamp{1, 1, 1, time, time};
    EXPECT_EQ(stamp.settled_before(now), c.settled);
  }
}

// A file stamped at the time of its read may change again within the same tick of the clock
// without its stamp showing it: such a read is never remembered.
TEST(FileDigestMemo, RemembersNoReadOfAFileStampedAtTheTimeOfTheRead) {
  TempTree tree;
  // One mebibyte is large enough that a real read stands out from the few other bytes the thread
  // reads, which the comparison at the end relies on.
  const std::string content(1 << 20, 'm');
  const fs::path file = tree.write("save.bin", content);
  // Stamped later than the read, on any clock: never settled before it.
  timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  // `utimensat` takes the access time first and the modification time second. The second lies 60
  // seconds ahead of now.
  const timespec times[2] = {now, {now.tv_sec + 60, now.tv_nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  FileDigestMemo memo;
  ASSERT_EQ(sha256_ordinary_file(file, &memo).value(), sha256_hex(content));
  const uint64_t before = testing::bytes_read_by_this_thread();
  ASSERT_EQ(sha256_ordinary_file(file, &memo).value(), sha256_hex(content));
  EXPECT_GE(testing::bytes_read_by_this_thread() - before, content.size());  // read again
}

TEST(FileDigestMemo, ReadsAFileAgainWheneverItsMetadataChanged) {
  TempTree tree;
  const std::string content(1 << 20, 'm');
  const fs::path file = tree.write("save.bin", content);
  // A file is remembered only once its last change is well in the past: wait for the clock.
  testing::wait_until_settled(file);
  struct stat written {};
  ASSERT_EQ(::lstat(file.c_str(), &written), 0);

  FileDigestMemo memo;
  auto digest = [&] {
    // The lambda cannot use a stopping assertion, because it returns a value. `value_or` gives an
    // empty text after a failure, which no expected digest equals.
    auto hashed = sha256_ordinary_file(file, &memo);
    EXPECT_TRUE(hashed) << hashed.error().message;
    return hashed.value_or("");
  };
  EXPECT_EQ(digest(), sha256_hex(content));
  uint64_t before = testing::bytes_read_by_this_thread();
  EXPECT_EQ(digest(), sha256_hex(content));
  // Fewer bytes read than the file holds means that the digest came from the memo. The counter is
  // taken per thread, so other threads do not disturb it.
  EXPECT_LT(testing::bytes_read_by_this_thread() - before, content.size());  // not read again
  // Found below a root, the file is the same one remembered.
  before = testing::bytes_read_by_this_thread();
  auto below_root = sha256_optional_target(file.parent_path(), "save.bin", &memo);
  ASSERT_TRUE(below_root) << below_root.error().message;
  EXPECT_EQ(*below_root, sha256_hex(content));
  EXPECT_LT(testing::bytes_read_by_this_thread() - before, content.size());

  // Other bytes of the same size, with the old modification time put back: the change time the
  // system stamped tells, and the file is read again.
  const std::string other(content.size(), 'n');
  tree.write("save.bin", other);
  // A program can set these two times but not the change time, which the system moves to the
  // present with each such call.
  const timespec times[2] = {written.st_atim, written.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  before = testing::bytes_read_by_this_thread();
  auto changed_below_root = sha256_optional_target(file.parent_path(), "save.bin", &memo);
  ASSERT_TRUE(changed_below_root) << changed_below_root.error().message;
  EXPECT_EQ(*changed_below_root, sha256_hex(other));
  EXPECT_GE(testing::bytes_read_by_this_thread() - before, other.size());
  EXPECT_EQ(digest(), sha256_hex(other));

  // Every check of the path is still made: a link in its place is refused, remembered or not.
  fs::rename(file, tree.path("moved.bin"));
  fs::create_symlink(tree.path("moved.bin"), file);
  // The link leads to the very file that was hashed a moment ago, with the same content, so a memo
  // consulted before the path check could answer with its digest.
  auto linked = sha256_ordinary_file(file, &memo);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message, "Refusing to update through a linked path: " + file.native());
  auto linked_below_root = sha256_optional_target(file.parent_path(), "save.bin", &memo);
  ASSERT_FALSE(linked_below_root);
  EXPECT_EQ(linked_below_root.error().message, "Refusing to update through a linked path: " + file.native());
}

}  // namespace
}  // namespace kestrine
