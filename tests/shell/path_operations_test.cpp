/*
 * Each check names an operation, gives its arguments as JSON text and compares either the JSON
 * value answered or the message of the error. The run helper carries both into run_path_operation
 * with one fixed identifier, which becomes the last part of the application's own folders. The
 * folder cases need a TempTree alive around them, because the answers follow HOME and the XDG
 * variables; the lexical cases need no tree.
 */
#include "shell/path_operations.h"

#include <gtest/gtest.h>

#include <string>

#include "fixtures/temp_tree.h"

namespace kestrine::shell {
namespace {

constexpr std::string_view kIdentifier = "com.tolvern.corvane.modmanager";

// The operation goes in twice: bare to choose what runs, and inside the full command name, which
// argument errors quote, as in `plugin:path|join`.
Result<json::Value> run(std::string operation, std::string args_json) {
  return run_path_operation(operation, PluginArgs("plugin:path|" + operation, args_json), kIdentifier);
}

TEST(PathOperations, KnownFoldersFollowTheUserFolders) {
  testing::TempTree tree;  // points HOME and the XDG folders into the tree
  // AppCache and AppLocalData share this folder, while AppData lies under .config.
  const std::string local = (tree.path("home/.local/share") / kIdentifier).native();
  EXPECT_EQ(run("resolve_directory", R"({"directory":"AppCache"})").value(), json::Value(local));
  EXPECT_EQ(run("resolve_directory", R"({"directory":"AppLocalData"})").value(), json::Value(local));
  EXPECT_EQ(run("resolve_directory", R"({"directory":"AppData"})").value(),
            json::Value((tree.path("home/.config") / kIdentifier).native()));
  EXPECT_EQ(run("resolve", R"({"directory":"AppCache","path":"downloads/../downloads/a.zip"})").value(),
            json::Value(local + "/downloads/a.zip"));
  EXPECT_EQ(run("resolve_directory", R"({"directory":"Desktop"})").error().message, "Unknown folder Desktop");
}

TEST(PathOperations, LexicalHelpers) {
  struct Case {
    std::string operation;
    std::string args;
    json::Value answer;
  };
  // In the first join, ".." cancels "Mods" and the trailing slash goes. In the second, an absolute
  // later part replaces what came before it.
  const Case cases[] = {
      {"join", R"({"paths":["/games/Sons","Mods","../BepInEx/plugins/"]})", json::Value("/games/Sons/BepInEx/plugins")},
      {"join", R"({"paths":["/a","/b"]})", json::Value("/b")},
      {"normalize", R"({"path":"/a/./b//c/../"})", json::Value("/a/b")},
      {"dirname", R"({"path":"/games/Sons/SonsOfTheForest.exe"})", json::Value("/games/Sons")},
      {"dirname", R"({"path":"/games/Sons/"})", json::Value("/games")},
      {"basename", R"({"path":"/games/Sons/SonsOfTheForest.exe"})", json::Value("SonsOfTheForest.exe")},
      {"basename", R"({"path":"/cache/pack.zip","ext":".zip"})", json::Value("pack")},
      {"extname", R"({"path":"/cache/pack.tar.gz"})", json::Value("gz")},
      {"is_absolute", R"({"path":"/a"})", json::Value(true)},
      {"is_absolute", R"({"path":"a/b"})", json::Value(false)},
  };
  for (const Case& c : cases) {
    auto answer = run(c.operation, c.args);
    // Stops before the dereference below, which needs a value.
    ASSERT_TRUE(answer) << c.operation << " " << c.args << ": " << answer.error().message;
    EXPECT_EQ(*answer, c.answer) << c.operation << " " << c.args;
  }
  EXPECT_EQ(run("dirname", R"({"path":"/"})").error().message, "The path / has no parent folder.");
  EXPECT_EQ(run("extname", R"({"path":"/cache/README"})").error().message, "The path /cache/README has no extension.");
  EXPECT_EQ(run("join", R"({"paths":"x"})").error().message,
            "invalid args `paths` for command `plugin:path|join`: invalid type: string \"x\", expected a sequence");
}

}  // namespace
}  // namespace kestrine::shell
