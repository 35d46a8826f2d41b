#include "shell/fs_operations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "fixtures/memory_temp.h"
#include "fixtures/temp_tree.h"

namespace kestrine::shell {
namespace {

namespace fs = std::filesystem;
using testing::TempTree;

// The file plug-in's operations on real files, under rules that allow the cache's downloads
// folder only.
class FsOperationsTest : public ::testing::Test {
 protected:
  FsOperationsTest()
      : downloads_(tree_.make_dir("local/downloads")), rules_(rule_set(), {{"$APPCACHE", tree_.path("local")}}) {}

  static AccessRuleSet rule_set() {
    AccessRuleSet set;
    for (std::string op : {"exists", "read_dir", "read_text_file", "mkdir", "remove", "rename", "write_text_file"}) {
      Grant grant;
      grant.windows = {"main"};
      set.allowed["plugin:fs|" + op] = {grant};
    }
    set.plugin_scopes["fs"] = Scope{{json::Object{{"path", json::Value("$APPCACHE/downloads/**")}}}, {}};
    return set;
  }

  Result<json::Value> run(const std::string& operation, json::Object args) {
    std::string name = "plugin:fs|" + operation;
    auto scopes = rules_.authorize(name, Caller{"main", "main", true, "app://localhost/index.html"});
    if (!scopes) return fail(scopes.error());
    return run_fs_operation(operation, PluginArgs(name, json::write(json::Value(std::move(args)))), rules_, *scopes);
  }

  static json::Value path(const fs::path& p) { return json::Value(p.native()); }

  // The failure's message, or a text saying the call succeeded.
  static std::string refusal(const Result<json::Value>& result) {
    return result ? "succeeded: " + json::write(*result) : result.error().message;
  }

