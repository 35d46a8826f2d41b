// Applying one downloaded catalog package of the pending plan to a real player game folder: the
// archive copied and checked against its recorded digest, installed through an update
// transaction, the step recorded "applied" with its targets and pack receipt; and every refusal
// leaving the game folder and the profile as they were.
#include "mod_profile/package_application.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "fixtures/catalog_packages.h"
#include "fixtures/native_samples.h"
#include "fixtures/pack_steps.h"
#include "fixtures/processes.h"
#include "fixtures/profile_samples.h"
#include "fixtures/update_workspace.h"
#include "mod_profile/plan_steps.h"
#include "mod_profile/profile_commands.h"
#include "mod_profile/profile_messages.h"

namespace kestrine::mod_profile {
namespace {

namespace fs = std::filesystem;
using testing::message_of;
using testing::PackageFile;
using Files = std::map<std::string, std::string>;

// The step's target receipt of one path, or an empty one.
TargetReceipt receipt_of(const InstallStep& step, std::string_view path) {
  // The targets are optional, so a step without them counts as an empty list. value_or returns a
  // temporary that lives until the loop ends, and the match is returned as a copy, so the caller
  // holds nothing that refers into it.
  for (const TargetReceipt& target : step.targets.value_or(std::vector<TargetReceipt>())) {
    if (target.relative_path == path) return target;
  }
  // A missing path gives a default receipt instead of a failure here. Comparing it with the
  // expected receipt then fails in the test and prints both.
  return {};
}

// Plays the caller's side of the command: it holds the observed files and protected paths that
// apply() passes along, and the tests change them to vary the request. The members are public
// because the refusal cases reach into them from lambdas outside the class.
class PackageApplication : public ::testing::Test {
 public:
  // The base mod has to be installed before it is observed. The observations are taken once and
  // not refreshed, so a test that edits Mods/Base.dll afterwards makes the folder differ from what
  // the command is told to expect.
  PackageApplication() {
    testing::install_base_mod(game());
    expected_files = testing::observed_base_mod(game());
    protected_paths = testing::protected_base_mod(game());
  }

  const fs::path& game() const { return sample.folder(); }
  // Reads the profile from the folder at each call, so comparing a command's answer with it shows
  // that the answer was really written.
  ModProfileRead stored() const { return testing::stored_profile(game()); }

  fs::path archive(const std::string& name, const std::vector<PackageFile>& files) const {
    return testing::write_zip_file(sample.tree().path(name), files);
  }
  static std::string digest_of(const fs::path& file) { return sha256_hex(testing::read_file(file)); }
  // A profile of this folder with nothing but the plan, stored without the page's checks.
  ModProfile game_profile_with(InstallPlan plan) const {
    ModProfile profile = sample.empty_profile();
    profile.pending_plan = std::move(plan);
    return profile;
  }

  // A plan of `steps`, the step at `downloaded` marked downloaded with the digest given.
  void plan(std::vector<InstallStep> steps, size_t downloaded, const std::string& digest) {
    // The plan has to be stored before one of its steps can be marked, because `downloaded` is an
    // index into the steps just written. In a plan of alpha and foo, 1 marks foo and leaves alpha
    // planned.
    testing::write_catalog_plan(game(), std::move(steps), processes, record);
    testing::mark_catalog_step_downloaded(game(), downloaded, digest, processes, record);
  }
  // The usual plan: install foo 1.0.0 from `source`.
  void plan_foo_install(const fs::path& source) {
    // The digest is taken from the archive as it is now. Rewriting the file at the same path later
    // therefore breaks the match with the recorded digest.
    plan({testing::sample_install_step(testing::sample_catalog_package("foo"))}, 0, digest_of(source));
  }

  // The two optionals mean different things. Without the argument the revision stored at that
  // moment is used; an argument holding an empty optional says the caller saw no profile at all. A
  // plain string is passed on as the revision, which is how a stale one is offered.
  Result<ModProfileRead> apply(std::string_view package_id, const fs::path& source,
                               std::optional<std::optional<std::string>> revision = std::nullopt) {
    return apply_mod_profile_package(game().string(), revision ? *revision : stored().revision, package_id,
                                     source.string(), expected_files, protected_paths, processes, record);
  }

