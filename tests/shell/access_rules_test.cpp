/*
 * Checks what a page in a window may do: which operations it may call, and which paths, renames
 * and URLs those operations may reach. The usual path has two stages: authorize takes an operation
 * and a caller and gives either a refusal or the CallScopes, which then go to check_path,
 * check_rename or check_url. The fixture lays out a real temporary folder tree, because links are
 * resolved on disk, and builds the rules over it. Tests widen those rules through add_capability
 * and allow_picked, or build a second AccessRules from an altered set, and compare refusals by
 * their exact text.
 */
#include "shell/access_rules.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fixtures/temp_tree.h"
#include "shell/scope_patterns.h"

namespace kestrine::shell {
namespace {

namespace fs = std::filesystem;
using testing::TempTree;

// A scope entry is a JSON object whose key tells what the pattern is held against: "path" here,
// "url" in the helper below. A path pattern may begin with a variable such as $APPCACHE, which
// stands for the folder passed to the AccessRules constructor.
json::Value path_entry(std::string pattern) { return json::Object{{"path", json::Value(std::move(pattern))}}; }
json::Value url_entry(std::string pattern) { return json::Object{{"url", json::Value(std::move(pattern))}}; }

// Without a scope number the grant brings no patterns of its own: the file operations then rest on
// plugin_scopes["fs"], and minimize needs none. With a number, as for the fetch, it refers to the
// entry under that key in set.scopes.
Grant main_window(std::optional<std::uint64_t> scope = std::nullopt) {
  Grant grant;
  grant.windows = {"main"};
  grant.scope_id = scope;
  return grant;
}

// The other two callers each change one side of this one. kOtherWindow shows the same page under
// another label, while kRemotePage keeps the label "main" but shows a web page, so its refusal can
// only come from the page and not from the window.
const Caller kMain{"main", "main", true, "app://localhost/index.html"};
const Caller kOtherWindow{"other", "other", true, "app://localhost/index.html"};
const Caller kRemotePage{"main", "main", false, "https://evil.test/"};

// Rules shaped like the program's: file operations held to the cache's downloads folder with the
// web view's own folder denied, and a fetch held to two URL patterns.
class AccessRulesTest : public ::testing::Test {
 protected:
  // Both variables name the same folder, so the deny entry written with $APPLOCALDATA and the
  // allow entries written with $APPCACHE meet in one tree.
  AccessRulesTest() : local_(tree_.make_dir("data/app")), rules_(rule_set(), {{"$APPCACHE", local_}, {"$APPLOCALDATA", local_}}) {
    tree_.make_dir("data/app/downloads");
    tree_.make_dir("data/app/webview");
    tree_.make_dir("games/Sons");
  }

  // Static, so the constructor can call it while the members are still being initialised, and
  // returned by value, so a test can alter its own copy without touching rules_.
  static AccessRuleSet rule_set() {
    AccessRuleSet set;
    // read_file is left out on purpose of this list: the first test relies on it being refused as
    // an operation, before any path is looked at.
    for (std::string op : {"exists", "read_dir", "read_text_file", "mkdir", "remove", "rename", "write_text_file"}) {
      set.allowed["plugin:fs|" + op] = {main_window()};
    }
    set.allowed["plugin:window|minimize"] = {main_window()};
    set.allowed["plugin:http|fetch"] = {main_window(1)};
    set.scopes[1] = Scope{{url_entry("https://api.catalog.test/*"), url_entry("https://releases.test/releases/loader/*")}, {}};
    // Two allow entries are used, one for the downloads folder itself and one for what lies below
    // it at any depth.
    set.plugin_scopes["fs"] = Scope{{path_entry("$APPCACHE/downloads"), path_entry("$APPCACHE/downloads/**")},
                                    {path_entry("$APPLOCALDATA/webview/**")}};
    return set;
  }

  // A refusal is recorded as a test failure, but the empty CallScopes returned then lets the test
  // run on instead of reading a value that is not there.
  CallScopes scopes_for(std::string_view operation, const Caller& caller = kMain) {
    auto scopes = rules_.authorize(operation, caller);
    EXPECT_TRUE(scopes) << operation;
    return scopes ? *scopes : CallScopes{};
  }