  TempTree tree_;
  fs::path downloads_;
  AccessRules rules_;
};

TEST_F(FsOperationsTest, EveryOperationWorksInsideTheScope) {
  const fs::path folder = downloads_ / "pack/nested";
  const fs::path file = folder / "notes.txt";
  ASSERT_EQ(run("mkdir", {{"path", path(folder)}, {"recursive", true}}).value(), json::Value());
  ASSERT_EQ(run("write_text_file", {{"path", path(file)}, {"contents", "h\xc3\xa9llo\n"}}).value(), json::Value());
  EXPECT_EQ(testing::read_file(file), "h\xc3\xa9llo\n");
  EXPECT_EQ(run("exists", {{"path", path(file)}}).value(), json::Value(true));
  EXPECT_EQ(run("exists", {{"path", path(folder / "absent")}}).value(), json::Value(false));
  EXPECT_EQ(run("read_text_file", {{"path", path(file)}}).value(), json::Value("h\xc3\xa9llo\n"));

  // Writing again replaces the whole content.
  ASSERT_TRUE(run("write_text_file", {{"path", path(file)}, {"contents", "x"}}));
  EXPECT_EQ(testing::read_file(file), "x");

  fs::create_symlink(file, folder / "link");
  fs::create_directory(folder / "b-folder");
  auto listing = run("read_dir", {{"path", path(folder)}});
  ASSERT_TRUE(listing) << listing.error().message;
  auto entry = [](std::string name, bool dir, bool file, bool link) {
    return json::Value(json::Object{{"name", json::Value(std::move(name))},
                                    {"isDirectory", json::Value(dir)},
                                    {"isFile", json::Value(file)},
                                    {"isSymlink", json::Value(link)}});
  };
  EXPECT_EQ(*listing, json::Value(json::Array{entry("b-folder", true, false, false), entry("link", false, false, true),
                                              entry("notes.txt", false, true, false)}));

  ASSERT_TRUE(run("rename", {{"oldPath", path(file)}, {"newPath", path(folder / "renamed.txt")}}));
  EXPECT_TRUE(fs::exists(folder / "renamed.txt"));
  EXPECT_FALSE(fs::exists(file));
  ASSERT_TRUE(run("remove", {{"path", path(folder / "renamed.txt")}}));
  EXPECT_FALSE(fs::exists(folder / "renamed.txt"));
  ASSERT_TRUE(run("remove", {{"path", path(downloads_ / "pack")}, {"recursive", true}}));
  EXPECT_FALSE(fs::exists(downloads_ / "pack"));
  EXPECT_TRUE(fs::exists(downloads_));
}

TEST_F(FsOperationsTest, RefusedPathsAreLeftUntouched) {
  const fs::path outside = tree_.write("outside/keep.txt", "keep");
  const std::string escape = downloads_.native() + "/../../outside/keep.txt";
  EXPECT_EQ(run("read_text_file", {{"path", json::Value(escape)}}).error().message, "forbidden path: " + escape);
  EXPECT_EQ(run("write_text_file", {{"path", json::Value(escape)}, {"contents", "x"}}).error().message,
            "forbidden path: " + escape);
  EXPECT_EQ(run("remove", {{"path", path(outside)}}).error().message, "forbidden path: " + outside.native());
  EXPECT_EQ(run("rename", {{"oldPath", path(outside)}, {"newPath", path(downloads_ / "stolen.txt")}}).error().message,
            "forbidden path: " + outside.native());
  EXPECT_EQ(run("rename", {{"oldPath", path(downloads_ / "x")}, {"newPath", path(outside)}}).error().message,
            "forbidden path: " + outside.native());
  EXPECT_EQ(run("exists", {{"path", path(outside)}}).error().message, "forbidden path: " + outside.native());
  EXPECT_EQ(testing::read_file(outside), "keep");

  // A link inside the scope does not lead out of it; removing the link removes the link only.
  fs::create_directory_symlink(tree_.path("outside"), downloads_ / "out");
  EXPECT_FALSE(run("write_text_file", {{"path", path(downloads_ / "out/new.txt")}, {"contents", "x"}}));
  EXPECT_FALSE(fs::exists(tree_.path("outside/new.txt")));
  EXPECT_FALSE(run("read_dir", {{"path", path(downloads_ / "out")}}));
  ASSERT_TRUE(run("remove", {{"path", path(downloads_ / "out")}, {"recursive", true}}));
  EXPECT_FALSE(fs::is_symlink(downloads_ / "out"));
  EXPECT_EQ(testing::read_file(outside), "keep");
}

// A game folder grants no writes: a file the page wrote in the downloads folder cannot be moved
// into it, nor a file of the game out of it.
TEST_F(FsOperationsTest, ARenameAcrossGrantedRootsIsRefused) {
  const fs::path game = tree_.make_dir("games/Sons");
  tree_.write("games/Sons/BepInEx/plugins/mod.dll", "mod");
  Capability installation;
  installation.identifier = "installation-0";
  installation.windows = {"main"};
  Scope scope{{json::Object{{"path", json::Value(game.native())}}, json::Object{{"path", json::Value(game.native() + "/**")}}},
              {}};
  for (std::string permission : {"fs:allow-exists", "fs:allow-read-dir", "fs:allow-rename"}) {
    installation.permissions.push_back({permission, scope});
  }
  ASSERT_TRUE(rules_.add_capability(installation));

  ASSERT_TRUE(run("write_text_file", {{"path", path(downloads_ / "evil.txt")}, {"contents", "planted"}}));
  const fs::path planted = game / "BepInEx/plugins/evil.txt";
  EXPECT_EQ(refusal(run("rename", {{"oldPath", path(downloads_ / "evil.txt")}, {"newPath", path(planted)}})),
            "forbidden path: " + planted.native());
  EXPECT_FALSE(fs::exists(planted));
  EXPECT_EQ(testing::read_file(downloads_ / "evil.txt"), "planted");
  EXPECT_EQ(refusal(run("rename", {{"oldPath", path(game / "BepInEx/plugins/mod.dll")},
                                   {"newPath", path(downloads_ / "mod.dll")}})),
            "forbidden path: " + (downloads_ / "mod.dll").native());

  // Inside the game folder the page still disables and enables its mods.
  fs::create_directory(game / "BepInEx/plugins/disabled");
  ASSERT_TRUE(run("rename", {{"oldPath", path(game / "BepInEx/plugins/mod.dll")},
                             {"newPath", path(game / "BepInEx/plugins/disabled/mod.dll")}}));
  EXPECT_EQ(testing::read_file(game / "BepInEx/plugins/disabled/mod.dll"), "mod");
}

// A rename asked not to replace is one rename that refuses an existing target, so an entry that
// appears after the page looked (another program's) is never overwritten.
TEST_F(FsOperationsTest, ARenameThatMustNotReplaceLeavesAnExistingTargetAlone) {
  const auto rename = [&](const fs::path& from, const fs::path& to, json::Object options = {}) {
    options.emplace("oldPath", path(from));
    options.emplace("newPath", path(to));
    return run("rename", std::move(options));
  };
  const fs::path mod = tree_.write("local/downloads/Mods/Axe.dll", "axe");
  const fs::path disabled = downloads_ / "Mods/Axe.disabled";
  const fs::path folder = tree_.make_dir("local/downloads/Mods/Pack");
  const fs::path empty = tree_.make_dir("local/downloads/Mods/_Disabled/Pack");
  const std::string exists = ": File exists (os error 17)";

  struct Case {
    const char* what;
    fs::path from, to;
  };
  tree_.write("local/downloads/Mods/Axe.disabled", "another program's");
  for (const Case& c : {Case{"a file onto a file", mod, disabled}, Case{"a folder onto an empty folder", folder, empty},
                        Case{"a file onto a folder", mod, empty}}) {
    EXPECT_EQ(refusal(rename(c.from, c.to, {{"replace", false}})),
              "Could not rename " + c.from.native() + " to " + c.to.native() + exists)
        << c.what;
  }
  EXPECT_EQ(testing::read_file(mod), "axe");
  EXPECT_EQ(testing::read_file(disabled), "another program's");
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(fs::is_empty(empty));

  // The target taken between the check and the rename.
  fs::remove(disabled);
  auto scopes = rules_.authorize("plugin:fs|rename", Caller{"main", "main", true, "app://localhost/index.html"});
  ASSERT_TRUE(scopes);
  auto checked = rules_.check_rename(*scopes, mod.native(), disabled.native());
  ASSERT_TRUE(checked) << checked.error().message;
  tree_.write("local/downloads/Mods/Axe.disabled", "slipped in");
  Status renamed = rename_entry({checked->from, mod.native()}, {checked->to, disabled.native()}, false);
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().message, "Could not rename " + mod.native() + " to " + disabled.native() + exists);
  EXPECT_EQ(testing::read_file(disabled), "slipped in");