  // Members are initialized in the order they are declared, and those below depend on it:
  // proc_tree makes its folder in the sample's tree, processes reads proc_tree's root, and foo_1
  // calls archive(), which writes into the same tree. Moving `sample` down would use it before it
  // exists.
  testing::SampleGame sample;
  testing::FakeProcTree proc_tree{sample.tree().make_dir("proc")};
  platform::ProcProcessList processes{proc_tree.root()};
  SharedServerProcessRecord record;
  std::vector<ExpectedFile> expected_files;
  std::vector<ProtectedPath> protected_paths;
  // The default package, written for each test before the constructor's body runs. It holds
  // Mods/Foo.dll with the content "foo 1" and the manifest of foo 1.0.0.
  const fs::path foo_1 = archive("foo-1.zip", testing::catalog_mod_files("foo", "Foo", "1.0.0", "foo 1"));
};

TEST_F(PackageApplication, InstallsThePackageAndRecordsTheStepApplied) {
  plan_foo_install(foo_1);
  // Kept from before the command so that it can be offered again below, once the command has
  // stored a newer profile.
  const std::string planned_revision = *stored().revision;
  const fs::path workspace = game() / stored().profile->rollback->workspace;

  auto applied = apply("FOO", foo_1);  // the ID by match key
  ASSERT_TRUE(applied) << applied.error().message;
  // The command's answer has to equal a fresh read, revision included, since a caller passes that
  // revision to its next command.
  EXPECT_EQ(*applied, stored());
  EXPECT_EQ(testing::read_file(game() / "Mods/Foo.dll"), "foo 1");
  EXPECT_EQ(testing::read_file(game() / "Mods/Foo/manifest.json"), testing::catalog_manifest_json("foo", "1.0.0"));

  const ModProfile& profile = *applied->profile;
  const InstallStep& step = profile.pending_plan->steps[0];
  EXPECT_EQ(step.status, kStatusApplied);
  ASSERT_TRUE(step.targets);
  ASSERT_EQ(step.targets->size(), 2u);
  // A receipt holds the path, the digest of what was there before and the digest of what replaced
  // it. Nothing was at Mods/Foo.dll, so the middle value is empty.
  EXPECT_EQ(receipt_of(step, "Mods/Foo.dll"), (TargetReceipt{"Mods/Foo.dll", std::nullopt, sha256_hex("foo 1")}));
  EXPECT_EQ(profile.packages.back(), step.package);
  // The recovery point knows the step's files: a rollback removes them again.
  ASSERT_EQ(profile.rollback->receipts.size(), 1u);
  EXPECT_EQ(profile.rollback->receipts[0].package_id, "foo");
  EXPECT_TRUE(fs::exists(workspace / "receipt-0.json"));

  // Only the profile, the lock file and the recovery point are left beside the package's files.
  for (const auto& entry : fs::directory_iterator(game())) {
    const std::string name = entry.path().filename().string();
    EXPECT_FALSE(name.starts_with(".kestrine-profile-")) << name;
    EXPECT_FALSE(name.starts_with(".corvane-update-")) << name;
  }

  // Both reasons to refuse hold here, an old revision and a plan with no step left. The answer
  // shows that the revision is judged first; the next call passes the current one and so reaches
  // the plan.
  EXPECT_EQ(message_of(apply("foo", foo_1, planned_revision)), kProfileChanged);
  EXPECT_EQ(message_of(apply("foo", foo_1)), kIncompleteProfile) << "every step is applied";
}

// The archive ships Mods/Foo.dll, but the installed package is disabled and its assembly lies at
// Mods/Foo.disabled. The new assembly must land there, or the update would enable the package and
// leave the old file beside it.
TEST_F(PackageApplication, UpdatesADisabledPackageInItsDisabledPlaces) {
  // settings.txt is in neither the archive nor the expected files. It stands for a file added
  // beside the mod, which an update has to leave in place.
  testing::write_files(game(), {{"Mods/Foo.disabled", "foo 1"},
                                {"Mods/Foo/manifest.json", testing::catalog_manifest_json("foo", "1.0.0")},
                                {"Mods/Foo/settings.txt", "kept"}});
  const fs::path foo_2 = archive("foo-2.zip", testing::catalog_mod_files("foo", "Foo", "2.0.0", "foo 2"));
  InstallStep step = testing::sample_install_step(testing::sample_catalog_package("foo", "2.0.0"));
  step.action = kActionUpdate;
  // The wanted state stays disabled, in line with the observation below, which also records the
  // package as disabled with its assembly at Mods/Foo.disabled.
  step.package.enabled = false;
  step.before = testing::installed_observation(game(), "foo", "1.0.0", false, "Mods/Foo/manifest.json", "Mods/Foo",
                                               "Mods/Foo.disabled");
  plan({step}, 0, digest_of(foo_2));
  // The fixture observed the base mod alone, so the files of the package being updated are added
  // to what the command is told to expect.
  for (const ExpectedFile& file : testing::observed_mod_files(game(), "Mods/Foo/manifest.json", "Mods/Foo.disabled")) {
    expected_files.push_back(file);
  }

  auto applied = apply("foo", foo_2);
  ASSERT_TRUE(applied) << applied.error().message;
  EXPECT_EQ(testing::read_file(game() / "Mods/Foo.disabled"), "foo 2");
  EXPECT_FALSE(fs::exists(game() / "Mods/Foo.dll"));
  EXPECT_EQ(testing::read_file(game() / "Mods/Foo/settings.txt"), "kept");
  const InstallStep& done = applied->profile->pending_plan->steps[0];
  EXPECT_EQ(done.status, kStatusApplied);
  // The receipt names the place written to, not the archive's path, with the digest of "foo 1" as
  // the original and of "foo 2" as the replacement.
  EXPECT_EQ(receipt_of(done, "Mods/Foo.disabled"),
            (TargetReceipt{"Mods/Foo.disabled", sha256_hex("foo 1"), sha256_hex("foo 2")}));
  EXPECT_EQ(applied->profile->packages.back().version, "2.0.0");
}

// Every refusal leaves the installed files and the profile file exactly as they were.
struct Refusal {
  // Becomes the last part of the test's name, so it has to be unique among the cases and made of
  // letters, digits and underscores.
  std::string name;
  std::vector<PackageFile> archive;  // the package's files; foo 1.0.0 under Mods when empty
  // The whole message, compared exactly and not as a prefix.
  std::string expected;
  // Runs after the plan is downloaded and the page has read the profile's revision.
  std::function<void(PackageApplication&)> arrange = nullptr;
};

class PackageRefusals : public PackageApplication, public ::testing::WithParamInterface<Refusal> {};

TEST_P(PackageRefusals, LeaveTheGameFolderAndProfileAsTheyWere) {
  const Refusal& refusal = GetParam();
  const fs::path source = refusal.archive.empty() ? foo_1 : archive("package.zip", refusal.archive);
  plan_foo_install(source);
  // Taken before `arrange` and passed on explicitly. Had apply() looked the revision up itself, it
  // would pick up the one the stale-revision case has just stored, and that case would not be
  // refused.
  const std::optional<std::string> revision = stored().revision;
  if (refusal.arrange) refusal.arrange(*this);
  // Taken after `arrange`, so the edits a case makes itself belong to the state that has to
  // survive the refusal.
  const Files before = testing::game_files(game());
  EXPECT_EQ(message_of(apply("foo", source, revision)), refusal.expected);
  EXPECT_EQ(testing::game_files(game()), before);
  // This looks at the folder's direct entries, directories included, so a transaction workspace is
  // noticed even when it holds no files.
  for (const auto& entry : fs::directory_iterator(game())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".corvane-update-"));
  }
}

