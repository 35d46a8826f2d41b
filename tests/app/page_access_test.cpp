/*
 * Checks what the page may do under the compiled-in access rules: which operations a caller is
 * granted, which paths the file operations reach and which URLs can be fetched. A request passes
 * two stages, first authorize, which returns the scopes of an operation for a caller, then a path,
 * rename or URL check against those scopes. The fixture resolves the rules' folder variables
 * inside a temporary tree. One test also adds a capability at run time and repeats a check that
 * had failed before it.
 */
#include "app/page_access.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/outside_hosts.h"
#include "fixtures/temp_tree.h"
#include "shell/scope_patterns.h"

namespace kestrine::app {
namespace {

namespace fs = std::filesystem;
using shell::AccessRules;
using shell::Caller;

// The tests change one side of this caller at a time: another name with the flag still true, or
// the same names with the flag false and an outside address. Both must be refused, so the name
// main is not enough by itself.
const Caller kMain{"main", "main", true, "app://localhost/index.html"};

// The compiled-in rules over a temporary user tree, folders resolved as the shell resolves them.
class PageAccessTest : public ::testing::Test {
 protected:
  // Each member is built from the one declared before it: the tree, then the folder in it, then
  // the rules that refer to the folder. Reordering the declarations would use a member before it
  // exists. Two of the variables resolve to the same folder, so rules written with either apply to
  // it together.
  PageAccessTest()
      : local_(tree_.make_dir("home/.local/share/com.tolvern.corvane.modmanager")),
        rules_(page_access_rules(), {{"$APPCACHE", local_}, {"$APPLOCALDATA", local_}, {"$APPDATA", tree_.path("cfg")}}) {}

  // Returns the first refusal's message, so a test can tell the stages apart: "Command ... not
  // allowed by ACL" means the operation is not granted, "forbidden path" means it is granted but
  // not for this path.
  std::string file_call(std::string_view operation, const fs::path& path) {
    auto scopes = rules_.authorize(operation, kMain);
    if (!scopes) return scopes.error().message;
    auto checked = rules_.check_path(*scopes, path.native());
    return checked ? "ok" : checked.error().message;
  }