  // A free target is taken; without the option a rename replaces, as before.
  fs::remove(disabled);
  ASSERT_TRUE(rename(mod, disabled, {{"replace", false}}));
  EXPECT_EQ(testing::read_file(disabled), "axe");
  tree_.write("local/downloads/Mods/Axe.dll", "new axe");
  ASSERT_TRUE(rename(mod, disabled));
  EXPECT_EQ(testing::read_file(disabled), "new axe");
  EXPECT_EQ(refusal(rename(disabled, mod, {{"replace", "no"}})),
            "invalid args `replace` for command `plugin:fs|rename`: invalid type: string \"no\", expected a boolean");
}

TEST_F(FsOperationsTest, FailuresCarryTheCause) {
  const fs::path missing = downloads_ / "missing.txt";
  EXPECT_EQ(run("read_text_file", {{"path", path(missing)}}).error().message,
            "Could not read " + missing.native() + ": No such file or directory (os error 2)");
  EXPECT_EQ(run("mkdir", {{"path", path(downloads_)}}).error().message,
            "Could not create the folder " + downloads_.native() + ": File exists (os error 17)");
  tree_.write("local/downloads/full/a", "a");
  EXPECT_EQ(run("remove", {{"path", path(downloads_ / "full")}}).error().message,
            "Could not remove " + (downloads_ / "full").native() + ": Directory not empty (os error 39)");
  EXPECT_EQ(run("exists", {}).error().message,
            "invalid args `path` for command `plugin:fs|exists`: command plugin:fs|exists missing required key path");

  // A FIFO in place of a file does not hold the call, to read or to write, whether or not
  // something has it open at the other end.
  const fs::path pipe = downloads_ / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  EXPECT_EQ(run("read_text_file", {{"path", path(pipe)}}).error().message,
            "Could not read " + pipe.native() + ": it is not a file.");
  EXPECT_EQ(refusal(run("write_text_file", {{"path", path(pipe)}, {"contents", "x"}})),
            "Could not write " + pipe.native() + ": it is not a file.");
  {
    UniqueFd reader(::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader);
    EXPECT_EQ(refusal(run("write_text_file", {{"path", path(pipe)}, {"contents", "x"}})),
              "Could not write " + pipe.native() + ": it is not a file.");
    char byte = 0;
    EXPECT_EQ(::read(reader.get(), &byte, 1), 0) << "nothing was written into the FIFO";
  }

  // A file with a second name, perhaps outside every scope, is not written through.
  const fs::path outside = tree_.write("outside/secret.txt", "secret");
  fs::create_hard_link(outside, downloads_ / "linked.txt");
  EXPECT_EQ(refusal(run("write_text_file", {{"path", path(downloads_ / "linked.txt")}, {"contents", "x"}})),
            "Could not write " + (downloads_ / "linked.txt").native() + ": it has more than one hard link.");
  EXPECT_EQ(testing::read_file(outside), "secret");

  // Bytes that are not UTF-8 arrive replaced; a file over the limit is refused.
  tree_.write("local/downloads/latin1.txt", "caf\xe9");
  EXPECT_EQ(run("read_text_file", {{"path", path(downloads_ / "latin1.txt")}}).value(), json::Value("caf\xef\xbf\xbd"));
  const fs::path large = downloads_ / "large.bin";
  { std::ofstream(large).put('x'); }
  fs::resize_file(large, kPageTextFileLimit + 1);
  EXPECT_EQ(run("read_text_file", {{"path", path(large)}}).error().message,
            large.native() + " exceeds the 67108864-byte limit.");
}

// Every file and folder below `root` with its bytes ("/" for a folder, "-> target" for a link).
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> entries;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    std::string& seen = entries[fs::relative(entry.path(), root).native()];
    if (entry.is_symlink()) {
      seen = "-> " + fs::read_symlink(entry.path()).native();
    } else if (entry.is_directory()) {
      seen = "/";
    } else {
      seen = testing::read_file(entry.path());
    }
  }
  return entries;
}

