/*
 * Drives the review and the install of one native package ZIP against a sample game folder, then
 * compares the answers with the bytes on disk. A review returns the profile revision, the
 * archive's SHA-256 and a plan id if one is pending; the install takes these back and refuses when
 * one of them no longer holds. The tests go from a fresh install to an update, then to stale
 * reviews, a swapped ZIP, a pending plan and a file that appears in mid-install. The refusal cases
 * also check that package files already on disk stay as they were.
 */
#include "native_packages/native_install.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "base/fault_injection.h"
#include "base/sha256.h"
#include "fixtures/mod_packages.h"
#include "fixtures/native_samples.h"
#include "fixtures/native_zips.h"
#include "fixtures/pack_steps.h"
#include "fixtures/processes.h"
#include "fixtures/profile_samples.h"
#include "fixtures/temp_tree.h"
#include "fixtures/update_workspace.h"
#include "game_facts/native_guards.h"
#include "mod_profile/profile_commands.h"
#include "mod_profile/profile_lock.h"
#include "game_facts/native_guards.h"
#include "native_packages/native_archive.h"

namespace kestrine::native_packages {
namespace {

namespace fs = std::filesystem;
using mod_profile::ModProfileRead;
using testing::message_of;
using testing::NativePackageSample;
using Files = std::map<std::string, std::string>;

// The id stays the same for each number, so a second version is an update of the first and not
// another package. The DLL's content carries the number, which lets a comparison of bytes tell
// which version is in place.
NativePackageSample package_version(const std::string& number, std::vector<testing::PackageFile> extra = {}) {
  return NativePackageSample{.id = "kestrine.example", .version = number, .extra_files = std::move(extra),
                           .dll_content = "dll of " + number};
}

// The members depend on their order: the game path refers into the sample, the process tree is a
// folder made inside the sample's tree, and the process list reads from that tree's root. Moving
// one above what it uses would initialise it from a member that does not exist yet.
class NativeInstall : public ::testing::Test {
 protected:
  testing::SampleGame sample;
  const fs::path& game = sample.folder();
  testing::FakeProcTree proc_tree{sample.tree().make_dir("proc")};
  platform::ProcProcessList processes{proc_tree.root()};
  SharedServerProcessRecord server_record;