  testing::TempTree tree_;
  fs::path local_;
  AccessRules rules_;
};

TEST_F(PageAccessTest, OperationsTheTitleBarAndPagesUseAreGrantedToWindowMainOnly) {
  for (std::string op : {"plugin:window|minimize", "plugin:window|toggle_maximize", "plugin:window|close",
                         "plugin:window|start_dragging", "plugin:window|is_maximized", "plugin:event|listen",
                         "plugin:path|join", "plugin:dialog|save", "plugin:fs|write_text_file", "plugin:shell|open",
                         "plugin:http|fetch"}) {
    EXPECT_TRUE(rules_.authorize(op, kMain)) << op;
    EXPECT_EQ(rules_.authorize(op, Caller{"other", "other", true, ""}).error().message,
              fmt::format("Command {} not allowed by ACL", op));
    EXPECT_FALSE(rules_.authorize(op, Caller{"main", "main", false, "https://evil.test/"})) << op;
  }
  // These are refused even to the main window, so a page that needs one of them requires a change
  // to the rules and to this list.
  for (std::string op : {"plugin:fs|read_file", "plugin:fs|write_file", "plugin:fs|copy_file", "plugin:fs|stat",
                         "plugin:fs|watch", "plugin:window|show", "plugin:window|set_size",
                         "plugin:window|set_decorations", "plugin:deep-link|get_current"}) {
    EXPECT_EQ(rules_.authorize(op, kMain).error().message, fmt::format("Command {} not allowed by ACL", op));
  }
}

TEST_F(PageAccessTest, FileRulesReachTheDownloadsFolderButNeverTheWebViewsOwn) {
  EXPECT_EQ(file_call("plugin:fs|write_text_file", local_ / "downloads/loader-manifest.json"), "ok");
  EXPECT_EQ(file_call("plugin:fs|mkdir", local_ / "downloads"), "ok");
  // This file lies under the same application folder as downloads, so a rule that opened the whole
  // folder would expose the web view's storage.
  const fs::path view = local_ / "webview/localstorage/app.db";
  EXPECT_EQ(file_call("plugin:fs|read_text_file", view), "forbidden path: " + view.native());
  const fs::path game = tree_.make_dir("games/Sons Of The Forest");
  EXPECT_EQ(file_call("plugin:fs|read_dir", game), "forbidden path: " + game.native());

  // The grant a selected installation brings, with the permission names it is made of.
  shell::Capability grant;
  grant.identifier = "installation-0";
  grant.windows = {"main"};
  const std::string root = shell::glob_escape(game.native());
  shell::Scope scope{{json::Object{{"path", json::Value(root)}}, json::Object{{"path", json::Value(root + "/**")}}}, {}};
  for (std::string permission : {"fs:allow-exists", "fs:allow-read-dir", "fs:allow-read-text-file", "fs:allow-mkdir",
                                 "fs:allow-remove", "fs:allow-rename"}) {
    grant.permissions.push_back({permission, scope});
  }
  // The capability is added to the live rules, so the read_dir call refused above now succeeds on
  // the same path.
  ASSERT_TRUE(rules_.add_capability(grant));
  EXPECT_EQ(file_call("plugin:fs|read_dir", game), "ok");
  EXPECT_EQ(file_call("plugin:fs|read_text_file", game / "BepInEx/config/x.cfg"), "ok");
  // The path is inside the granted scope, but the grant does not list text writing. A scope counts
  // for the permissions it is attached to and does not spread to others.
  EXPECT_EQ(file_call("plugin:fs|write_text_file", game / "x.cfg"), "forbidden path: " + (game / "x.cfg").native());
}

// Installing from the cache takes only what a download recorded; still, nothing the page writes
// into the downloads folder may look like one of its files: it writes its own cache files there
// and nothing else, renames nothing there, and makes no folder below it.
TEST_F(PageAccessTest, InTheDownloadsFolderThePageWritesOnlyItsOwnCacheFiles) {
  const fs::path downloads = local_ / "downloads";
  struct Case {
    const char* operation;
    fs::path path;
    bool allowed;
  };
  // The write rule goes by file name and depth: loader-manifest.json passes directly in downloads
  // but not in sub. Looking up, listing and removing are wider, so the page can remove a .tmp file
  // that it could not have written.
  const Case cases[] = {
      {"plugin:fs|write_text_file", downloads / "loader-manifest.json", true},
      {"plugin:fs|write_text_file", downloads / "payload.zip", false},
      {"plugin:fs|write_text_file", downloads / "download-Ab12Cd.tmp", false},
      {"plugin:fs|write_text_file", downloads / "sub/loader-manifest.json", false},
      {"plugin:fs|mkdir", downloads, true},
      {"plugin:fs|mkdir", downloads / "sub", false},
      {"plugin:fs|read_text_file", downloads / "loader-manifest.json", true},
      {"plugin:fs|exists", downloads / "download-Ab12Cd.tmp", true},
      {"plugin:fs|read_dir", downloads, true},
      {"plugin:fs|remove", downloads / "download-Ab12Cd.tmp", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.operation) + " " + c.path.native());
    EXPECT_EQ(file_call(c.operation, c.path), c.allowed ? "ok" : "forbidden path: " + c.path.native());
  }
  // The operation is granted in general, so the refusal has to come from the path check. It names
  // the source, a file the page may write, which shows that renaming does not follow from the
  // right to write.
  auto scopes = rules_.authorize("plugin:fs|rename", kMain);
  ASSERT_TRUE(scopes);
  const fs::path from = downloads / "loader-manifest.json";
  const fs::path to = downloads / "payload.zip";
  auto renamed = rules_.check_rename(*scopes, from.native(), to.native());
  EXPECT_EQ(renamed ? std::string("ok") : renamed.error().message, "forbidden path: " + from.native());
}

TEST_F(PageAccessTest, FetchesReachTheCatalogApiAndTheLoaderReleasesOnly) {
  for (std::string op : {"plugin:http|fetch", "plugin:http|fetch_send", "plugin:http|fetch_read_body",
                         "plugin:http|fetch_cancel", "plugin:http|fetch_cancel_body"}) {
    auto scopes = rules_.authorize(op, kMain);
    ASSERT_TRUE(scopes) << op;
    // The same outside catalog whose downloads the native allow-list admits.
    EXPECT_TRUE(rules_.check_url(*scopes, "https://api.sotf-mods.com/api/mods?page=1"));
    EXPECT_TRUE(rules_.check_url(*scopes, fmt::format("https://{}/releases/loader/manifest.json", outside_hosts::maker_web)));
    // Each refused address differs from the allowed manifest in one respect: the path, the scheme
    // or the host. A rule that ignored any of the three would let one of them through.
    for (std::string url : {fmt::format("https://{}/releases/other.json", outside_hosts::maker_web),
                            fmt::format("http://{}/releases/loader/manifest.json", outside_hosts::maker_web),
                            std::string("https://example.org/releases/loader/manifest.json")}) {
      EXPECT_EQ(rules_.check_url(*scopes, url).error().message, "url not allowed on the configured scope: " + url);
    }
  }
}

}  // namespace
}  // namespace kestrine::app