// The package's regular files come first and the extras after them, so a refused archive is a
// valid foo 1.0.0 but for what the case adds.
std::vector<PackageFile> foo_with(std::vector<PackageFile> extra) {
  std::vector<PackageFile> files = testing::catalog_mod_files("foo", "Foo", "1.0.0", "foo 1");
  files.insert(files.end(), extra.begin(), extra.end());
  return files;
}

std::string overlap(std::string_view path) {
  return fmt::format(
      "The archive would change another installed package at {}. Its files were preserved; resolve the overlapping "
      "package contents before retrying.",
      path);
}

// One text serves both ways of missing the count: no manifest for the package, and two of them in
// different folders.
const std::string kExactlyOneFoo = "The archive must contain exactly one manifest for the pinned package foo 1.0.0.";

// Cases with an empty file list use the regular archive and differ by what they arrange. The path
// spelled mods\base\b.txt is reported as Mods/Base/b.txt, so neither letter case nor the kind of
// slash lets an archive reach into another mod's folder.
INSTANTIATE_TEST_SUITE_P(
    Cases, PackageRefusals,
    ::testing::Values(
        Refusal{"AnArchiveThatNoLongerMatchesItsDigest", {}, std::string(kArchiveDigestChanged),
                [](PackageApplication& t) {
                  // The path stays the same and the content changes after the digest was recorded,
                  // so comparing the archive's bytes is what can tell the difference.
                  testing::write_zip_file(t.foo_1, testing::catalog_mod_files("foo", "Foo", "1.0.0", "tampered"));
                }},
        Refusal{"AFileInAnotherModsFolder", foo_with({{"Mods/Base/extra.txt", "x"}}), overlap("Mods/Base/extra.txt")},
        Refusal{"AnotherModsFolderSpelledOtherwise", foo_with({{"mods\\base\\b.txt", "x"}}),
                overlap("Mods/Base/b.txt")},
        Refusal{"AnotherModsAssembly", foo_with({{"Mods/Base.dll", "replaced"}}), overlap("Mods/Base.dll")},
        Refusal{"TwoManifestsOfThePackage",
                foo_with({{"Libs/Foo/manifest.json", testing::catalog_manifest_json("foo", "1.0.0")}}), kExactlyOneFoo},
        Refusal{"NoManifest", {{"Mods/Foo.dll", "foo 1"}}, kExactlyOneFoo},
        Refusal{"AManifestAlreadyInPlaceForANewInstall", {}, std::string(kInstallLocationConflict),
                [](PackageApplication& t) { testing::write_files(t.game(), {{"Mods/Foo/manifest.json", "{}"}}); }},
        Refusal{"AnObservedFileChanged", {},
                "Mods/Base.dll changed before package commit. The pending plan was preserved; refresh before retrying.",
                [](PackageApplication& t) { testing::overwrite_file(t.game() / "Mods/Base.dll", "patched"); }},
        Refusal{"AStaleRevision", {}, std::string(kProfileChanged),
                [](PackageApplication& t) {
                  // Another writer stored the profile since the page read it.
                  const fs::path lock = t.game() / kProfileLockFileName;
                  // White space after the JSON does not change the data it holds. The refusal
                  // shows that the revision follows the file's bytes, not the profile read from
                  // them.
                  testing::overwrite_file(lock, testing::read_file(lock) + "\n");
                }},
        Refusal{"TooManyProtectedPaths", {}, "Too many installed package paths for this plan.",
                [](PackageApplication& t) { t.protected_paths.resize(kMaxProtectedPaths + 1, t.protected_paths[0]); }}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return info.param.name; });