  // The ZIPs go beside the game folder, not into it, so they never show up among the game's files.
  fs::path zip(const NativePackageSample& package, const std::string& name) const {
    return testing::write_native_zip(sample.tree().path("zips/" + name), package);
  }
  Result<NativePackageReview> review(const fs::path& source) {
    return inspect_native_package(game.string(), source.string(), processes, server_record);
  }
  // Only the revision, the archive hash and the plan id are carried over from the review. A test
  // can therefore imitate a stale or mismatched review by changing one of these three in a copy.
  Result<ModProfileRead> install(const fs::path& source, const NativePackageReview& reviewed) {
    return install_native_package(game.string(), source.string(), reviewed.profile_revision, reviewed.archive.sha256,
                                  reviewed.plan_id, processes, server_record);
  }
  // Review, then install what was reviewed; fails the test on a refusal.
  ModProfileRead review_and_install(const fs::path& source) {
    auto reviewed = review(source);
    EXPECT_TRUE(reviewed) << reviewed.error().message;
    if (!reviewed) return {};
    auto installed = install(source, *reviewed);
    EXPECT_TRUE(installed) << installed.error().message;
    return installed ? *installed : ModProfileRead{};
  }
  // Reads the profile back from disk, so that a test can hold what the install answered against
  // what it really wrote.
  ModProfileRead stored() const { return mod_profile::read_profile_lock(game).value(); }
  // The package's folder and the profile file, as bytes.
  Files package_files() const {
    Files files;
    // Only paths under Kestrine/ are kept. The profile file lies in the game's root and so is not
    // part of this map; tests compare it through profile_bytes.
    for (const auto& [path, content] : testing::game_files(game)) {
      if (path.starts_with("Kestrine/")) files[path] = content;
    }
    return files;
  }
  // Raw bytes and not a parsed profile, because the revision is the SHA-256 of exactly these
  // bytes.
  std::string profile_bytes() const { return testing::read_file(game / "kestrine-profile.lock.json"); }
};

TEST_F(NativeInstall, ReviewsThenInstallsIntoAFolderWithoutAProfile) {
  const fs::path source = zip(package_version("1.0.0"), "v1.zip");
  auto reviewed = review(source);
  ASSERT_TRUE(reviewed) << reviewed.error().message;
  EXPECT_EQ(reviewed->action, "install");
  // With no profile on disk there is no revision, and the install expects that absence back: an
  // empty revision means that no profile existed at review time.
  EXPECT_FALSE(reviewed->profile_revision);
  EXPECT_FALSE(reviewed->plan_id);
  EXPECT_EQ(reviewed->notices, std::vector<std::string>(std::begin(kReviewNotices), std::end(kReviewNotices)));
  EXPECT_EQ(reviewed->archive.sha256, sha256_hex(testing::read_file(source)));
  EXPECT_FALSE(fs::exists(game / "kestrine-profile.lock.json"));  // a review writes nothing
  // The first twelve characters pin down that the archive is the first key of the JSON text and
  // that its value is an object.
  EXPECT_EQ(json::to_text(*reviewed).substr(0, 12), R"({"archive":{)");

  auto installed = install(source, *reviewed);
  ASSERT_TRUE(installed) << installed.error().message;
  // The answer's revision belongs to the file as it stands after the last write, so it can serve
  // as the expected revision of the next command.
  EXPECT_EQ(installed->revision, sha256_hex(profile_bytes()));
  EXPECT_EQ(installed->profile, stored().profile);
  const auto& profile = *installed->profile;
  EXPECT_EQ(profile.schema_version, 2u);  // the checkpoint of the plan stays
  EXPECT_FALSE(profile.pending_plan);
  EXPECT_EQ(profile.requested_roots, std::vector<std::string>{"kestrine.example"});
  ASSERT_EQ(profile.packages.size(), 1u);
  EXPECT_EQ(profile.packages[0].version, "1.0.0");
  EXPECT_EQ(profile.packages[0].archive_sha256, reviewed->archive.sha256);
  EXPECT_EQ(profile.packages[0].native, reviewed->archive);
  ASSERT_EQ(profile.archives.size(), 1u);
  // A ZIP picked from disk has no download address, so its pin is named by its own hash.
  EXPECT_EQ(profile.archives[0].url, "urn:sha256:" + reviewed->archive.sha256);
  ASSERT_TRUE(profile.rollback);
  // The plan id is "native-", a run of digits, and the first 12 characters of the archive's hash.
  // regex_match must cover the whole id, so an extra suffix would fail here.
  EXPECT_TRUE(std::regex_match(profile.rollback->plan_id,
                               std::regex("native-[0-9]+-" + reviewed->archive.sha256.substr(0, 12))));
  // A package without extra files consists of its manifest and its DLL, which is why other tests
  // here expect exactly two files.
  EXPECT_EQ(package_files(),
            (Files{{"Kestrine/Mods/Example/corvane.mod.json", testing::native_manifest_json(package_version("1.0.0"))},
                   {"Kestrine/Mods/Example/Example.dll", "dll of 1.0.0"}}));
  // Nothing of the install is left behind but the recovery point.
  for (const auto& entry : fs::directory_iterator(game)) {
    const std::string name = entry.path().filename().string();
    EXPECT_FALSE(name.starts_with(".kestrine-profile-") || name.starts_with(".corvane-update-")) << name;
  }
}

TEST_F(NativeInstall, ANewerVersionReplacesThePackageFilesAndKeepsTheUsersSettings) {
  // Old.dll is only in version 1, the config file is in both, and Data/new.json is only in version
  // 2. One update thus has to remove a file, keep one and add one.
  review_and_install(
      zip(package_version("1.0.0", {{"Old.dll", "old"}, {"config/example.cfg", "defaults 1"}}), "v1.zip"));
  // The edit comes after the install, so the text on disk equals neither version's defaults and
  // can only survive if the update leaves the file alone.
  sample.tree().write("game/Kestrine/Mods/Example/config/example.cfg", "the user's choice");

  const fs::path v2 =
      zip(package_version("2.0.0", {{"config/example.cfg", "defaults 2"}, {"Data/new.json", "{}"}}), "v2.zip");
  auto reviewed = review(v2);
  ASSERT_TRUE(reviewed) << reviewed.error().message;
  EXPECT_EQ(reviewed->action, "update");
  EXPECT_EQ(reviewed->profile_revision, sha256_hex(profile_bytes()));
  auto installed = install(v2, *reviewed);
  ASSERT_TRUE(installed) << installed.error().message;

  EXPECT_EQ(
      package_files(),
      (Files{{"Kestrine/Mods/Example/Data/new.json", "{}"},
             {"Kestrine/Mods/Example/Example.dll", "dll of 2.0.0"},
             {"Kestrine/Mods/Example/config/example.cfg", "the user's choice"},
             {"Kestrine/Mods/Example/corvane.mod.json", testing::native_manifest_json(package_version("2.0.0"))}}));
  const auto& profile = *installed->profile;
  ASSERT_EQ(profile.packages.size(), 1u);
  EXPECT_EQ(profile.packages[0].version, "2.0.0");
  EXPECT_EQ(profile.packages[0].native, reviewed->archive);
  EXPECT_EQ(profile.requested_roots, std::vector<std::string>{"kestrine.example"});
  // The pin of version 1 stays beside that of version 2, although only one package is installed.
  EXPECT_EQ(profile.archives.size(), 2u);

  // The same ZIP once more: its pin is there already.
  const Files files = package_files();
  // Still two pins, not three: installing an archive that is already pinned adds no second entry
  // for it.
  EXPECT_EQ(review_and_install(v2).profile->archives.size(), 2u);
  EXPECT_EQ(package_files(), files);
}

TEST_F(NativeInstall, RefusesWhatChangedSinceTheReviewBeforeWritingAnything) {
  review_and_install(zip(package_version("1.0.0"), "v1.zip"));
  const fs::path v2 = zip(package_version("2.0.0"), "v2.zip");
  const NativePackageReview reviewed = review(v2).value();
  const std::string before = profile_bytes();
  const Files files = package_files();

  // Each copy differs from the valid review in a single field, so the expected sentence shows
  // which check refused it. An empty revision claims that no profile existed, and a plan id claims
  // a pending plan where there is none.
  NativePackageReview stale_revision = reviewed;
  stale_revision.profile_revision.reset();
  NativePackageReview made_up_revision = reviewed;
  made_up_revision.profile_revision = testing::sample_sha256('0');
  NativePackageReview made_up_plan = reviewed;
  made_up_plan.plan_id = "native-1-aaaaaaaaaaaa";
  NativePackageReview other_zip = reviewed;
  other_zip.archive.sha256 = testing::sample_sha256('0');
  struct Case {
    std::string name;
    NativePackageReview reviewed;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no revision while a profile exists", stale_revision, std::string(mod_profile::kProfileChanged)},
      {"another revision", made_up_revision, std::string(mod_profile::kProfileChanged)},
      {"a plan that is not pending", made_up_plan, std::string(kPendingInstallChanged)},
      {"the ZIP changed since review", other_zip, std::string(kReviewedZipChanged)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message_of(install(v2, c.reviewed)), c.message);
    // Checked after each case, since a refusal that had already written something would also spoil
    // the starting point of the cases after it.
    EXPECT_EQ(profile_bytes(), before);
    EXPECT_EQ(package_files(), files);
  }

  // A missing dependency stops the review and the install alike, and a running game every command.
  const fs::path needs = zip({.id = "kestrine.needs", .folder = "Needs", .required = {{"kestrine.core", "1.0.0"}}},
                             "needs.zip");
  const std::string unmet = "kestrine.needs requires native mod kestrine.core at exactly 1.0.0. Install a compatible "
                            "dependency first; this package was not applied.";
  EXPECT_EQ(message_of(review(needs)), unmet);
  // The copy keeps the current revision and takes the true hash of the ZIP that needs the
  // dependency. Both checks pass, and the unmet requirement is the only reason left to refuse.
  NativePackageReview needs_review = reviewed;
  needs_review.archive.sha256 = sha256_hex(testing::read_file(needs));
  EXPECT_EQ(message_of(install(needs, needs_review)), unmet);
  // This has to come last: the process entry stays in the fake tree, and from here on each review
  // or install is refused because of it. The command line ends in a NUL, as in Linux's /proc.
  proc_tree.add("4242", std::string("SonsOfTheForest.exe") + '\0');
  EXPECT_EQ(message_of(review(v2)), std::string(kCloseGameAndServer));
  EXPECT_EQ(message_of(install(v2, reviewed)), std::string(kCloseGameAndServer));
  EXPECT_EQ(profile_bytes(), before);
  EXPECT_EQ(package_files(), files);
}

// The reviewed ZIP swapped for a FIFO or a link before the install is refused at once, as every
// archive reader refuses it, before the game's lock is taken. Each install runs in a child with a
// deadline: one that waited on the FIFO would never end.
TEST_F(NativeInstall, AFifoOrALinkInPlaceOfTheReviewedZipIsRefusedAtOnce) {
  const fs::path source = zip(package_version("1.0.0"), "v1.zip");
  // The review sees the real ZIP, which is then moved aside. That frees its path for the FIFO or
  // the link while the reviewed hash stays right for the kept file.
  const NativePackageReview reviewed = review(source).value();
  const fs::path kept = sample.tree().path("zips/kept.zip");
  fs::rename(source, kept);
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string message;
  };
  const Case cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(source.c_str(), 0600), 0); }, std::string(kArchiveNotRegular)},
      {"a link to the reviewed ZIP", [&] { fs::create_symlink(kept, source); },
       "Refusing to update through a linked path: " + source.string()},
  };
  // The child has its own copy of memory, so its message comes back to the test through this file.
  const fs::path answer = sample.tree().path("answer");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    auto status = testing::run_in_child(
        [&] {
          testing::overwrite_file(answer, message_of(install(source, reviewed)));
          return 0;
        },
        std::chrono::minutes(2), "the install from a swapped ZIP");
    // A normal exit with 0 is required before the file is read; otherwise the answer could be the
    // one left by the previous case.
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_EQ(testing::read_file(answer), c.message);
    EXPECT_EQ(package_files(), Files{});
    // Clears the path for the next case, and after the last one for the rename that puts the
    // reviewed ZIP back.
    fs::remove(source);
  }
  // Nothing holds the game: the reviewed ZIP itself still installs.
  fs::rename(kept, source);
  // The old review is still good because the refused installs left no profile behind. message_of
  // gives "(passes)" for a result that is not an error.
  EXPECT_EQ(message_of(install(source, reviewed)), "(passes)");
  EXPECT_EQ(package_files().size(), 2u);
}

