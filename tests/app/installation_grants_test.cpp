// The selected installation's folder reaches the page's file plug-in once the list is read or
// written: checked on real folders, through the page's compiled-in rules and the plug-in's own
// operations.
#include "app/installation_grants.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/page_access.h"
#include "fixtures/temp_tree.h"
#include "installations/installation_profiles.h"
#include "shell/fs_operations.h"

namespace kestrine::app {
namespace {

namespace fs = std::filesystem;
using installations::Registry;
using installations::TargetInspection;

// Checks the link between the saved installation list and the page's file rights. Loading or
// writing the list runs a grant callback, which can turn the selected folder into a capability and
// add it to the access rules. File operations are then authorized and run against those same
// rules. The rules, the granted roots and the recorded identifiers belong to the fixture, so a
// grant made in one step of a test still holds in the next.
class InstallationGrantsTest : public ::testing::Test {
 protected:
  InstallationGrantsTest() : rules_(page_access_rules(), {{"$APPCACHE", tree_.path("cache")}}) {}

  // The grant as the list commands make it, over these rules; the identifiers added are recorded.
  installations::GrantInstallationScope grant() {
    // The callback captures the fixture and reads its state when it runs, so it must not outlive
    // the test.
    return [this](const std::optional<TargetInspection>& selected) {
      grant_installation_fs_scope(roots_, add_, selected);
    };
  }

  // A player installation on disk, inspected as the page adds it.
  TargetInspection game(const std::string& folder) {
    tree_.write("games/" + folder + "/SonsOfTheForest.exe", "MZ");
    tree_.write("games/" + folder + "/BepInEx/config/loader.cfg", "cfg");
    return installations::inspect_installation((tree_.path("games") / folder / "SonsOfTheForest.exe").native())
        .value();
  }

  // Saves the list with `selected` added and selected, as the page's picker does.
  void select(const TargetInspection& selected) {
    // The null callback means loading grants nothing here, so a new right can only come from the
    // write below.
    auto current = installations::load_installation_profiles(nullptr).value();
    Registry registry = current.registry;
    // Appends without looking for the target first, so selecting the same folder twice in a test
    // would list it twice.
    registry.targets.push_back(selected.target);
    registry.selected_id = selected.target.id;
    // The write passes the revision just loaded. A failed assertion leaves only this helper, and
    // the calling test goes on.
    ASSERT_TRUE(installations::write_installation_profiles(current.revision, registry, grant()));
  }

  // "ok" or the message a page's call gets.
  std::string fs_call(const std::string& operation, const fs::path& path) {
    const std::string name = "plugin:fs|" + operation;
    // A call can be refused at two stages: here, when the rules do not permit the operation at
    // all, or below, when the path falls outside the scopes. Scopes are fetched anew on each call,
    // so a grant made since the last one counts.
    auto scopes = rules_.authorize(name, shell::Caller{"main", "main", true, "app://localhost/index.html"});
    if (!scopes) return scopes.error().message;
    json::Object args{{"path", json::Value(path.native())}};
    if (operation == "write_text_file") args.emplace("contents", json::Value("x"));
    auto result = shell::run_fs_operation(operation, shell::PluginArgs(name, json::write(json::Value(args))), rules_,
                                          *scopes);
    return result ? "ok" : result.error().message;
  }

  static std::string forbidden(const fs::path& path) { return "forbidden path: " + path.native(); }