// A step after the check, run on paths checked before a folder on them became a link.
struct SwapCase {
  std::string name;
  std::vector<std::string> paths;  // below the downloads folder
  LastComponent last;
  Reach reach;
  std::function<Status(const std::vector<CheckedPath>&)> step;
  std::string message;  // {0} and {1}: the paths as sent
};

// The page can swap a folder for a link between the check and the step with concurrent renames;
// the step then fails on the link and leaves everything outside the scope as it was.
TEST_F(FsOperationsTest, AFolderSwappedForALinkAfterTheCheckIsNotFollowed) {
  auto ignore_value = [](auto result) -> Status {
    if (!result) return fail(result.error());
    return {};
  };
  const std::vector<SwapCase> cases = {
      {"read_text_file", {"work/notes.txt"}, LastComponent::Follow, Reach::Entry,
       [&](auto& p) { return ignore_value(read_text(p[0])); }, "Could not read {0}: Not a directory (os error 20)"},
      {"read_dir below", {"work/inner"}, LastComponent::Follow, Reach::Entry,
       [&](auto& p) { return ignore_value(list_folder(p[0])); },
       "Could not read the folder {0}: Not a directory (os error 20)"},
      {"read_dir of the swapped folder", {"work"}, LastComponent::Follow, Reach::Entry,
       [&](auto& p) { return ignore_value(list_folder(p[0])); },
       "Could not read the folder {0}: Not a directory (os error 20)"},
      {"mkdir", {"work/new"}, LastComponent::Follow, Reach::Entry, [](auto& p) { return create_folder(p[0], false); },
       "Could not create the folder {0}: Not a directory (os error 20)"},
      {"mkdir recursive", {"work/new/deeper"}, LastComponent::Follow, Reach::Entry,
       [](auto& p) { return create_folder(p[0], true); },
       "Could not create the folder {0}: Not a directory (os error 20)"},
      {"write_text_file", {"work/notes.txt"}, LastComponent::Follow, Reach::Entry,
       [](auto& p) { return write_text(p[0], "planted"); }, "Could not write {0}: Not a directory (os error 20)"},
      {"write_text_file new", {"work/planted.txt"}, LastComponent::Follow, Reach::Entry,
       [](auto& p) { return write_text(p[0], "planted"); }, "Could not write {0}: Not a directory (os error 20)"},
      {"remove", {"work/notes.txt"}, LastComponent::Keep, Reach::Entry,
       [](auto& p) { return remove_entry(p[0], false); }, "Could not remove {0}: Not a directory (os error 20)"},
      {"remove recursive", {"work/inner"}, LastComponent::Keep, Reach::Tree,
       [](auto& p) { return remove_entry(p[0], true); }, "Could not remove {0}: Not a directory (os error 20)"},
      {"rename out of it", {"work/notes.txt", "taken.txt"}, LastComponent::Keep, Reach::Tree,
       [](auto& p) { return rename_entry(p[0], p[1]); }, "Could not rename {0} to {1}: Not a directory (os error 20)"},
      {"rename into it", {"mine.txt", "work/planted.txt"}, LastComponent::Keep, Reach::Tree,
       [](auto& p) { return rename_entry(p[0], p[1]); }, "Could not rename {0} to {1}: Not a directory (os error 20)"},
  };
  const fs::path outside = tree_.path("outside");
  const auto scopes = rules_.authorize("plugin:fs|read_dir", Caller{"main", "main", true, "app://localhost/"});
  ASSERT_TRUE(scopes);
  for (const SwapCase& test : cases) {
    SCOPED_TRACE(test.name);
    fs::remove_all(downloads_);
    fs::remove_all(outside);
    for (std::string root : {"local/downloads/work", "outside"}) {
      tree_.write(root + "/notes.txt", "notes");
      tree_.write(root + "/inner/deep.txt", "deep");
    }
    tree_.write("local/downloads/mine.txt", "mine");
    const auto outside_before = snapshot(outside);

    std::vector<std::string> sent;
    std::vector<CheckedPath> checked;
    for (const std::string& relative : test.paths) sent.push_back((downloads_ / relative).native());
    for (const std::string& path : sent) {
      auto approved = rules_.check_path(*scopes, path, test.last, test.reach);
      ASSERT_TRUE(approved) << approved.error().message;
      checked.push_back({*approved, path});
    }
    fs::rename(downloads_ / "work", downloads_ / "work-aside");
    fs::create_directory_symlink(outside, downloads_ / "work");

    auto result = test.step(checked);
    EXPECT_FALSE(result);
    if (!result) {
      EXPECT_EQ(result.error().message,
                fmt::format(fmt::runtime(test.message), sent[0], sent.size() > 1 ? sent[1] : ""));
    }
    EXPECT_EQ(snapshot(outside), outside_before);
    EXPECT_TRUE(fs::exists(downloads_ / "mine.txt"));
  }

  // exists answers for what is there without following the link: nothing.
  fs::remove(downloads_ / "work");
  fs::rename(downloads_ / "work-aside", downloads_ / "work");
  const std::string sent = (downloads_ / "work/notes.txt").native();
  auto approved = rules_.check_path(*scopes, sent);
  ASSERT_TRUE(approved);
  EXPECT_EQ(entry_exists({*approved, sent}).value(), true);
  fs::rename(downloads_ / "work", downloads_ / "work-aside");
  fs::create_directory_symlink(outside, downloads_ / "work");
  EXPECT_EQ(entry_exists({*approved, sent}).value(), false);
}