  // "ok" or the refusal's message, for one file operation on one path.
  std::string check(std::string_view operation, const fs::path& path, LastComponent last = LastComponent::Follow,
                    Reach reach = Reach::Entry) {
    // Authorizes afresh on each call, so a capability added between two checks takes effect in the
    // second. The message may come from either stage: "not allowed by ACL" means the operation was
    // refused, "forbidden path" means only the path was.
    auto scopes = rules_.authorize(operation, kMain);
    if (!scopes) return scopes.error().message;
    // The path goes in as written, with its "..", doubled slashes and links, so that resolving
    // them is left to the rules under test.
    auto checked = rules_.check_path(*scopes, path.native(), last, reach);
    return checked ? "ok" : checked.error().message;
  }

  // Stands for the grant of one game folder: six file operations, each held to the folder and its
  // contents. Writing text is not among them, which later tests depend on.
  static Capability installation_capability(std::string id, const fs::path& root) {
    Capability capability;
    capability.identifier = std::move(id);
    capability.windows = {"main"};
    Scope scope{{path_entry(glob_escape(root.native())), path_entry(glob_escape(root.native()) + "/**")}, {}};
    for (std::string permission : {"fs:allow-exists", "fs:allow-read-dir", "fs:allow-read-text-file", "fs:allow-mkdir",
                                   "fs:allow-remove", "fs:allow-rename"}) {
      capability.permissions.push_back({permission, scope});
    }
    return capability;
  }

  // The refusal repeats the path as it was asked for, not the place it resolves to, so tests pass
  // the same spelling here as to check.
  static std::string forbidden(const fs::path& path) { return "forbidden path: " + path.native(); }