TEST_F(PackageApplication, ProtectedFoldersCoverTheirContentsOnlyAndUnchangedFilesPass) {
  // A file byte-identical to the one the package ships is not changed, so not a conflict; a
  // protected folder does not cover a sibling whose name merely begins alike.
  testing::write_files(game(), {{"Mods/Base/shared.txt", "same"}});
  // Mods/BaseExtras begins with the text Mods/Base, so a plain prefix comparison would take a.dll
  // for a file of the base mod. A folder has to match up to a path separator.
  const fs::path source = archive("foo-shared.zip", [] {
    auto files = testing::catalog_mod_files("foo", "Foo", "1.0.0", "foo 1");
    files.push_back({"Mods/Base/shared.txt", "same"});
    files.push_back({"Mods/BaseExtras/a.dll", "a"});
    return files;
  }());
  plan_foo_install(source);
  auto applied = apply("foo", source);
  ASSERT_TRUE(applied) << applied.error().message;
  EXPECT_EQ(testing::read_file(game() / "Mods/BaseExtras/a.dll"), "a");
}

// The limit itself is accepted, and one path more is the refusal case above. Both lists repeat a
// single path, so what is counted is the entries and not the distinct paths.
TEST_F(PackageApplication, AcceptsUpTo4096ProtectedPaths) {
  plan_foo_install(foo_1);
  protected_paths.resize(kMaxProtectedPaths, protected_paths[0]);
  auto applied = apply("foo", foo_1);
  EXPECT_TRUE(applied) << applied.error().message;
}