// A recursive removal takes links inside the tree away as links and leaves what they point to.
TEST_F(FsOperationsTest, RecursiveRemovalRemovesLinksInsideAsLinks) {
  const fs::path outside = tree_.write("outside/inner/keep.txt", "keep").parent_path().parent_path();
  tree_.write("local/downloads/pack/a/file.txt", "a");
  fs::create_directory_symlink(outside, downloads_ / "pack/a/to-folder");
  fs::create_symlink(outside / "inner/keep.txt", downloads_ / "pack/to-file");
  fs::create_symlink(downloads_ / "missing", downloads_ / "pack/dangling");
  const auto before = snapshot(outside);

  ASSERT_EQ(run("remove", {{"path", path(downloads_ / "pack")}, {"recursive", true}}).value(), json::Value());
  EXPECT_FALSE(fs::exists(fs::symlink_status(downloads_ / "pack")));
  EXPECT_EQ(snapshot(outside), before);
}

// Tens of thousands of folders: made in memory, or making and removing them would take the most time.
struct TreesInMemory {
  testing::TempTreeInMemory in_memory;
};
class DeepFsOperationsTest : private TreesInMemory, public FsOperationsTest {};

// The page can build a tree far deeper than any walk goes with a few dozen calls (each rename hangs
// the tree built so far below a fresh long chain); it can still remove it again, whatever its depth.
TEST_F(DeepFsOperationsTest, APageBuiltTreeOfAnyDepthIsRemoved) {
  testing::DeepTreeCleanup cleanup(downloads_);
  constexpr int kChainLevels = 2'000;  // a path of about 4,000 bytes, within the system's limit
  std::string chain;
  for (int i = 0; i < kChainLevels; ++i) chain += "/d";
  ASSERT_TRUE(run("mkdir", {{"path", path(downloads_.native() + "/tree" + chain)}, {"recursive", true}}));
  for (int round = 1; round < 15; ++round) {
    ASSERT_TRUE(run("mkdir", {{"path", path(downloads_.native() + "/next" + chain)}, {"recursive", true}}));
    ASSERT_TRUE(run("rename", {{"oldPath", path(downloads_ / "tree")},
                               {"newPath", path(downloads_.native() + "/next" + chain + "/tree")}}));
    ASSERT_TRUE(run("rename", {{"oldPath", path(downloads_ / "next")}, {"newPath", path(downloads_ / "tree")}}));
  }
  // 15 chains and the names joining them: 30,014 levels.
  ASSERT_EQ(refusal(run("remove", {{"path", path(downloads_ / "tree")}, {"recursive", true}})), "succeeded: null");
  EXPECT_FALSE(fs::exists(fs::symlink_status(downloads_ / "tree")));
}

}  // namespace
}  // namespace kestrine::shell