TEST_F(NativeInstall, ResumesAPendingPlanOnlyWithItsOwnZip) {
  const fs::path source = zip(package_version("1.0.0"), "v1.zip");
  const NativePackageReview first = review(source).value();
  // The install stopped after recording its plan: the step is "downloaded", no file installed yet.
  {
    auto crashed = install_native_package(game.string(), source.string(), std::nullopt, first.archive.sha256,
                                          std::nullopt, testing::UnreadableProcessList(platform::ProcessListFailure::Stage::Open, 13),
                                          server_record);
    ASSERT_FALSE(crashed);
  }
  // The process list could not be read: nothing at all was written.
  EXPECT_FALSE(fs::exists(game / "kestrine-profile.lock.json"));

  mod_profile::ModProfile profile = sample.empty_profile();
  // The state of a cut-off install is written by hand: an id ending in the ZIP's first 12 hash
  // characters, one step at "downloaded" without targets, and the archive's pin, but no installed
  // package.
  profile.pending_plan = mod_profile::InstallPlan{"native-7-" + first.archive.sha256.substr(0, 12), {"kestrine.example"}, {}, std::nullopt};
  mod_profile::InstallStep step;
  step.package = testing::sample_native_package(first.archive);
  step.action = "install";
  step.status = "downloaded";
  step.package.archive_sha256 = first.archive.sha256;
  profile.pending_plan->steps = {step};
  profile.archives = {{"kestrine.example", "1.0.0", "urn:sha256:" + first.archive.sha256, first.archive.sha256}};
  {
    auto written = mod_profile::write_profile_lock(game, profile);
    ASSERT_TRUE(written) << written.error().message;
  }

  const fs::path other = zip(package_version("1.0.1"), "other.zip");
  EXPECT_EQ(message_of(review(other)), std::string(kNotTheRecordedZip));
  auto resumed = review(source);
  ASSERT_TRUE(resumed) << resumed.error().message;
  EXPECT_EQ(resumed->action, "resume");
  EXPECT_EQ(resumed->plan_id, profile.pending_plan->id);
  // The copy has the right revision and plan id, and the true hash of the other ZIP. What refuses
  // it is that the plan was recorded for a different archive.
  NativePackageReview other_review = *resumed;
  other_review.archive.sha256 = sha256_hex(testing::read_file(other));
  EXPECT_EQ(message_of(install(other, other_review)), std::string(kZipNotThePlans));
  auto installed = install(source, *resumed);
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_FALSE(installed->profile->pending_plan);
  EXPECT_EQ(installed->profile->packages.size(), 1u);
  EXPECT_EQ(package_files().size(), 2u);

  // A pending plan of a native pack, or of the catalog, is resumed elsewhere.
  mod_profile::ModProfile pack = sample.empty_profile();
  // Each write replaces the whole profile, so only the kind of pending plan differs between the
  // two reviews that follow. The ZIP is the one that was accepted above.
  pack.pending_plan = testing::sample_native_pack_plan({2});
  ASSERT_TRUE(mod_profile::write_profile_lock(game, pack));
  EXPECT_EQ(message_of(review(source)), std::string(kResumePackPlan));
  mod_profile::ModProfile catalog = sample.empty_profile();
  catalog.pending_plan = testing::sample_catalog_plan("plan", "alpha");
  ASSERT_TRUE(mod_profile::write_profile_lock(game, catalog));
  EXPECT_EQ(message_of(review(source)), std::string(kFinishCatalogPlan));
}

