/*
 * Tests how plan_native_install turns selected archives, an optional profile and the mods found in
 * a game folder into ordered steps, and how verify_prepared_files later rechecks the files a plan
 * observed. PlanningGame sets up the state: install() puts files on disk as if by hand, recorded()
 * also builds the profile that claims them, and plan() or planned() runs the planner. The Planning
 * fixture shares one such folder across a test, while the refusal table builds a new one per case.
 * Archives are plain records with made-up digests, so what a test varies is the record, the
 * profile or the disk.
 */
#include "native_packages/native_planning.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <map>
#include <utility>
#include <optional>
#include <string>
#include <vector>

#include "base/safe_fs.h"
#include "base/sha256.h"
#include "fixtures/mod_packages.h"
#include "fixtures/native_samples.h"
#include "fixtures/native_zips.h"
#include "fixtures/pack_steps.h"
#include "fixtures/profile_samples.h"
#include "fixtures/temp_tree.h"
#include "fixtures/zip_writer.h"
#include "native_packages/native_archive.h"
#include "native_packages/native_install_steps.h"

namespace kestrine::native_packages {
namespace {

namespace fs = std::filesystem;
using mod_profile::ModProfile;
using testing::message_of;
using testing::NativePackageSample;

NativePackageSample mod(std::string id, std::vector<NativeDependency> required = {}, std::string version = "1.0.0") {
  // Copied before id is moved from below. The folder takes the ID's exact spelling, so a test that
  // needs another folder sets it afterwards.
  std::string folder = id;
  return NativePackageSample{.id = std::move(id), .version = std::move(version), .folder = std::move(folder),
                           .required = std::move(required)};
}

// The record an inspection of the package's archive gives, with a made-up archive digest.
NativeArchive archive_of(const NativePackageSample& package, char digit = 'a') {
  // The digit picks the digest, which lets two archives of one package, or two packages in one
  // plan, be told apart.
  NativeArchive archive = testing::expected_native_archive(package);
  archive.sha256 = testing::sample_sha256(digit);
  archive.size = 1000;
  return archive;
}

// "id:action" per step, in plan order.
std::vector<std::string> steps_of(const NativeInstallPlan& plan) {
  std::vector<std::string> steps;
  for (const auto& step : plan.steps) steps.push_back(step.package.id + ":" + step.action);
  return steps;
}

// A player game folder to plan in.
class PlanningGame {
 public:
  testing::SampleGame sample;
  // Initialised from sample, so it has to stay declared after it.
  const fs::path& game = sample.folder();

  // Writes files but no profile entry; without a matching record the planner treats the package as
  // manual.
  void install(const NativePackageSample& package) const { testing::install_native_files(game, package); }
  void write(const std::string& relative, const std::string& content) const {
    sample.tree().write("game/" + relative, content);
  }

  // The profile after Manager installed these packages: each package recorded with its archive, and pinned.
  ModProfile recorded(const std::vector<NativePackageSample>& packages) const {
    // Installs the files too, so disk and profile agree when it returns. Package record and pin
    // both carry digest 'b'; a test that needs the very archive the profile holds has to pass 'b'
    // to archive_of.
    ModProfile profile = sample.empty_profile();
    for (const NativePackageSample& s : packages) {
      install(s);
      auto package = testing::sample_native_package(archive_of(s, 'b'));
      profile.packages.push_back(package);
      profile.archives.push_back({package.id, package.version, *package.source.url, testing::sample_sha256('b')});
    }
    return profile;
  }