TEST_F(PackageApplication, OnlyTheNextDownloadedCatalogStepIsApplied) {
  InstallStep alpha = testing::sample_install_step(testing::sample_catalog_package("alpha"));
  InstallStep foo = testing::sample_install_step(testing::sample_catalog_package("foo"));
  plan({alpha, foo}, 1, digest_of(foo_1));
  // The first unfinished step is alpha, still planned: foo waits, even though it is downloaded.
  EXPECT_EQ(message_of(apply("foo", foo_1)), kNotNextDownloadedStep);
  // Being the next step is not enough either: alpha is first in line but was not downloaded, and
  // it gets the same answer as foo, which was downloaded but is not first.
  EXPECT_EQ(message_of(apply("alpha", foo_1)), kNotNextDownloadedStep);
}

TEST_F(PackageApplication, NativeAndPreservedStepsAreNotAppliedHere) {
  // Neither can be written by the page; a profile written by other means can still hold them.
  ASSERT_TRUE(write_profile_lock(game(), game_profile_with(testing::sample_native_pack_plan({2}))));
  EXPECT_EQ(message_of(apply("kestrine.p0", foo_1)), kResumeNativeFromNativePackages);

  InstallStep preserved = testing::sample_install_step(testing::sample_catalog_package("foo"));
  preserved.action = kActionPreserve;
  // With the status already downloaded and no other step ahead of it, the action is what is left
  // to refuse the step for.
  preserved.status = kStatusDownloaded;
  preserved.before = testing::installed_observation(game(), "foo", "1.0.0", true, "Mods/Foo/manifest.json",
                                                    "Mods/Foo", "Mods/Foo.dll");
  InstallPlan plan;
  plan.id = "preserve";
  plan.requested_roots = {"foo"};
  plan.steps = {preserved};
  ASSERT_TRUE(write_profile_lock(game(), game_profile_with(plan)));
  EXPECT_EQ(message_of(apply("foo", foo_1)), kNotNextDownloadedStep);
}

TEST_F(PackageApplication, AFolderWithoutProfileOrPlanHasNothingToApply) {
  // The folder has no profile, so the empty revision is the right one to pass. The refusal is then
  // about the missing profile and not about a changed one.
  EXPECT_EQ(message_of(apply("foo", foo_1, std::optional<std::string>())), kIncompleteProfile);
  ASSERT_TRUE(write_profile_lock(game(), sample.empty_profile()));
  EXPECT_EQ(message_of(apply("foo", foo_1)), kIncompleteProfile);
}