TEST_F(NativeInstall, TheHookRefusesAFileThatAppearedAfterPlanningAndChangesNothing) {
  const fs::path source = zip(package_version("1.0.0"), "v1.zip");
  const NativePackageReview reviewed = review(source).value();
  // Another program drops a file where the package will write, after the plan was recorded and
  // just as the update begins: the two profile writes are done, the transaction's first step is next.
  int moves = 0;
  bool dropped = false;
  // The count goes up after the check, so the second move only brings it to 2 and the file is
  // dropped at the next operation, whatever its kind. The flag keeps later operations from writing
  // it again.
  auto plan = FaultPlan::observe([&](std::string_view what) {
    if (moves == 2 && !dropped) {
      dropped = true;
      sample.tree().write("game/Kestrine/Mods/Example/Example.dll", "someone else's");
    }
    if (what == "move") ++moves;
  });
  EXPECT_EQ(message_of(install(source, reviewed)),
            "Native package ownership or bytes changed at Kestrine/Mods/Example/Example.dll. Existing files were "
            "preserved.");
  EXPECT_TRUE(dropped);
  EXPECT_EQ(package_files(), (Files{{"Kestrine/Mods/Example/Example.dll", "someone else's"}}));
  // The plan stays pending after the refusal. Its step is still "downloaded" and has no targets,
  // so the profile does not claim the other program's file.
  const mod_profile::InstallStep step = stored().profile->pending_plan->steps.at(0);
  EXPECT_EQ(step.status, "downloaded");
  EXPECT_FALSE(step.targets);
}

}  // namespace
}  // namespace kestrine::native_packages