  // Must stay ahead of rules_, whose initializer asks it for the cache path; members are built in
  // declaration order.
  testing::TempTree tree_;
  shell::AccessRules rules_;
  GrantedInstallationRoots roots_;
  std::vector<std::string> added_;
  AddCapability add_ = [this](const shell::Capability& capability) -> Status {
    KS_TRY(rules_.add_capability(capability));
    // Recorded after the rules have taken the capability, so the list shows grants in force rather
    // than attempts.
    added_.push_back(capability.identifier);
    return {};
  };
};

TEST_F(InstallationGrantsTest, EachSelectedFolderIsGrantedOnceInOrder) {
  const TargetInspection a = game("A");
  const TargetInspection b = game("B");
  const fs::path a_config = tree_.path("games/A/BepInEx/config/loader.cfg");
  const fs::path b_config = tree_.path("games/B/BepInEx/config/loader.cfg");
  // Refused before any selection, which shows that the later "ok" comes from the grant.
  EXPECT_EQ(fs_call("read_text_file", a_config), forbidden(a_config));

  select(a);
  EXPECT_EQ(added_, std::vector<std::string>{"installation-0"});
  EXPECT_EQ(fs_call("read_text_file", a_config), "ok");
  EXPECT_EQ(fs_call("read_dir", tree_.path("games/A")), "ok");
  // The folder does not exist yet. "ok" means the call was allowed and ran, not that it answered
  // true.
  EXPECT_EQ(fs_call("exists", tree_.path("games/A/BepInEx/plugins")), "ok");
  EXPECT_EQ(fs_call("mkdir", tree_.path("games/A/BepInEx/plugins")), "ok");
  EXPECT_EQ(fs_call("read_text_file", b_config), forbidden(b_config));
  // Text files are never written inside an installation.
  EXPECT_EQ(fs_call("write_text_file", tree_.path("games/A/new.cfg")), forbidden(tree_.path("games/A/new.cfg")));

  // Reading the list again, or saving it with A still selected, grants nothing new.
  ASSERT_TRUE(installations::load_installation_profiles(grant()));
  auto again = installations::load_installation_profiles(nullptr).value();
  ASSERT_TRUE(installations::write_installation_profiles(again.revision, again.registry, grant()));
  EXPECT_EQ(added_, std::vector<std::string>{"installation-0"});

  select(b);
  // The number matches the count of roots already held: 0 for A, then 1 for B.
  EXPECT_EQ(added_, (std::vector<std::string>{"installation-0", "installation-1"}));
  EXPECT_EQ(fs_call("read_text_file", b_config), "ok");
  // Selecting B adds to the rights and does not withdraw those for A.
  EXPECT_EQ(fs_call("read_text_file", a_config), "ok");
  EXPECT_EQ(*roots_.lock(), (std::vector<std::string>{tree_.path("games/A").native(), tree_.path("games/B").native()}));
  // This folder exists beside the granted ones but was never selected, so a grant must not spread
  // to siblings.
  const fs::path elsewhere = tree_.write("games/C/SonsOfTheForest.exe", "MZ");
  EXPECT_EQ(fs_call("read_dir", elsewhere.parent_path()), forbidden(elsewhere.parent_path()));
}

TEST_F(InstallationGrantsTest, PatternCharactersInTheFolderMatchOnlyThemselves) {
  // Unescaped, "[old]" would match the folder "Sons o" and "Sons*" the folder "Sons X".
  for (const auto& [folder, sibling] : std::vector<std::pair<std::string, std::string>>{
           {"Sons [old]", "Sons o"}, {"Sons*", "Sons X"}, {"Sons?", "SonsY"}}) {
    const TargetInspection inspection = game(folder);
    // The sibling is created as well, so its refusal comes from the rules and not from a missing
    // file. Grants pile up over the loop.
    game(sibling);
    grant_installation_fs_scope(roots_, add_, inspection);
    const fs::path own = tree_.path("games/" + folder + "/BepInEx/config/loader.cfg");
    const fs::path other = tree_.path("games/" + sibling + "/BepInEx/config/loader.cfg");
    EXPECT_EQ(fs_call("read_text_file", own), "ok") << folder;
    EXPECT_EQ(fs_call("read_text_file", other), forbidden(other)) << folder;
  }
  // Roots keep the plain path; only the capability's patterns are escaped.
  EXPECT_EQ(roots_.lock()->front(), tree_.path("games/Sons [old]").native());
  const shell::Capability capability = installation_capability("/g/Sons [old]*?", 7);
  EXPECT_EQ(capability.identifier, "installation-7");
  // Each special character gets its own brackets: "[" becomes "[[]", "]" becomes "[]]", "*"
  // becomes "[*]" and "?" becomes "[?]". The first pattern covers the folder itself, the second
  // everything below it.
  EXPECT_EQ(json::write(capability.permissions.at(0).scope.allow.at(0)), R"({"path":"/g/Sons [[]old[]][*][?]"})");
  EXPECT_EQ(json::write(capability.permissions.at(0).scope.allow.at(1)), R"({"path":"/g/Sons [[]old[]][*][?]/**"})");
}

TEST_F(InstallationGrantsTest, NothingIsGrantedWithoutAnAvailableSelectedFolder) {
  ASSERT_TRUE(installations::load_installation_profiles(grant()));  // no list at all
  TargetInspection missing = game("Gone");
  fs::remove(tree_.path("games/Gone/SonsOfTheForest.exe"));
  // An inspection is a snapshot, so it is taken again after the executable is removed. The result
  // is still a value, only marked unavailable.
  missing = installations::inspect_installation(missing.target.executable).value();
  ASSERT_FALSE(missing.available);
  grant_installation_fs_scope(roots_, add_, missing);
  grant_installation_fs_scope(roots_, add_, std::nullopt);
  EXPECT_TRUE(added_.empty());
  EXPECT_TRUE(roots_.lock()->empty());
}

TEST_F(InstallationGrantsTest, AFailedGrantIsRetriedWithTheSameNumber) {
  const TargetInspection a = game("A");
  std::vector<std::string> tried;
  grant_installation_fs_scope(
      roots_,
      [&](const shell::Capability& capability) -> Status {
        tried.push_back(capability.identifier);
        return fail("refused");
      },
      a);
  // A root may be kept only once its capability was added. Kept earlier, it would make the retry
  // look already granted and be skipped.
  EXPECT_TRUE(roots_.lock()->empty());
  grant_installation_fs_scope(roots_, add_, a);
  EXPECT_EQ(tried, std::vector<std::string>{"installation-0"});
  EXPECT_EQ(added_, std::vector<std::string>{"installation-0"});
}

}  // namespace
}  // namespace kestrine::app