TEST_F(PackageApplication, AStepThatCouldNotBeRecordedAppliedIsNeverCommitted) {
  // The step's own hook, on a profile that fits with the step "applying" but not once the step is
  // "applied" and its package recorded: the files must not change, or the plan could never end.
  const std::vector<PackageFile> files = testing::catalog_mod_files("foo", "Foo", "1.0.0", "foo 1");
  const fs::path staging = sample.tree().make_dir("staging");
  testing::write_files(staging, files);
  // Planned from the same content that was put into staging, in the form the hook receives it: the
  // changes, and the folder that holds the new files.
  const std::vector<UpdateTarget> changes = testing::plan_changes(
      game(), {{files[0].path, files[0].content}, {files[1].path, files[1].content}});

  for (const bool applied_fits : {true, false}) {
    SCOPED_TRACE(applied_fits ? "the applied step fits" : "only the applying step fits");
    ModProfile profile = sample.empty_profile();
    InstallStep step = testing::sample_install_step(testing::sample_catalog_package("foo"));
    step.status = kStatusDownloaded;
    profile.archives = {testing::pin_archive(step.package)};
    profile.pending_plan = InstallPlan{"plan", {"foo"}, {step}, std::nullopt};

    // The padding is measured on a copy that is already in its later state, and the archives that
    // carry it are then moved to the real profile. So the step is stored as downloaded, yet grows
    // to the byte limit when it becomes applying or, in the first round, applied.
    ModProfile padded = profile;
    padded.pending_plan->steps[0].status = kStatusApplying;
    padded.pending_plan->steps[0].targets = build_target_receipts(changes);
    // Recording the step applied also adds its package to the profile, which takes more bytes.
    // Without this call the applying form fills the limit and the applied form no longer fits.
    if (applied_fits) mark_plan_step_applied(padded, 0);
    testing::pad_profile_to(padded, kProfileLockByteLimit);
    profile.archives = padded.archives;
    ASSERT_TRUE(write_profile_lock(game(), profile));
    const std::optional<std::string> revision = stored().revision;

    const std::vector<ExpectedFile> no_files;
    const std::vector<ProtectedKey> no_keys;
    StagedPackageContext context{game(), no_files, profile, 0, no_keys};
    const Status hooked = apply_staged_profile_package(context, changes, staging);
    if (applied_fits) {
      EXPECT_EQ(message_of(hooked), "(passes)");
      // The hook ends with the step applying. Recording it applied comes later, so room for that
      // has to be checked here, before any file is changed.
      EXPECT_EQ(stored().profile->pending_plan->steps[0].status, kStatusApplying);
    } else {
      EXPECT_EQ(message_of(hooked), kIncompleteProfile);
      // An equal revision shows that the refusal came before the profile was written, so the step
      // is still downloaded on disk.
      EXPECT_EQ(stored().revision, revision);
      EXPECT_TRUE(encode_profile_lock(game(), context.profile)) << "the applying step alone fits";
    }
  }
}

// Installing this archive would leave the old Mods/Foo/manifest.json beside the new one in
// Mods/FooData, and the folder would then hold two manifests for foo.
TEST_F(PackageApplication, AnUpdateMustReplaceTheInstalledManifestWhereItIs) {
  testing::write_files(game(), testing::catalog_mod_files("foo", "Foo", "1.0.0", "foo 1"));
  // The new version moved its manifest into another folder.
  const fs::path moved = archive("foo-moved.zip", {{"Mods/Foo.dll", "foo 2"},
                                                   {"Mods/FooData/manifest.json",
                                                    testing::catalog_manifest_json("foo", "2.0.0")}});
  InstallStep step = testing::sample_install_step(testing::sample_catalog_package("foo", "2.0.0"));
  step.action = kActionUpdate;
  step.before = testing::installed_observation(game(), "foo", "1.0.0", true, "Mods/Foo/manifest.json", "Mods/Foo",
                                               "Mods/Foo.dll");
  plan({step}, 0, digest_of(moved));
  const Files before = testing::game_files(game());
  EXPECT_EQ(message_of(apply("foo", moved)), kManifestNotReplaced);
  EXPECT_EQ(testing::game_files(game()), before);
}

}  // namespace
}  // namespace kestrine::mod_profile