  Result<NativeInstallPlan> plan(const std::vector<NativeArchive>& archives,
                                 const std::optional<ModProfile>& profile = std::nullopt) const {
    // The planner takes a pointer, where null means no profile at all, which is not the same as an
    // empty one. It points into the caller's optional and is used within this call.
    return plan_native_install(game, profile ? &*profile : nullptr, archives);
  }
  std::vector<std::string> planned(const std::vector<NativeArchive>& archives,
                                   const std::optional<ModProfile>& profile = std::nullopt) const {
    auto result = plan(archives, profile);
    EXPECT_TRUE(result) << result.error().message;
    // An empty list after a failure makes the caller's comparison fail too, instead of reading a
    // plan that does not exist.
    return result ? steps_of(*result) : std::vector<std::string>{};
  }
};

// PlanningGame stays a separate base so that the refusal table can create one for each case
// without a fixture.
class Planning : public ::testing::Test, public PlanningGame {};

TEST_F(Planning, FreshInstallsIntoAFolderWithoutModsAreOrderedByMatchKey) {
  // Neither package requires the other and beta is passed first, so the ordering key alone puts
  // Alpha ahead.
  auto result = plan({archive_of(mod("beta")), archive_of(mod("Alpha"), 'c')});
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(steps_of(*result), (std::vector<std::string>{"Alpha:install", "beta:install"}));
  EXPECT_EQ(result->action, "install");
  EXPECT_TRUE(result->observed_files.empty());
  const auto& alpha = result->steps[0];
  EXPECT_EQ(alpha.status, "planned");
  EXPECT_FALSE(alpha.before);
  EXPECT_FALSE(alpha.targets);
  EXPECT_EQ(alpha.package.source.provider, "kestrine-native-local");
  // 'c' was given to Alpha, the second archive passed, which shows that sorting keeps each step
  // with its own digest.
  EXPECT_EQ(alpha.package.source.url, "urn:sha256:" + testing::sample_sha256('c'));
  EXPECT_EQ(alpha.package.ownership, "native");
  EXPECT_EQ(alpha.package.dependency_basis, "kestrine-native-required-versions");
  EXPECT_EQ(alpha.package.native, archive_of(mod("Alpha"), 'c'));
  EXPECT_FALSE(alpha.package.archive_sha256);
  // The same disk and profile give the same plan.
  EXPECT_EQ(plan({archive_of(mod("beta")), archive_of(mod("Alpha"), 'c')}).value(), *result);
}

TEST_F(Planning, ADiamondAndAChainPlaceEveryDependencyBeforeItsDependents) {
  // Installed by hand: base (needed), and zeta, which nothing selected needs but whose own
  // requirement must hold; it is observed, not planned.
  install(mod("base"));
  install(mod("zeta", {{"base", "1.0.0"}}));
  // The requirement says BASE while the installed ID is base: IDs match regardless of case, and
  // the step's dependency list below takes the target's spelling.
  const auto left = archive_of(mod("left", {{"BASE", "1.0.0"}}));
  const auto right = archive_of(mod("right", {{"base", "1.0.0"}}), 'c');
  // Declared as right, then left, the reverse of their order in the plan. Steps that do not depend
  // on each other are sorted, but a package's own dependency list is not.
  const auto top = archive_of(mod("top", {{"right", "1.0.0"}, {"left", "1.0.0"}}), 'd');
  auto diamond = plan({top, right, left});
  ASSERT_TRUE(diamond) << diamond.error().message;
  // zeta is installed and its requirement is met, yet it gets no step because nothing selected
  // needs it.
  EXPECT_EQ(steps_of(*diamond), (std::vector<std::string>{"base:preserve", "left:install", "right:install", "top:install"}));
  // Dependencies are named as their targets spell their IDs, in declaration order.
  EXPECT_EQ(diamond->steps[1].package.dependencies, std::vector<std::string>{"base"});
  EXPECT_EQ(diamond->steps[3].package.dependencies, (std::vector<std::string>{"right", "left"}));
  const auto& base = diamond->steps[0];
  // A package the plan keeps has no archive behind it, so its provider is "installed" and its
  // ownership comes from what was found on disk.
  EXPECT_EQ(base.package.source.provider, "installed");
  EXPECT_EQ(base.package.ownership, "manual");
  ASSERT_TRUE(base.before);
  EXPECT_EQ(base.before->ownership, "manual");
  EXPECT_EQ(base.before->loader_type, "kestrine-native-mod");
  EXPECT_EQ(base.before->manifest_path, (game / "Kestrine/Mods/base/corvane.mod.json").string());
  // Manifest and assembly of every installed candidate, in inventory order.
  const std::vector<ObservedNativeFile> observed = {
      {"Kestrine/Mods/base/corvane.mod.json", sha256_hex(testing::native_manifest_json(mod("base")))},
      {"Kestrine/Mods/base/base.dll", sha256_hex("dll bytes")},
      {"Kestrine/Mods/zeta/corvane.mod.json", sha256_hex(testing::native_manifest_json(mod("zeta", {{"base", "1.0.0"}})))},
      {"Kestrine/Mods/zeta/zeta.dll", sha256_hex("dll bytes")},
  };
  // zeta's files are listed although it has no step, so a later change to them is noticed as well.
  // The three selected archives add nothing, since they are not on disk yet.
  EXPECT_EQ(diamond->observed_files, observed);

  // A chain through installed packages: c <- b <- a.
  install(mod("c"));
  install(mod("b", {{"c", "1.0.0"}}));
  // Sorting by ID would give a, b, c. Dependencies come first, so the chain comes out reversed,
  // with the two installed packages preserved.
  EXPECT_EQ(planned({archive_of(mod("a", {{"b", "1.0.0"}}))}),
            (std::vector<std::string>{"c:preserve", "b:preserve", "a:install"}));
}

TEST_F(Planning, RefusesUnmetRequirementsAndCycles) {
  install(mod("lib"));
  // A library package, and a switched-off one: neither is a node of the graph.
  install(mod("shared"));
  // Replaces the manifest install() just wrote; the DLL stays, so the type is what keeps shared
  // out of the graph.
  write("Kestrine/Mods/shared/corvane.mod.json",
                      R"({"id":"shared","version":"1.0.0","type":"Library","dll":"shared.dll"})");
  install({.id = "off", .folder = "off.disabled"});
  const std::string unmet = " Install a compatible dependency first; this package was not applied.";
  struct Case {
    std::string name;
    std::vector<NativeArchive> archives;
    std::string message;
  };
  NativeArchive self = archive_of(mod("self"));
  self.required = {{"self", "1.0.0"}};
  // The rows from "missing" to "disabled package" share one sentence. Versions compare as text, so
  // a requirement of 1.0 is not met by an installed 1.0.0. The requiring package is named in lower
  // case, as the Pkg row shows, while the required ID keeps the spelling of the requirement.
  const std::vector<Case> cases = {
      {"missing", {archive_of(mod("pkg", {{"Missing.Mod", "1"}}))}, "pkg requires native mod Missing.Mod at exactly 1." + unmet},
      {"version written otherwise", {archive_of(mod("Pkg", {{"lib", "1.0"}}))}, "pkg requires native mod lib at exactly 1.0." + unmet},
      {"library package", {archive_of(mod("pkg", {{"shared", "1.0.0"}}))}, "pkg requires native mod shared at exactly 1.0.0." + unmet},
      {"disabled package", {archive_of(mod("pkg", {{"off", "1.0.0"}}))}, "pkg requires native mod off at exactly 1.0.0." + unmet},
      {"two selected in a cycle", {archive_of(mod("x", {{"y", "1.0.0"}})), archive_of(mod("y", {{"x", "1.0.0"}}), 'c')},
       std::string(kDependencyCycle)},
      // A record that names itself never reaches the graph: the record rule refuses it first.
      {"self dependency", {self}, "The native archive record contains duplicate or self dependencies."},
      {"none", {}, "Select 1\u2013128 native archives for dependency planning."},
      {"same ID twice", {archive_of(mod("dup")), archive_of(mod("DUP"), 'c')}, "Native package ID DUP is selected more than once."},
  };
  // The rows pass no profile and write nothing, so they can share the packages installed above.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message_of(plan(c.archives)), c.message);
  }
  // An installed dependent of the updated package blocks the update even when it is not selected.
  install(mod("user", {{"lib", "1.0.0"}}));
  // recorded() makes lib a package Manager may update, so ownership is not what stops the plan:
  // moving lib to 2.0.0 would leave user without the exact 1.0.0 it requires.
  EXPECT_EQ(message_of(plan({archive_of(mod("lib", {}, "2.0.0"))}, recorded({mod("lib")}))),
            "user requires native mod lib at exactly 1.0.0." + unmet);
}


TEST_F(Planning, UpdatesAPackageManagerInstalledAndReplacesOnlyItsOwnFiles) {
  ModProfile profile = recorded({mod("pkg")});
  // A user's settings file where the new version ships defaults does not block the update.
  write("Kestrine/Mods/pkg/config/pkg.cfg", "user choice");
  NativePackageSample next = mod("pkg", {}, "2.0.0");
  // config/pkg.cfg is already on disk with other content. The same situation with a readme is
  // refused in the table further down, so the config folder is what makes the difference here.
  next.extra_files = {{"config/pkg.cfg", "defaults"}, {"data/new.json", "{}"}};
  auto result = plan({archive_of(next, 'c')}, profile);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(steps_of(*result), std::vector<std::string>{"pkg:update"});
  EXPECT_EQ(result->action, "update");
  ASSERT_TRUE(result->steps[0].before);
  // "native" rather than "manual", because the profile records this package together with its
  // archive.
  EXPECT_EQ(result->steps[0].before->ownership, "native");
  EXPECT_EQ(result->steps[0].before->version, "1.0.0");
}

TEST_F(Planning, APackPlanningAgainReadsNoFileOfTheArchivesItAppliedAndChecksEverythingElse) {
  // The package as a pack's step left it: installed, recorded with the archive the pack holds.
  ModProfile profile = recorded({mod("pkg")});
  // 'b' is the digest recorded() uses, so this is the archive the profile already holds.
  const std::vector<NativeArchive> archives{archive_of(mod("pkg"), 'b')};
  write("Kestrine/Mods/pkg/pkg.dll", "patched by hand");
  const std::string changed =
      "Kestrine/Mods/pkg/pkg.dll changed or is missing since Manager installed it. Its files were preserved; resolve "
      "the change before updating.";
  // Without replan information the planner compares installed files with the recorded archive and
  // stops at the patched DLL.
  EXPECT_EQ(message_of(plan(archives, profile)), changed);

  // The first field names the packages this pack has already applied; the second is an optional
  // digest memo, left out here. Naming pkg skips the comparison of its files, so the patched DLL
  // no longer stops the plan.
  PackReplan replan{{"pkg"}, nullptr};
  auto again = plan_native_install(game, &profile, archives, &replan);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(steps_of(*again), std::vector<std::string>{"pkg:update"});
  // An archive not applied yet is read as always.
  PackReplan none_applied{{}, nullptr};
  // With an empty applied set the same archives and disk are refused again, so the skip depends on
  // the package being named.
  EXPECT_EQ(message_of(plan_native_install(game, &profile, archives, &none_applied)), changed);
  // The record is still checked against what is installed.
  install(mod("pkg", {}, "1.5.0"));
  // Naming pkg as applied excuses its files, not its version: the disk now says 1.5.0 while the
  // profile still says 1.0.0.
  EXPECT_EQ(message_of(plan_native_install(game, &profile, archives, &replan)), std::string(kRecordMismatch));
}

// What a plan observed of the installed packages is checked again just before a package is
// applied, all files at once: a change anywhere is found, and the first changed file in the plan's
// order is the one named, whatever else changed after it.
TEST_F(Planning, TheInstalledFilesAPlanObservedAreCheckedAgainInTheirOrder) {
  std::vector<NativePackageSample> installed;
  // Two digits keep text order and number order the same, pkg00 to pkg11, so positions in the
  // observed list can be worked out from i.
  for (int i = 0; i < 12; ++i) installed.push_back(mod(fmt::format("pkg{:02}", i)));
  ModProfile profile = recorded(installed);
  FileDigestMemo digests;
  // No package counts as applied. The memo filled during planning is passed on to the later
  // checks.
  PackReplan replan{{}, &digests};
  const std::vector<NativeArchive> archives{archive_of(mod("fresh"))};
  auto planned = plan_native_install(game, &profile, archives, &replan);
  ASSERT_TRUE(planned) << planned.error().message;
  const std::vector<ObservedNativeFile>& observed = planned->observed_files;
  // 12 packages with a manifest and an assembly each. Package i has its manifest at 2i and its
  // assembly at 2i + 1, so index 21 is the assembly of pkg10 and index 4 the manifest of pkg02.
  // The selected package is not installed and adds none.
  ASSERT_EQ(observed.size(), 24u);
  ASSERT_TRUE(verify_prepared_files(game, observed, &digests));

  const auto changed = [](const ObservedNativeFile& file) {
    return file.relative_path + " changed during native package preparation. Refresh before retrying.";
  };
  struct Case {
    std::string name;
    std::vector<size_t> rewritten;  // observed files given other bytes
    std::vector<size_t> removed;
    // The lowest index among rewritten and removed, since the earliest changed file in plan order
    // has to be named. With 9 rewritten and 6 removed, that is 6.
    size_t named;
  };
  const std::vector<Case> cases = {
      {"one assembly", {21}, {}, 21},
      {"a manifest before later changes", {4, 17, 23}, {}, 4},
      {"a removed file before a rewritten one", {9}, {6}, 6},
      {"the first file among many", {0, 1, 2, 3, 5, 8, 13}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<size_t, std::string> kept;
    for (size_t i : c.rewritten) {
      // The old content is saved before the file is touched, because the end of the case restores
      // it from here.
      kept[i] = testing::read_file(game / observed[i].relative_path);
      write(observed[i].relative_path, kept[i] + " and more");
    }
    for (size_t i : c.removed) {
      kept[i] = testing::read_file(game / observed[i].relative_path);
      fs::remove(game / observed[i].relative_path);
    }
    // Run with the memo and then without it: both have to name the same file, so a digest
    // remembered from planning must not hide a change.
    EXPECT_EQ(message_of(verify_prepared_files(game, observed, &digests)), changed(observed[c.named]));
    EXPECT_EQ(message_of(verify_prepared_files(game, observed)), changed(observed[c.named]));
    for (const auto& [i, content] : kept) write(observed[i].relative_path, content);
    // The files were written again with their old bytes and pass, so content counts and not the
    // fact of being rewritten. It also shows that the next case starts clean.
    EXPECT_TRUE(verify_prepared_files(game, observed, &digests));
  }
}

TEST(PlanningRefusals, EachOwnershipConflictHasItsSentence) {
  const std::string unowned_target = "The package would replace an unowned or modified file at ";
  struct Case {
    std::string name;
    // Prepares the game folder; answers the profile (if any) and the archive to plan.
    std::function<std::pair<std::optional<ModProfile>, NativeArchive>(PlanningGame&)> set_up;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"installed by hand",
       [](PlanningGame& g) {
         // On disk but in no profile, so Manager has no claim to replace it.
         g.install(mod("pkg"));
         return std::pair{std::optional<ModProfile>(), archive_of(mod("pkg", {}, "2.0.0"))};
       },
       std::string(kNotOwned)},
      {"recorded but not installed",
       [](PlanningGame& g) {
         ModProfile profile = g.recorded({mod("pkg")});
         // Removes the whole mod tree and leaves just the profile record, the reverse of the case
         // above.
         fs::remove_all(g.game / "Kestrine");
         return std::pair{std::optional(profile), archive_of(mod("pkg", {}, "2.0.0"))};
       },
       "This package ID is already recorded in the profile but has no matching native installation. Its records were "
       "preserved."},
      {"recorded without its archive",
       [](PlanningGame& g) {
         ModProfile profile = g.recorded({mod("pkg")});
         // The package stays in the profile, but without its archive record there is nothing to
         // prove which files are Manager's, so it is refused like one installed by hand.
         profile.packages[0].native.reset();
         return std::pair{std::optional(profile), archive_of(mod("pkg", {}, "2.0.0"))};
       },
       std::string(kNotOwned)},
      {"recorded in another folder",
       [](PlanningGame& g) {
         ModProfile profile = g.recorded({mod("pkg")});
         NativePackageSample moved = mod("pkg", {}, "2.0.0");
         // Same ID, but the new archive would unpack into another folder than the recorded one.
         moved.folder = "Moved";
         return std::pair{std::optional(profile), archive_of(moved)};
       },
       std::string(kRecordMismatch)},
      {"installed version is not the recorded one",
       [](PlanningGame& g) {
         ModProfile profile = g.recorded({mod("pkg")});
         // Overwrites the recorded files, manifest included, while the profile keeps 1.0.0.
         g.install(mod("pkg", {}, "1.5.0"));
         return std::pair{std::optional(profile), archive_of(mod("pkg", {}, "2.0.0"))};
       },
       std::string(kRecordMismatch)},
      {"an installed file changed",
       [](PlanningGame& g) {
         ModProfile profile = g.recorded({mod("pkg")});
         // The manifest still matches the record, so the version check passes and the changed DLL
         // is what gets reported.
         g.write("Kestrine/Mods/pkg/pkg.dll", "patched by hand");
         return std::pair{std::optional(profile), archive_of(mod("pkg", {}, "2.0.0"))};
       },
       "Kestrine/Mods/pkg/pkg.dll changed or is missing since Manager installed it. Its files were preserved; resolve "
       "the change before updating."},
      {"a new file would replace an unowned one",
       [](PlanningGame& g) {
         ModProfile profile = g.recorded({mod("pkg")});
         // Readme.txt on disk and readme.txt in the archive differ in case alone and still
         // collide. The message uses the archive's spelling.
         g.write("Kestrine/Mods/pkg/Readme.txt", "someone else's");
         NativePackageSample next = mod("pkg", {}, "2.0.0");
         next.extra_files = {{"readme.txt", "ours"}};
         return std::pair{std::optional(profile), archive_of(next)};
       },
       unowned_target + "Kestrine/Mods/pkg/readme.txt. It was preserved."},
      {"destination exists",
       [](PlanningGame& g) {
         // A folder with one stray file and no manifest is no installed package, yet it occupies
         // the destination. PKG blocks pkg because case is ignored.
         g.write("Kestrine/Mods/PKG/stray.txt", "x");
         return std::pair{std::optional<ModProfile>(), archive_of(mod("pkg"))};
       },
       std::string(kDestinationExists)},
      {"pin with a web address",
       [](PlanningGame& g) {
         ModProfile profile = g.sample.empty_profile();
         // This pin is for version 0.1, not the 1.0.0 being planned, so the address itself causes
         // the conflict whatever the version. The ID matches despite its capitals.
         profile.archives.push_back({"PKG", "0.1", "https://example.invalid/pkg.zip", testing::sample_sha256('e')});
         return std::pair{std::optional(profile), archive_of(mod("pkg"))};
       },
       std::string(kPinConflict)},
      {"pin of this version with another digest",
       [](PlanningGame& g) {
         ModProfile profile = g.sample.empty_profile();
         // The address has the accepted form, but the pin ties version 1.0.0 to digest 'e' and the
         // selected archive has 'a'.
         profile.archives.push_back({"pkg", "1.0.0", "urn:sha256:" + testing::sample_sha256('e'), testing::sample_sha256('e')});
         return std::pair{std::optional(profile), archive_of(mod("pkg"))};
       },
       std::string(kPinConflict)},
      {"pin of another version",
       [](PlanningGame& g) {
         ModProfile profile = g.sample.empty_profile();
         // The same digest clash as above under version 0.9.0, which says nothing about 1.0.0, so
         // planning succeeds.
         profile.archives.push_back({"pkg", "0.9.0", "urn:sha256:" + testing::sample_sha256('e'), testing::sample_sha256('e')});
         return std::pair{std::optional(profile), archive_of(mod("pkg"))};
       },
       "(passes)"},
      {"installed package needs attention",
       [](PlanningGame& g) {
         g.install(mod("broken"));
         // The manifest remains without its assembly. Although pkg does not depend on broken, one
         // damaged installed package stops the whole plan.
         fs::remove(g.game / "Kestrine/Mods/broken/broken.dll");
         return std::pair{std::optional<ModProfile>(), archive_of(mod("pkg"))};
       },
       "Native package broken needs attention before dependency planning."},
      {"installed ID recorded by the catalog",
       [](PlanningGame& g) {
         g.install(mod("legacy"));
         ModProfile profile = g.sample.empty_profile();
         profile.packages.push_back(testing::sample_catalog_package("legacy"));
         return std::pair{std::optional(profile), archive_of(mod("pkg"))};
       },
       "Native ID legacy conflicts with a legacy catalog profile record."},
      {"installed dependency differs from its record",
       [](PlanningGame& g) {
         ModProfile profile = g.recorded({mod("lib")});
         // pkg asks for 1.1.0 and the disk has it, so the requirement is met; the refusal comes
         // from the profile still recording 1.0.0.
         g.install(mod("lib", {}, "1.1.0"));
         return std::pair{std::optional(profile), archive_of(mod("pkg", {{"lib", "1.1.0"}}))};
       },
       "A native dependency differs from its recorded version."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new game folder per case, so files left by one set-up cannot decide the result of another.
    PlanningGame g;
    auto [profile, archive] = c.set_up(g);
    EXPECT_EQ(message_of(g.plan({archive}, profile)), c.message);
  }
}

TEST_F(Planning, ResumesOnlyAnInterruptedDestinationOfTheSameArchiveThatHoldsNoFile) {
  const NativeArchive archive = archive_of(mod("pkg"));
  ModProfile profile = sample.empty_profile();
  profile.pending_plan = testing::sample_catalog_plan("native-1-aaaaaaaaaaaa", "pkg");
  // Replaces the sample's own steps with one holding this very archive, which is what lets the
  // planner recognise the destination as its own remainder.
  profile.pending_plan->steps = {testing::sample_install_step(testing::sample_native_package(archive))};
  // Nested folders without a file in them: what matters is that no file is found at any depth, not
  // that the destination is missing.
  sample.tree().make_dir("game/Kestrine/Mods/pkg/sub/deeper");
  EXPECT_EQ(planned({archive}, profile), std::vector<std::string>{"pkg:install"});
  // Another archive of the same package is no remainder of this plan.
  EXPECT_EQ(message_of(plan({archive_of(mod("pkg"), 'f')}, profile)), std::string(kDestinationExists));
  // The plan and archive still match, so the file alone turns the resume into a refusal.
  write("Kestrine/Mods/pkg/sub/file.txt", "left behind");
  EXPECT_EQ(message_of(plan({archive}, profile)),
            "An interrupted native install destination contains unowned files. Its contents were preserved.");
}

TEST_F(Planning, LimitsTheSelectionToOneHundredTwentyEightAndTheClosureToAsMany) {
  std::vector<NativeArchive> many;
  // One more than the limit; removing the last leaves exactly 128, which must pass.
  for (int i = 0; i < 129; ++i) many.push_back(archive_of(mod(fmt::format("m{:03}", i))));
  EXPECT_EQ(message_of(plan(many)), "Select 1–128 native archives for dependency planning.");
  many.pop_back();
  EXPECT_EQ(planned(many).size(), 128u);

  // An installed chain c000 <- c001 <- ... <- c127: 128 packages.
  for (int i = 0; i < 128; ++i) {
    std::vector<NativeDependency> required;
    if (i > 0) required.push_back({fmt::format("c{:03}", i - 1), "1.0.0"});
    install(mod(fmt::format("c{:03}", i), required));
  }
  // top plus c000 to c126 makes 1 + 127 = 128 steps. c127 is installed too but not needed, so it
  // does not count.
  EXPECT_EQ(planned({archive_of(mod("top", {{"c126", "1.0.0"}}))}).size(), 128u);
  // Requiring c127 pulls in the full chain: 1 + 128 = 129 steps from a single selected archive, so
  // the limit covers preserved packages as well.
  EXPECT_EQ(message_of(plan({archive_of(mod("top", {{"c127", "1.0.0"}}))})), std::string(kPlanTooLarge));
}

}  // namespace
}  // namespace kestrine::native_packages
