/*
 * Checks the rules that hold a profile's native records together: where their paths point, whether
 * a package agrees with its archive and a pack plan with its descriptor, and what a profile write
 * may change. The tests start from valid sample records, alter one detail at a time and compare
 * the resulting message, "(passes)" being the text for success. The path tests also create brand
 * folders on disk, because rebasing follows the folder that is really there.
 */
#include "mod_profile/native_profile_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/native_samples.h"
#include "fixtures/outcome_text.h"
#include "fixtures/profile_samples.h"
#include "mod_profile/profile_messages.h"
#include "native_formats/native_pack.h"

namespace kestrine::mod_profile {
namespace {

namespace fs = std::filesystem;
using testing::SampleGame;
using testing::sample_catalog_package;
using testing::sample_native_archive;
using testing::sample_native_package;
using testing::sample_sha256;

using testing::message_of;

// The folder on disk decides the spelling. Records that say "corvane" become "Kestrine" while
// game/Kestrine/Mods exists, and turn into "Corvane" once the same profile is rebased onto a
// folder holding Corvane/Mods.
TEST(NativeProfilePaths, MoveRecordedArchivesOntoTheCurrentHomeFolder) {
  SampleGame game;
  game.tree().make_dir("game/Kestrine/Mods");
  NativeArchive archive = sample_native_archive("kestrine.example", "Example");
  // Replaces the first eight characters, so "Kestrine/Mods/Example" becomes
  // "corvane/Mods/Example". The lower case matters: the old brand must be recognised whatever its
  // letter case.
  for (std::string* path : {&archive.package_path, &archive.manifest_path, &archive.assembly_path, &archive.files[0].path}) {
    path->replace(0, std::string("Kestrine").size(), "corvane");
  }
  // A package path that does not start with a brand folder has to come through untouched.
  NativeArchive elsewhere = sample_native_archive("kestrine.other", "Other");
  elsewhere.package_path = "BepInEx/plugins/Other";

  ModProfile profile = game.empty_profile();
  profile.packages = {sample_native_package(archive), sample_native_package(elsewhere)};
  // The same archive is recorded in three places: the package list, a plan step and the rollback's
  // earlier packages. Missing one would leave a plan or a recovery point aimed at the old folder,
  // so all three are checked below.
  profile.pending_plan = InstallPlan{"p", {"kestrine.example"}, {testing::sample_install_step(sample_native_package(archive))}, {}};
  profile.pending_plan->steps[0].before =
      InstallObservation{"kestrine.example", "1", true, "native", "kestrine-native-mod", "/x/Corvane/Mods/Example/a.json",
                         std::nullopt, std::nullopt};
  profile.rollback = testing::sample_checkpoint("p");
  profile.rollback->before_packages = {sample_native_package(archive)};

  rebase_profile_native_paths(game.folder(), profile);
  for (const NativeArchive* rebased : {&*profile.packages[0].native, &*profile.pending_plan->steps[0].package.native,
                                       &*profile.rollback->before_packages[0].native}) {
    EXPECT_EQ(rebased->package_path, "Kestrine/Mods/Example");
    // Just the leading folder is swapped. The manifest's file name also contains a brand, and
    // "corvane.mod.json" keeps it.
    EXPECT_EQ(rebased->manifest_path, "Kestrine/Mods/Example/corvane.mod.json");
    EXPECT_EQ(rebased->assembly_path, "Kestrine/Mods/Example/Example.dll");
    EXPECT_EQ(rebased->files[0].path, "Kestrine/Mods/Example/corvane.mod.json");
  }
  EXPECT_EQ(profile.packages[1].native->package_path, "BepInEx/plugins/Other");
  // Observations are not the profile's records of its own files.
  EXPECT_EQ(profile.pending_plan->steps[0].before->manifest_path, "/x/Corvane/Mods/Example/a.json");

  // The opposite direction on a second game folder: the records now say Kestrine, and this folder
  // has Corvane/Mods.
  game.tree().make_dir("other/Corvane/Mods");
  ModProfile moved = profile;
  rebase_profile_native_paths(game.tree().path("other"), moved);
  EXPECT_EQ(moved.packages[0].native->package_path, "Corvane/Mods/Example");
}

// Two observations of one mod count as equal when their paths differ merely in the brand folder.
// Here "/g/kestrine/mods/A" and "/g/Corvane/mods/A" name the same package folder, so a renamed
// home folder does not look like a changed install.
TEST(NativeProfilePaths, CompareObservationsWhateverBrandFolderHoldsTheirMods) {
  SampleGame game;
  game.tree().make_dir("game/Corvane/Mods");
  InstallObservation first{"a", "1", true, "native", "kestrine-native-mod", "/g/Kestrine/Mods/A/corvane.mod.json",
                           "/g/kestrine/mods/A", std::nullopt};
  InstallObservation second = first;
  second.manifest_path = "/g/CORVANE/Mods/A/corvane.mod.json";
  second.package_path = "/g/Corvane/mods/A";
  EXPECT_TRUE(observations_equal(game.folder(), first, second));
  // The tolerance covers the brand folder in paths; a different version still makes the
  // observations differ.
  second.version = "2";
  EXPECT_FALSE(observations_equal(game.folder(), first, second));
  // Two absent observations are equal, while an absent one differs from a present one.
  EXPECT_TRUE(observations_equal(game.folder(), std::nullopt, std::nullopt));
  EXPECT_FALSE(observations_equal(game.folder(), first, std::nullopt));

  // The last brand folder right before "Mods" is replaced and the path joined anew; a path
  // without such a pair keeps its text, separators included.
  InstallObservation paths = first;
  // Two brand folders in a row: the second stands right before Mods and is replaced, the first
  // stays. Joining the parts again turns the backslashes into forward slashes, whereas the Plugins
  // path below has no such pair and keeps its mixed separators. In the third path "corvane"
  // matches in lower case, and "mods" keeps its own spelling.
  paths.manifest_path = "C:\\Games\\Kestrine\\Kestrine\\Mods\\A\\m.json";
  paths.package_path = "/g/Kestrine/Plugins\\A";
  paths.assembly_path = "/g/corvane/mods/A/A.dll";
  const InstallObservation rebased = rebase_observation_paths(paths, "Corvane");
  EXPECT_EQ(rebased.manifest_path, "C:/Games/Kestrine/Corvane/Mods/A/m.json");
  EXPECT_EQ(rebased.package_path, "/g/Kestrine/Plugins\\A");
  EXPECT_EQ(rebased.assembly_path, "/g/Corvane/mods/A/A.dll");
}

// A package that carries an archive repeats some of its facts, and the two must not drift apart.
// Each altered copy breaks or bends one of these facts.
TEST(NativeProfilePackage, AgreesWithItsArchive) {
  const NativeArchive archive = [] {
    NativeArchive a = sample_native_archive("kestrine.example", "Example");
    // Two required IDs in different letter case, so that the dependency cases below can show that
    // case is ignored while the set of IDs has to match.
    a.required = {{"Kestrine.Base", "1.0.0"}, {"kestrine.util", "2.0.0"}};
    return a;
  }();
  const ProfilePackage local = sample_native_package(archive);
  // Works on a fresh copy of the valid package, so no case inherits the change of another.
  auto changed = [&](auto change) {
    ProfilePackage package = local;
    change(package);
    return package;
  };
  // The accepted form of a native dependency without an archive: provider "installed", manual
  // ownership and, here, disabled. Manual ownership or being disabled is refused for a package
  // that has an archive, and attaching an archive to this one is refused as well.
  ProfilePackage installed = sample_catalog_package("kestrine.dep");
  installed.dependency_basis = kNativeBasis;
  installed.source = {"installed", std::nullopt, std::nullopt, std::nullopt};
  installed.ownership = "manual";
  installed.enabled = false;

  const std::string incomplete(kIncompleteProfile);
  // Among the dependency cases, {"kestrine.base", "Kestrine.Base"} has the right count of two but
  // names one ID twice and lacks the other. The package's own ID is stricter than its
  // dependencies: "Kestrine.Example" is refused for its capitals alone. A stated archive digest is
  // accepted when it equals the archive's. The last case expects another sentence, showing that
  // the archive's own check is run too.
  const std::pair<ProfilePackage, std::string> cases[] = {
      {local, "(passes)"},
      {sample_catalog_package("catalog.mod"), "(passes)"},
      // An installed dependency without an archive is not examined further.
      {installed, "(passes)"},
      {changed([&](ProfilePackage& p) { p = installed; p.native = archive; }), incomplete},
      {changed([](ProfilePackage& p) { p.dependency_basis = std::string(kCatalogBasis); }), incomplete},
      {changed([](ProfilePackage& p) { p.native.reset(); p.dependency_basis = std::string(kCatalogBasis); }), incomplete},
      {changed([](ProfilePackage& p) { p.native.reset(); }), incomplete},
      {changed([](ProfilePackage& p) { p.dependencies = {"KESTRINE.BASE", "Kestrine.Util"}; }), "(passes)"},
      {changed([](ProfilePackage& p) { p.dependencies = {"kestrine.base"}; }), incomplete},
      {changed([](ProfilePackage& p) { p.dependencies.push_back("kestrine.extra"); }), incomplete},
      {changed([](ProfilePackage& p) { p.dependencies = {"kestrine.base", "Kestrine.Base"}; }), incomplete},
      {changed([&](ProfilePackage& p) { p.archive_sha256 = archive.sha256; }), "(passes)"},
      {changed([](ProfilePackage& p) { p.archive_sha256 = sample_sha256('f'); }), incomplete},
      {changed([](ProfilePackage& p) { p.source.author = "ann"; }), incomplete},
      {changed([](ProfilePackage& p) { p.source.url = "urn:sha256:" + sample_sha256('f'); }), incomplete},
      {changed([](ProfilePackage& p) { p.source.provider = "installed"; }), incomplete},
      {changed([](ProfilePackage& p) { p.id = "Kestrine.Example"; }), incomplete},
      {changed([](ProfilePackage& p) { p.version = "1.2.1"; }), incomplete},
      {changed([](ProfilePackage& p) { p.ownership = "manual"; }), incomplete},
      {changed([](ProfilePackage& p) { p.enabled = false; }), incomplete},
      // The archive's own rules speak for themselves.
      {changed([](ProfilePackage& p) { p.native->package_path = "Mods/Example"; }),
       "The native archive record must name one Kestrine/Mods package folder."},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(message_of(validate_native_profile_package(cases[i].first)), cases[i].second) << "case " << i;
  }
}

// A pack plan stores its descriptor beside the steps, so both tell the same story twice. A catalog
// plan passes this check as it is.
TEST(NativePackPlan, MatchesItsDescriptor) {
  const std::string incomplete(kIncompleteProfile);
  EXPECT_EQ(message_of(validate_native_pack_plan(testing::sample_catalog_plan("p", "a"))), "(passes)");
  EXPECT_EQ(message_of(validate_native_pack_plan(testing::sample_native_pack_plan({2, 2}))), "(passes)");

  // Three packages give the plan a first, a middle and a last step to disturb. The helper answers
  // with the message itself, since the plan is not needed afterwards.
  auto changed = [](auto change) {
    InstallPlan plan = testing::sample_native_pack_plan({2, 2, 2});
    change(plan);
    return message_of(validate_native_pack_plan(plan));
  };
  EXPECT_EQ(changed([](InstallPlan& p) { p.steps[1].action = std::string(kActionPreserve); }), incomplete);
  // The same roots in another order are refused: the order is part of the match.
  EXPECT_EQ(changed([](InstallPlan& p) { std::swap(p.requested_roots[0], p.requested_roots[1]); }), incomplete);
  EXPECT_EQ(changed([](InstallPlan& p) { p.steps.pop_back(); }), incomplete);
  EXPECT_EQ(changed([](InstallPlan& p) { p.steps[2].package.source.provider = "installed"; }), incomplete);
  // Changing the archive inside a step is enough to break the match, even though the descriptor is
  // untouched.
  EXPECT_EQ(changed([](InstallPlan& p) { p.steps[2].package.native->version = "9.9.9"; }), incomplete);
  EXPECT_EQ(changed([](InstallPlan& p) { p.steps[2].package.native->id = "kestrine.unknown"; }), incomplete);
  // The stored descriptor must be its own checked form: out of install order it is not.
  EXPECT_EQ(changed([](InstallPlan& p) { std::swap(p.native_pack->packages[0], p.native_pack->packages[1]); }),
            incomplete);
  // The descriptor's and the archive's own rules answer with their sentences.
  EXPECT_EQ(changed([](InstallPlan& p) { p.native_pack->name = " padded"; }),
            "The pack name must contain 1–120 Unicode characters without surrounding whitespace or control characters.");
}

// The valid rows share one shape: applied steps come first, then at most one step that has been
// started, then planned ones. A plan interrupted part-way can therefore be continued from a single
// place.
TEST(NativePackPlan, AppliesItsStepsInOrder) {
  const std::string incomplete(kIncompleteProfile);
  // For example, "applied, applying, planned" is a plan in its second step. "applied, applying,
  // applying" has two steps under way, and "applied, planned, applied" has a gap, so both are
  // refused.
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {{"applied", "applied", "applied"}, true},     {{"applied", "applying", "planned"}, true},
      {{"planned", "planned", "planned"}, true},     {{"downloaded", "planned", "planned"}, true},
      {{"planned", "applied", "applied"}, false},    {{"applied", "applying", "applying"}, false},
      {{"applied", "planned", "applied"}, false},    {{"applying", "applied", "planned"}, false},
  };
  for (const auto& [statuses, valid] : cases) {
    InstallPlan plan = testing::sample_native_pack_plan({2, 2, 2});
    // Every row lists three statuses, matching the three steps of the sample plan.
    for (size_t i = 0; i < statuses.size(); ++i) plan.steps[i].status = statuses[i];
    EXPECT_EQ(message_of(validate_native_pack_plan(plan)), valid ? "(passes)" : incomplete)
        << statuses[0] << " " << statuses[1] << " " << statuses[2];
  }
}

TEST(NativePackPlan, KeepsThePackWithinItsFileCountAndSize) {
  const std::string incomplete(kIncompleteProfile);
  // The limit applies to the sum: 3 × 8192 + 8190 + 2 = 32768 files pass, and the next line's
  // 32769 do not.
  EXPECT_EQ(message_of(validate_native_pack_plan(testing::sample_native_pack_plan({8192, 8192, 8192, 8190, 2}))), "(passes)");
  EXPECT_EQ(message_of(validate_native_pack_plan(testing::sample_native_pack_plan({8192, 8192, 8192, 8191, 2}))), incomplete);

  // Four archives of 512 MiB each (manifest 120 bytes) fill 2 GiB; one byte more does not fit.
  const uint64_t dll = 536870912 - 120;
  EXPECT_EQ(message_of(validate_native_pack_plan(testing::sample_native_pack_plan({2, 2, 2, 2}, {dll, dll, dll, dll}))), "(passes)");
  // The fifth archive has an empty DLL, so its manifest alone takes the pack over the size limit.
  // With ten files in total, the file count cannot be the reason for the refusal.
  InstallPlan over = testing::sample_native_pack_plan({2, 2, 2, 2, 2}, {dll, dll, dll, dll, 0});
  EXPECT_EQ(message_of(validate_native_pack_plan(over)), incomplete);
}

// A profile write from the page may edit catalog records but has to hand back the native ones as
// stored, in the same order. With no stored profile, a proposal may not introduce native records
// either.
TEST(NativeRecordsUnchanged, GuardThePagesProfileWrite) {
  SampleGame game;
  ModProfile stored = game.empty_profile();
  // The catalog record comes first and the two native ones sit at indexes 1 and 2, which the
  // changes below rely on.
  stored.packages = {sample_catalog_package("catalog.a"),
                     sample_native_package(sample_native_archive("kestrine.one", "One")),
                     sample_native_package(sample_native_archive("kestrine.two", "Two"))};
  const std::string conflict(kCatalogConflictsWithNative);
  const std::string resume(kResumeNativeInstall);

  ModProfile proposed = stored;
  proposed.packages[0].version = "2.0.0";  // catalog records may change
  EXPECT_EQ(message_of(check_native_records_unchanged(stored, proposed)), "(passes)");
  EXPECT_EQ(message_of(check_native_records_unchanged(std::nullopt, game.empty_profile())), "(passes)");

  auto changed = [&](auto change) {
    ModProfile p = stored;
    change(p);
    return message_of(check_native_records_unchanged(stored, p));
  };
  EXPECT_EQ(changed([](ModProfile& p) { p.packages.pop_back(); }), conflict);
  // Both records are still present and unaltered; their order alone makes the conflict.
  EXPECT_EQ(changed([](ModProfile& p) { std::swap(p.packages[1], p.packages[2]); }), conflict);
  EXPECT_EQ(changed([](ModProfile& p) { p.packages[1].enabled = false; }), conflict);
  EXPECT_EQ(message_of(check_native_records_unchanged(std::nullopt, stored)), conflict);
  // A catalog plan may not take a recorded native ID, in any letter case.
  EXPECT_EQ(changed([](ModProfile& p) { p.pending_plan = testing::sample_catalog_plan("p", "KESTRINE.ONE"); }), conflict);
  // A catalog plan for an ID that no native record holds is allowed.
  EXPECT_EQ(changed([](ModProfile& p) { p.pending_plan = testing::sample_catalog_plan("p", "catalog.b"); }), "(passes)");
  // A native plan is resumed from its own commands only, whatever is proposed.
  EXPECT_EQ(changed([](ModProfile& p) { p.pending_plan = testing::sample_native_pack_plan({2}); }), resume);
  // The stored profile has the unfinished native plan this time, and the proposal would drop it.
  // The answer is to resume, although the package records are identical.
  ModProfile unfinished = stored;
  unfinished.pending_plan = testing::sample_native_pack_plan({2});
  EXPECT_EQ(message_of(check_native_records_unchanged(unfinished, stored)), resume);
}

}  // namespace
}  // namespace kestrine::mod_profile