  // The declaration order matters: tree_ must exist before local_ is made inside it, and local_
  // before rules_ is built from it. Destruction runs the other way, so the tree outlives the
  // rules.
  TempTree tree_;
  fs::path local_;
  AccessRules rules_;
};

TEST_F(AccessRulesTest, OperationsOutsideTheRulesAreRefusedWithTheExactText) {
  // An operation with no entry in set.allowed gets the same wording as a known one called from the
  // wrong window or page, so the text does not reveal which condition failed.
  EXPECT_EQ(rules_.authorize("plugin:fs|read_file", kMain).error().message,
            "Command plugin:fs|read_file not allowed by ACL");
  EXPECT_EQ(rules_.authorize("plugin:window|set_size", kMain).error().message,
            "Command plugin:window|set_size not allowed by ACL");
  // Granted operations, but not to this window or this page.
  EXPECT_EQ(rules_.authorize("plugin:window|minimize", kOtherWindow).error().message,
            "Command plugin:window|minimize not allowed by ACL");
  EXPECT_EQ(rules_.authorize("plugin:window|minimize", kRemotePage).error().message,
            "Command plugin:window|minimize not allowed by ACL");
  // The counterpart to the two refusals above: the same operation passes for kMain, so it was the
  // caller that made the difference.
  EXPECT_TRUE(rules_.authorize("plugin:window|minimize", kMain));
}

TEST_F(AccessRulesTest, PathsAgainstTheCompiledFileRules) {
  const fs::path downloads = local_ / "downloads";
  // Paths are judged after their dot segments are worked out: "/./x//y" comes to downloads/x/y and
  // is allowed, "/../secret.txt" lands beside downloads and is refused. "-other/x" shares the
  // leading characters but is a different folder, so matching must respect whole components.
  // Relative and empty paths are refused outright. A file such as loader.zip need not exist to be
  // judged.
  const std::pair<std::string, bool> cases[] = {
      {downloads.native(), true},
      {(downloads / "loader.zip").native(), true},
      {(downloads / "deep/er/file.txt").native(), true},
      {downloads.native() + "/./x//y", true},
      {downloads.native() + "/../secret.txt", false},
      {downloads.native() + "/../../../../../etc/passwd", false},
      {downloads.native() + "-other/x", false},
      {(local_ / "webview").native(), false},
      {(local_ / "webview/localstorage/x").native(), false},
      {local_.native(), false},
      {"relative/downloads/x", false},
      {"", false},
  };
  for (const auto& [path, allowed] : cases) {
    EXPECT_EQ(check("plugin:fs|read_text_file", path), allowed ? "ok" : "forbidden path: " + path) << path;
  }
}

TEST_F(AccessRulesTest, LinksAreResolvedBeforeMatching) {
  const fs::path downloads = local_ / "downloads";
  tree_.write("outside/secret.txt", "s");
  fs::create_directory_symlink(tree_.path("outside"), downloads / "escape");
  EXPECT_EQ(check("plugin:fs|read_text_file", downloads / "escape/secret.txt"),
            forbidden(downloads / "escape/secret.txt"));
  // new.txt does not exist yet, so the link in its parent has to be resolved for a file still to
  // be created; otherwise a write would land outside downloads.
  EXPECT_EQ(check("plugin:fs|write_text_file", downloads / "escape/new.txt"), forbidden(downloads / "escape/new.txt"));
  // Removing or renaming acts on the link itself, which lies inside the scope.
  EXPECT_EQ(check("plugin:fs|remove", downloads / "escape", LastComponent::Keep), "ok");
  // The same path as above with the last component followed: it now stands for the outside folder,
  // and the answer flips from "ok" to a refusal.
  EXPECT_EQ(check("plugin:fs|remove", downloads / "escape", LastComponent::Follow), forbidden(downloads / "escape"));

  // A link into the denied folder is refused by its real location too.
  fs::create_directory_symlink(local_ / "webview", downloads / "view");
  EXPECT_EQ(check("plugin:fs|read_dir", downloads / "view"), forbidden(downloads / "view"));

  // The scope's own folders reached through a link: a linked data folder still works.
  fs::create_directory_symlink(tree_.path("data"), tree_.path("linked-data"));
  // Here the variables hold the spelling through the link. A request is allowed both through
  // linked-data and through the real data folder, since both end at the same downloads folder, and
  // the web view's folder stays refused through the link as well.
  AccessRules linked(rule_set(), {{"$APPCACHE", tree_.path("linked-data/app")},
                                  {"$APPLOCALDATA", tree_.path("linked-data/app")}});
  auto scopes = linked.authorize("plugin:fs|read_text_file", kMain);
  ASSERT_TRUE(scopes);
  EXPECT_TRUE(linked.check_path(*scopes, tree_.path("linked-data/app/downloads/a.zip").native()));
  EXPECT_TRUE(linked.check_path(*scopes, (downloads / "a.zip").native()));
  EXPECT_FALSE(linked.check_path(*scopes, tree_.path("linked-data/app/webview/x").native()));
}

TEST_F(AccessRulesTest, ACapabilityAddedAtRunTimeWidensTheRulesForWindowMainOnly) {
  const fs::path root = tree_.path("games/Sons");
  tree_.write("games/Sons/Mods/a.json", "{}");
  // Taken before the grant, to show that the "ok" results below come from the capability and not
  // from the compiled rules.
  EXPECT_EQ(check("plugin:fs|read_text_file", root / "Mods/a.json"), forbidden(root / "Mods/a.json"));

  ASSERT_TRUE(rules_.add_capability(installation_capability("installation-0", root)));
  for (std::string op : {"exists", "read_dir", "read_text_file", "mkdir"}) {
    // Nothing is carried out, so asking for mkdir on an existing file is fine here: only the
    // verdict of the rules is tested.
    EXPECT_EQ(check("plugin:fs|" + op, root / "Mods/a.json"), "ok") << op;
    EXPECT_EQ(check("plugin:fs|" + op, root), "ok") << op;
  }
  EXPECT_EQ(check("plugin:fs|rename", root / "Mods/a.json", LastComponent::Keep), "ok");
  // Writing text is not part of the grant, and neighbours of the root stay closed.
  EXPECT_EQ(check("plugin:fs|write_text_file", root / "Mods/a.json"), forbidden(root / "Mods/a.json"));
  EXPECT_EQ(check("plugin:fs|read_text_file", root.native() + "/../Other/x"), forbidden(root.native() + "/../Other/x"));
  // The compiled rules still hold.
  EXPECT_EQ(check("plugin:fs|read_text_file", local_ / "downloads/a"), "ok");

  // Another window gets nothing from it.
  EXPECT_EQ(rules_.authorize("plugin:fs|read_dir", kOtherWindow).error().message,
            "Command plugin:fs|read_dir not allowed by ACL");
}

TEST_F(AccessRulesTest, GrantedRootsWithWildcardCharactersMatchLiterally) {
  // Read as a pattern, "[old]" would match one of the letters o, l or d and "*" any further
  // characters. "Sons o" and "Sons dX" would then both match, so these two neighbours show whether
  // the name was escaped.
  const fs::path root = tree_.make_dir("games/Sons [old]*");
  tree_.make_dir("games/Sons o");
  tree_.make_dir("games/Sons dX");
  ASSERT_TRUE(rules_.add_capability(installation_capability("installation-0", root)));
  EXPECT_EQ(check("plugin:fs|read_dir", root), "ok");
  EXPECT_EQ(check("plugin:fs|read_dir", root / "Mods"), "ok");
  EXPECT_EQ(check("plugin:fs|read_dir", tree_.path("games/Sons o")), forbidden(tree_.path("games/Sons o")));
  EXPECT_EQ(check("plugin:fs|read_dir", tree_.path("games/Sons dX/x")), forbidden(tree_.path("games/Sons dX/x")));
}

TEST_F(AccessRulesTest, DenyWinsOverEveryAllow) {
  // A capability over the whole application folder cannot reach the web view's folder.
  ASSERT_TRUE(rules_.add_capability(installation_capability("everything", local_)));
  EXPECT_EQ(check("plugin:fs|read_dir", local_), "ok");
  EXPECT_EQ(check("plugin:fs|read_dir", local_ / "webview"), forbidden(local_ / "webview"));
  EXPECT_EQ(check("plugin:fs|read_dir", local_ / "webview/../webview/x"), forbidden(local_ / "webview/../webview/x"));
  // A link into the denied folder from a folder the capability allows is refused by where it
  // leads, though its own path matches no deny entry.
  fs::create_directory_symlink(local_ / "webview", local_ / "downloads/view");
  tree_.write("data/app/webview/localstorage/x", "page storage");
  EXPECT_EQ(check("plugin:fs|read_text_file", local_ / "downloads/view/localstorage/x"),
            forbidden(local_ / "downloads/view/localstorage/x"));
  EXPECT_EQ(check("plugin:fs|read_dir", local_ / "downloads/view"), forbidden(local_ / "downloads/view"));
  // Removing or moving a folder above it would take the denied folder along.
  EXPECT_EQ(check("plugin:fs|remove", local_, LastComponent::Keep, Reach::Tree), forbidden(local_));
  // By now downloads holds the link "view" into the denied folder, but the folder itself does not
  // lie below downloads, so removing the whole tree is still allowed.
  EXPECT_EQ(check("plugin:fs|remove", local_ / "downloads", LastComponent::Keep, Reach::Tree), "ok");

  // A denied operation is refused whatever grants it.
  Capability deny;
  deny.identifier = "no-exists";
  deny.windows = {"main"};
  // A deny permission takes the operation away as a whole, so its scope stays empty.
  deny.permissions = {{"fs:deny-exists", {}}};
  ASSERT_TRUE(rules_.add_capability(deny));
  // Both the compiled rules and the "everything" capability grant exists, and the single deny
  // outweighs them. The next line shows that read_dir, granted by the same two, is untouched.
  EXPECT_EQ(rules_.authorize("plugin:fs|exists", kMain).error().message, "Command plugin:fs|exists not allowed by ACL");
  EXPECT_TRUE(rules_.authorize("plugin:fs|read_dir", kMain));
}

TEST_F(AccessRulesTest, CapabilitiesThatCannotBeResolvedAddNothing) {
  const fs::path root = tree_.path("games/Sons");
  ASSERT_TRUE(rules_.add_capability(installation_capability("installation-0", root)));
  // The second capability asks for a wider folder under a known identifier. It must be refused and
  // not replace the first, or a repeated identifier could widen a grant.
  EXPECT_EQ(rules_.add_capability(installation_capability("installation-0", tree_.path("games"))).error().message,
            "The capability installation-0 was added before.");

  Capability unknown = installation_capability("installation-1", tree_.path("games"));
  // Added after six valid permissions, so an implementation that merged them one by one would
  // already have opened the games folder by the time it met this one.
  unknown.permissions.push_back({"fs:allow-read-file", {}});
  EXPECT_EQ(rules_.add_capability(unknown).error().message, "Permission fs:allow-read-file not found");
  // All or nothing: the valid permissions of the refused capability were not merged.
  EXPECT_EQ(check("plugin:fs|read_dir", tree_.path("games/x")), forbidden(tree_.path("games/x")));

  // A capability without windows, or below without an identifier, is refused as an error instead
  // of being accepted with no effect.
  Capability windowless = installation_capability("installation-2", tree_.path("games"));
  windowless.windows.clear();
  EXPECT_FALSE(rules_.add_capability(windowless));
  EXPECT_FALSE(rules_.add_capability(installation_capability("", tree_.path("games"))));
}

TEST_F(AccessRulesTest, PickedPathsAreReachableForTheRestOfTheProcess) {
  const fs::path named = tree_.path("documents/plan.json");
  const fs::path folder = tree_.make_dir("packs");
  const fs::path tree = tree_.make_dir("library");
  EXPECT_EQ(check("plugin:fs|write_text_file", named), forbidden(named));

  // The three kinds differ in depth: File opens exactly that path, Folder its direct entries
  // (packs/pack.json but not packs/sub/pack.json), and FolderRecursive whatever lies below at any
  // depth.
  rules_.allow_picked(named, AccessRules::Pick::File);
  rules_.allow_picked(folder, AccessRules::Pick::Folder);
  rules_.allow_picked(tree, AccessRules::Pick::FolderRecursive);
  EXPECT_EQ(check("plugin:fs|write_text_file", named), "ok");
  EXPECT_EQ(check("plugin:fs|write_text_file", tree_.path("documents/other.json")),
            forbidden(tree_.path("documents/other.json")));
  EXPECT_EQ(check("plugin:fs|read_text_file", folder / "pack.json"), "ok");
  EXPECT_EQ(check("plugin:fs|read_text_file", folder / "sub/pack.json"), forbidden(folder / "sub/pack.json"));
  EXPECT_EQ(check("plugin:fs|read_text_file", tree / "sub/deeper/pack.json"), "ok");
  // The deny list still wins over a pick.
  rules_.allow_picked(local_, AccessRules::Pick::FolderRecursive);
  // The pick covers the whole application folder, including webview, and the operation is granted,
  // so only the deny entry can cause this refusal.
  EXPECT_EQ(check("plugin:fs|remove", local_ / "webview", LastComponent::Keep), forbidden(local_ / "webview"));
}

// A rename stays under one granted root: the page's own renames (enabling and disabling mods)
// move files inside one folder, and a move between roots would carry bytes the page wrote into a
// folder where it may not write.
TEST_F(AccessRulesTest, ARenameStaysUnderOneGrantedRoot) {
  const fs::path game = tree_.path("games/Sons");
  const fs::path other_game = tree_.make_dir("games/Other");
  const fs::path downloads = local_ / "downloads";
  const fs::path picked = tree_.make_dir("packs");
  const fs::path picked_other = tree_.make_dir("library");
  ASSERT_TRUE(rules_.add_capability(installation_capability("installation-0", game)));
  ASSERT_TRUE(rules_.add_capability(installation_capability("installation-1", other_game)));
  rules_.allow_picked(picked, AccessRules::Pick::FolderRecursive);
  rules_.allow_picked(picked_other, AccessRules::Pick::FolderRecursive);
  // Authorized once, after both capabilities and both picks are in place, so the cases below are
  // judged against the full set of roots.
  const CallScopes scopes = scopes_for("plugin:fs|rename");

  struct Case {
    fs::path from;
    fs::path to;
    std::string refused;  // the path the refusal names; empty when the rename is allowed
  };
  // The first three cases stay inside one root, one each for the compiled rules, a capability and
  // a pick. In the next six both ends lie in granted roots, but in different ones: downloads/a.zip
  // and packs/a.zip are each reachable, yet the move is refused and the destination is named.
  const Case cases[] = {
      {downloads / "a.zip", downloads / "b/a.zip", ""},
      {game / "BepInEx/plugins/a.dll", game / "BepInEx/plugins/disabled/a.dll", ""},
      {picked / "a.json", picked / "sub/a.json", ""},
      {downloads / "evil.txt", game / "BepInEx/plugins/evil.txt", (game / "BepInEx/plugins/evil.txt").native()},
      {downloads / "download-1.tmp", game / "BepInEx/core/x.dll", (game / "BepInEx/core/x.dll").native()},
      {game / "BepInEx/plugins/a.dll", downloads / "a.dll", (downloads / "a.dll").native()},
      {game / "Mods/a.json", other_game / "Mods/a.json", (other_game / "Mods/a.json").native()},
      {picked / "a.json", picked_other / "a.json", (picked_other / "a.json").native()},
      {downloads / "a.zip", picked / "a.zip", (picked / "a.zip").native()},
      // Outside every root, the path named is the one outside.
      {tree_.path("elsewhere/x"), downloads / "x", tree_.path("elsewhere/x").native()},
      {downloads / "x", tree_.path("elsewhere/x"), tree_.path("elsewhere/x").native()},
  };
  for (const Case& test : cases) {
    auto checked = rules_.check_rename(scopes, test.from.native(), test.to.native());
    if (test.refused.empty()) {
      ASSERT_TRUE(checked) << test.from << " -> " << test.to << ": " << checked.error().message;
      // A successful check hands back both paths. These cases contain no links or dot segments, so
      // they come back as they went in.
      EXPECT_EQ(checked->from, test.from);
      EXPECT_EQ(checked->to, test.to);
    } else {
      ASSERT_FALSE(checked) << test.from << " -> " << test.to;
      EXPECT_EQ(checked.error().message, "forbidden path: " + test.refused);
    }
  }

  // A root reached through a link inside another root is still the other root.
  fs::create_directory_symlink(game, downloads / "game-link");
  // Created only after the table has run. As written, both ends lie under downloads, but the
  // destination resolves to the game folder, so the rename crosses roots. The refusal still names
  // the path through the link.
  EXPECT_EQ(rules_.check_rename(scopes, (downloads / "evil.txt").native(), (downloads / "game-link/evil.txt").native())
                .error()
                .message,
            "forbidden path: " + (downloads / "game-link/evil.txt").native());
}

TEST_F(AccessRulesTest, UrlsAgainstTheFetchScope) {
  CallScopes scopes = scopes_for("plugin:http|fetch");
  EXPECT_TRUE(rules_.check_url(scopes, "https://api.catalog.test/api/mods"));
  EXPECT_TRUE(rules_.check_url(scopes, "https://releases.test/releases/loader/manifest.json"));
  // Each address misses for one reason: a path outside loader, http in place of https, an unlisted
  // host, and a ".." that leads from releases/loader/ back to releases/x although the text begins
  // like the allowed pattern.
  for (std::string url : {"https://releases.test/releases/other.json", "http://releases.test/releases/loader/m.json",
                          "https://third.test/", "https://releases.test/releases/loader/../x"}) {
    EXPECT_EQ(rules_.check_url(scopes, url).error().message, "url not allowed on the configured scope: " + url);
  }
  // A file operation brings no URL scope.
  EXPECT_FALSE(rules_.check_url(scopes_for("plugin:fs|exists"), "https://api.catalog.test/api/mods"));

  // A deny entry wins inside the very scope whose allow entry matches the address.
  AccessRuleSet set = rule_set();
  // Changes only this local copy of the set; the allow entries of scope 1 stay as they were.
  set.scopes[1].deny = {url_entry("https://api.catalog.test/private/*")};
  // No folders are given for the path variables, since only the fetch is tried on these rules.
  AccessRules denying(set, {});
  auto fetch = denying.authorize("plugin:http|fetch", kMain);
  ASSERT_TRUE(fetch);
  EXPECT_TRUE(denying.check_url(*fetch, "https://api.catalog.test/api/mods"));
  EXPECT_EQ(denying.check_url(*fetch, "https://api.catalog.test/private/keys").error().message,
            "url not allowed on the configured scope: https://api.catalog.test/private/keys");
}

}  // namespace
}  // namespace kestrine::shell
