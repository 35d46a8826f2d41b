/*
 * Feeds profiles to validate_mod_profile and check_profile_package and compares the outcome as
 * text. Most tests are tables of Case rows: expect_cases makes a fresh empty profile for a
 * SampleGame, lets the row's function change it, validates it, and expects either "(passes)" or an
 * exact message. The small builders at the top share one "mod<i>" naming, so the packages, plan
 * steps and receipts they make agree with each other and a row can break one rule while the others
 * hold. Lambdas inside the tests return such change functions, bound to a size or to a further
 * edit.
 */
#include "mod_profile/profile_validation.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/outside_hosts.h"
#include "fixtures/native_samples.h"
#include "fixtures/outcome_text.h"
#include "fixtures/profile_samples.h"
#include "mod_profile/profile_messages.h"
#include "mod_profile/retained_package_rules.h"

namespace kestrine::mod_profile {
namespace {

namespace fs = std::filesystem;
using testing::pin_archive;
using testing::SampleGame;
using testing::sample_catalog_package;
using testing::sample_install_step;
using testing::sample_sha256;

using testing::kIncomplete;
const std::string kOtherFolder = "kestrine-profile.lock.json belongs to a different game folder. It was preserved.";

using testing::message_of;

// Step i of plan_of and the receipt that receipts_at makes for index i both take their id from
// here, so a receipt for index 2 names the package of step 2 with no further work.
std::string id_of(size_t i) { return fmt::format("mod{}", i); }

// The ids are distinct on purpose: a duplicate id is answered with kIncomplete as well, so a
// repeated one would hide whether the count limit was checked.
std::vector<ProfilePackage> catalog_packages(size_t count) {
  std::vector<ProfilePackage> packages;
  for (size_t i = 0; i < count; ++i) packages.push_back(sample_catalog_package(id_of(i)));
  return packages;
}

// ids(3) gives mod0, mod1, mod2, which are also the first three steps of a plan from plan_of, so
// the list can serve as roots or as dependencies.
std::vector<std::string> ids(size_t count) {
  std::vector<std::string> out;
  for (size_t i = 0; i < count; ++i) out.push_back(id_of(i));
  return out;
}

// A plan of `count` install steps, the last one its root.
InstallPlan plan_of(size_t count) {
  InstallPlan plan;
  plan.id = "plan";
  for (size_t i = 0; i < count; ++i) plan.steps.push_back(sample_install_step(sample_catalog_package(id_of(i))));
  // With no steps, count - 1 would wrap around in size_t, so a fixed id stands in. It also keeps
  // the root list filled, so that an empty plan is not short of a root as well.
  plan.requested_roots = {count == 0 ? "mod0" : id_of(count - 1)};
  return plan;
}

// The first step applying, with `count` distinct targets, its archive pinned.
void apply_first_step(ModProfile& profile, size_t count) {
  // The profile must already hold a plan with at least one step. The reference points into the
  // profile, so the edits below land there directly.
  InstallStep& step = profile.pending_plan->steps[0];
  // A step past "planned" needs a pin that matches its package, so the pin is added together with
  // the new status.
  profile.archives.push_back(pin_archive(step.package));
  step.status = kStatusApplying;
  // Makes the list present but empty. With a count of 0 it stays that way, and the caller then
  // pushes its own targets.
  step.targets.emplace();
  for (size_t i = 0; i < count; ++i) {
    // The number in the path keeps the targets distinct, since two targets with the same path are
    // refused. The second value is the original digest, absent here, and the third the replacement
    // digest.
    step.targets->push_back({fmt::format("BepInEx/plugins/f{}.dll", i), std::nullopt, sample_sha256('1')});
  }
}

// Keeps the order and the repeats it is given, so that lists such as {3, 1} or {0, 2, 2} reach the
// validator as written.
std::vector<PackReceipt> receipts_at(const std::vector<uint64_t>& step_indexes) {
  std::vector<PackReceipt> receipts;
  for (uint64_t index : step_indexes) receipts.push_back(testing::sample_receipt(index, id_of(index)));
  return receipts;
}

// Replaces any checkpoint already there, so call it before editing the rollback. Schema 2 is
// needed because a checkpoint in schema 1 is refused, and "plan" is the id that plan_of gives its
// plan.
void with_checkpoint(ModProfile& profile) {
  profile.schema_version = 2;
  profile.rollback = testing::sample_checkpoint("plan");
}

struct Case {
  const char* what;
  // Receives an empty profile that passes as it stands, so whatever the function does decides the
  // outcome.
  std::function<void(ModProfile&)> change;
  std::string expected;  // empty: the profile passes
};

// A new profile for each row keeps one row's edits out of the next. EXPECT_EQ carries on after a
// failure, so one run reports all the rows that fail, each by its label.
void expect_cases(const SampleGame& game, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    ModProfile profile = game.empty_profile();
    c.change(profile);
    EXPECT_EQ(message_of(validate_mod_profile(game.folder(), profile)), c.expected.empty() ? "(passes)" : c.expected)
        << c.what;
  }
}

// One profile breaks several rules at once. Each round expects the message of the first rule still
// broken and then repairs just that one, so the sequence of messages pins down the order of the
// checks.
TEST(ProfileValidation, AnswersTheFirstBrokenRuleInItsOrder) {
  SampleGame game;
  // Broken in every rule that has a sentence of its own, with incomplete-data rules between them.
  ModProfile profile = game.empty_profile();
  profile.schema_version = 3;
  profile.game_root = game.tree().root().string();
  // One package more than the limit, which has to be answered before anything inside a package is
  // looked at.
  profile.packages = catalog_packages(kMaxProfilePackages + 1);
  NativeArchive archive = testing::sample_native_archive();
  // This path does not lie under Kestrine/Mods. The package is held back here and enters the
  // profile only when the package count is repaired, which brings up its own message next.
  archive.package_path = "Mods/Example";
  ProfilePackage broken_native = testing::sample_native_package(archive);
  // Must be set before apply_first_step appends its valid pin: the repair below erases the first
  // pin, and the valid one has to remain for the step.
  profile.archives = {{"a", "1", "u", "UPPER"}};
  profile.pending_plan = plan_of(1);
  apply_first_step(profile, 1);
  (*profile.pending_plan->steps[0].targets)[0].relative_path = "kestrine-profile.lock.json";
  profile.rollback = testing::sample_checkpoint("plan");
  profile.rollback->receipts = receipts_at({0});
  profile.rollback->receipts[0].package_id = id_of(0);
  // Differs from what retained_backup_path(0, 1) returns for target 1 of step 0, the value the
  // repair puts in later.
  profile.rollback->receipts[0].files.targets[1].backup_path = "backup/0/1";

  // Each entry pairs the message due now with the repair that uncovers the next one. The lambdas
  // edit the same profile by reference, so entries cannot be reordered on their own. The last
  // repair changes targets and status together, because a downloaded step may not carry targets
  // and an applying one needs them.
  const std::vector<std::pair<std::string, std::function<void()>>> order = {
      {"kestrine-profile.lock.json uses unsupported schema 3. Update Manager to read it; the file was preserved.",
       [&] { profile.schema_version = 2; }},
      {kOtherFolder, [&] { profile.game_root = game.folder().string(); }},
      {kIncomplete, [&] { profile.packages = {broken_native}; }},
      {"The native archive record must name one Kestrine/Mods package folder.", [&] { profile.packages.clear(); }},
      {kIncomplete, [&] { profile.archives.erase(profile.archives.begin()); }},
      {"The archive contains a reserved update path: kestrine-profile.lock.json",
       [&] { (*profile.pending_plan->steps[0].targets)[0].relative_path = "BepInEx/plugins/f0.dll"; }},
      {"Invalid retained pack target: BepInEx/config/alpha.cfg",
       [&] { profile.rollback->receipts[0].files.targets[1].backup_path = retained_backup_path(0, 1); }},
      // The step's targets differ from the receipt's.
      {kIncomplete, [&] { profile.pending_plan->steps[0].targets.reset(); profile.pending_plan->steps[0].status = "downloaded"; }},
  };
  // The message is compared before the repair runs, so a repair that does not take effect shows up
  // in the next round as the old message.
  for (const auto& [message, fix] : order) {
    EXPECT_EQ(message_of(validate_mod_profile(game.folder(), profile)), message);
    fix();
  }
  // Proves that the profile had no further fault beyond the ones repaired above.
  EXPECT_EQ(message_of(validate_mod_profile(game.folder(), profile)), "(passes)");
}

// Limits are tested in pairs, at n and at n + 1. The passing row shows that the rest of the
// profile is sound, so the refusal of its neighbour can only come from the one extra entry.
TEST(ProfileValidation, HoldsEveryLimitAndRefusesOnePast) {
  SampleGame game;
  // This and the next builders take a size and return the change function. The size is captured by
  // value because the builder's own call is over by the time the row runs.
  auto packages = [](size_t n) { return [n](ModProfile& p) { p.packages = catalog_packages(n); }; };
  auto roots = [](size_t n) { return [n](ModProfile& p) { p.requested_roots = ids(n); }; };
  auto pins = [](size_t n) {
    return [n](ModProfile& p) {
      // Distinct ids keep these from being repeats of one pin; sharing a digest between different
      // ids is accepted.
      for (size_t i = 0; i < n; ++i) p.archives.push_back({id_of(i), "1", "u", sample_sha256('a')});
    };
  };
  auto dependencies = [](size_t n) {
    // The dependencies name packages that are not in the profile. The row with 64 of them passes,
    // so an installed package may depend on something the profile does not list.
    return [n](ModProfile& p) { p.packages = {sample_catalog_package("a", "1.0.0", ids(n))}; };
  };
  auto steps = [](size_t n) { return [n](ModProfile& p) { p.pending_plan = plan_of(n); }; };
  auto plan_roots = [](size_t n) {
    return [n](ModProfile& p) {
      // Three steps make mod0 and mod1 real steps, so two roots are refused for their number and
      // not for naming an unknown step.
      p.pending_plan = plan_of(3);
      p.pending_plan->requested_roots = ids(n);
    };
  };
  // 64 independent steps, then steps that each depend on all of them.
  auto plan_dependencies = [](size_t total) {
    return [total](ModProfile& p) {
      p.pending_plan = plan_of(64);
      // For 1024 this adds 16 steps of 64 dependencies, 80 steps in total; for 1025 a further step
      // carries the last one. That stays within both the 128 steps of a plan and the 64
      // dependencies of a package, leaving the plan's total as the only limit crossed.
      for (size_t added = 0, i = 64; added < total; ++i) {
        const size_t n = std::min<size_t>(64, total - added);
        p.pending_plan->steps.push_back(sample_install_step(sample_catalog_package(id_of(i), "1.0.0", ids(n))));
        added += n;
      }
    };
  };
  auto targets = [](size_t n) {
    return [n](ModProfile& p) {
      p.pending_plan = plan_of(1);
      // The targets all belong to a single step, so the number of steps plays no part in the
      // result.
      apply_first_step(p, n);
    };
  };
  auto before_packages = [](size_t n) {
    return [n](ModProfile& p) {
      // The checkpoint must exist before its earlier packages can be set; the next two builders
      // begin the same way.
      with_checkpoint(p);
      p.rollback->before_packages = catalog_packages(n);
    };
  };
  auto before_roots = [](size_t n) {
    return [n](ModProfile& p) {
      with_checkpoint(p);
      p.rollback->before_requested_roots = ids(n);
    };
  };
  // There is no pending plan in these rows, so a step index is held only to the fixed range 0 to
  // 127 and not to a number of steps.
  auto receipts = [](std::vector<uint64_t> indexes) {
    return [indexes](ModProfile& p) {
      with_checkpoint(p);
      p.rollback->receipts = receipts_at(indexes);
    };
  };
  std::vector<uint64_t> all_slots;
  for (uint64_t i = 0; i < 128; ++i) all_slots.push_back(i);
  std::vector<uint64_t> one_too_many = all_slots;
  // The 129th receipt necessarily leaves the index range too, because indexes must rise strictly
  // and 0 to 127 has just 128 places. The row for index 128 alone tests the range by itself.
  one_too_many.push_back(128);
  auto text = [](std::string id) {
    return [id](ModProfile& p) {
      p.packages = {sample_catalog_package(id)};
      // A plain name, so that the id is the one field carrying the unusual text. The id limit
      // counts bytes, and the control characters refused include U+0085, written as its two UTF-8
      // bytes.
      p.packages[0].name = "Mod";
    };
  };

  expect_cases(game, {
      {"1024 packages", packages(1024), ""},
      {"1025 packages", packages(1025), kIncomplete},
      {"1024 requested roots", roots(1024), ""},
      {"1025 requested roots", roots(1025), kIncomplete},
      {"4096 archive pins", pins(4096), ""},
      {"4097 archive pins", pins(4097), kIncomplete},
      {"64 dependencies", dependencies(64), ""},
      {"65 dependencies", dependencies(65), kIncomplete},
      {"2048-byte ID", text(std::string(2048, 'i')), ""},
      {"2049-byte ID", text(std::string(2049, 'i')), kIncomplete},
      {"blank ID", text("   "), kIncomplete},
      {"ID with a tab", text("a\tb"), kIncomplete},
      {"ID with U+0085", text("a\xC2\x85"), kIncomplete},
      {"no steps", steps(0), kIncomplete},
      {"128 steps", steps(128), ""},
      {"129 steps", steps(129), kIncomplete},
      {"no plan root", plan_roots(0), kIncomplete},
      {"two roots without a pack", plan_roots(2), kIncomplete},
      {"128 roots of a pack", [](ModProfile& p) { p.pending_plan = testing::sample_native_pack_plan(std::vector<size_t>(128, 2)); },
       ""},
      {"129 roots of a pack", [](ModProfile& p) {
         p.pending_plan = testing::sample_native_pack_plan(std::vector<size_t>(128, 2));
         // The same plan passes in the row above with 128 roots. A plan without a pack gets one
         // root, as the two-root row shows, so the larger limit belongs to packs.
         p.pending_plan->requested_roots.push_back("kestrine.extra");
       }, kIncomplete},
      {"1024 plan dependencies", plan_dependencies(1024), ""},
      {"1025 plan dependencies", plan_dependencies(1025), kIncomplete},
      {"8192 targets", targets(8192), ""},
      {"8193 targets", targets(8193), kIncomplete},
      {"1024 earlier packages", before_packages(1024), ""},
      {"1025 earlier packages", before_packages(1025), kIncomplete},
      {"1024 earlier roots", before_roots(1024), ""},
      {"1025 earlier roots", before_roots(1025), kIncomplete},
      {"128 receipts", receipts(all_slots), ""},
      {"129 receipts", receipts(one_too_many), kIncomplete},
      {"step index 127", receipts({127}), ""},
      {"step index 128", receipts({128}), kIncomplete},
  });
}

// The stored folder is compared by the place it leads to, not by its spelling. A path that does
// not exist counts as incomplete data, while an existing but different folder gets the message
// about another game folder.
TEST(ProfileValidation, ChecksTheGameFolder) {
  SampleGame game;
  game.tree().make_dir("elsewhere");
  // Gives the game folder a second path. This overload throws when the link cannot be created, so
  // the test fails openly instead of checking a path that is not there.
  fs::create_directory_symlink(game.folder(), game.tree().path("link"));
  expect_cases(game, {
      {"relative parts", [&](ModProfile& p) { p.game_root = (game.folder() / ".." / "game" / ".").string(); }, ""},
      {"through a link", [&](ModProfile& p) { p.game_root = game.tree().path("link").string(); }, ""},
      {"missing folder", [&](ModProfile& p) { p.game_root = game.tree().path("gone").string(); }, kIncomplete},
      {"other folder", [&](ModProfile& p) { p.game_root = game.tree().path("elsewhere").string(); }, kOtherFolder},
      {"schema 0", [](ModProfile& p) { p.schema_version = 0; },
       "kestrine-profile.lock.json uses unsupported schema 0. Update Manager to read it; the file was preserved."},
  });
}

// Ids are equal regardless of case, so "Mod" and "mod" are duplicates. Pins with the same id and
// version may have different URLs but must agree on the digest: u1 and u2 pass with one digest and
// fail with two. Versions 1 and 2 of one id may differ in digest. Repeating id, version and URL is
// refused even when the digest is the same.
TEST(ProfileValidation, ComparesIdsAndPinsAsItsRulesSay) {
  SampleGame game;
  auto pinned = [](std::vector<ArchivePin> pins) { return [pins](ModProfile& p) { p.archives = pins; }; };
  const std::string a = sample_sha256('a');
  const std::string b = sample_sha256('b');
  expect_cases(game, {
      {"IDs differing in case", [](ModProfile& p) { p.packages = {sample_catalog_package("Mod"), sample_catalog_package("mod")}; },
       kIncomplete},
      {"roots differing in case", [](ModProfile& p) { p.requested_roots = {"Mod", "MOD"}; }, kIncomplete},
      // Without the backslash rule: these are two IDs.
      {"IDs with either slash", [](ModProfile& p) { p.requested_roots = {"a\\b", "a/b"}; }, ""},
      {"uppercase archive digest", [](ModProfile& p) {
         p.packages = {sample_catalog_package("a")};
         // Has the right length of 64 and uses hex letters, so the upper case is what gets it
         // refused.
         p.packages[0].archive_sha256 = std::string(64, 'A');
       }, kIncomplete},
      {"uppercase pin digest", pinned({{"a", "1", "u", std::string(64, 'F')}}), kIncomplete},
      {"two URLs, one digest", pinned({{"a", "1", "u1", a}, {"A", "1", "u2", a}}), ""},
      {"two URLs, two digests", pinned({{"a", "1", "u1", a}, {"A", "1", "u2", b}}), kIncomplete},
      {"two versions, two digests", pinned({{"a", "1", "u", a}, {"a", "2", "u", b}}), ""},
      {"the same pin twice", pinned({{"a", "1", "u", a}, {"A", "1", "u", a}}), kIncomplete},
      {"blank pin URL", pinned({{"a", "1", " ", a}}), kIncomplete},
  });
}

// The URL of a catalog package must be exactly the text that catalog_download_address builds from
// its author, slug and version. An installed package has no URL at all.
TEST(ProfileValidation, ChecksPackageSources) {
  SampleGame game;
  auto package = [](std::function<void(ProfilePackage&)> change) {
    return [change](ModProfile& p) {
      // Starts from a valid package and makes the edited copy the only one in the profile.
      ProfilePackage package = sample_catalog_package("a");
      change(package);
      p.packages = {package};
    };
  };
  expect_cases(game, {
      {"catalog address with an encoded space", package([](ProfilePackage& p) {
         p.source.slug = "my mod";
         // Slug and URL change together; changing one alone would leave them disagreeing.
         p.source.url = catalog_download_address("ann", "my mod", "1.0.0");
       }), ""},
      {"catalog address with a raw space", package([](ProfilePackage& p) {
         p.source.slug = "my mod";
         std::string url = catalog_download_address("ann", "my%20mod", "1.0.0");
         // Encoding "my%20mod" turns its percent sign into %25, giving the ten characters
         // "my%2520mod". Swapping those for "my mod" leaves a URL that is correct except for the
         // raw space.
         p.source.url = url.replace(url.find("my%2520mod"), 10, "my mod");
       }), kIncomplete},
      {"lowercase escape", package([](ProfilePackage& p) {
         p.version = "1/0";
         std::string url = catalog_download_address("ann", "a", "1/0");
         // The version "1/0" is encoded as "1%2F0". The escape %2f means the same in a URL, yet
         // the row is refused because the comparison is by text. If the escape were absent, find
         // would return npos and replace would throw.
         p.source.url = url.replace(url.find("%2F"), 3, "%2f");
       }), kIncomplete},
      {"catalog package without slug", package([](ProfilePackage& p) { p.source.slug.reset(); }), kIncomplete},
      {"catalog package with a blank author", package([](ProfilePackage& p) { p.source.author = " "; }), kIncomplete},
      {"installed package", package([](ProfilePackage& p) { p.source = {"installed", {}, {}, {}}; }), ""},
      {"installed package with a url", package([](ProfilePackage& p) { p.source = {"installed", {}, {}, "u"}; }),
       kIncomplete},
      {"unknown provider", package([](ProfilePackage& p) { p.source.provider = "elsewhere"; }), kIncomplete},
      {"unknown ownership", package([](ProfilePackage& p) { p.ownership = "other"; }), kIncomplete},
      {"unknown basis", package([](ProfilePackage& p) { p.dependency_basis = "guess"; }), kIncomplete},
      {"blank dependency", package([](ProfilePackage& p) { p.dependencies = {""}; }), kIncomplete},
  });
  // The space, the slash and both UTF-8 bytes of é are escaped, with upper-case hex digits. The
  // marks !'()*-._~ stay as they are, the same set that JavaScript's encodeURIComponent leaves
  // alone.
  EXPECT_EQ(percent_encode_component("a b/é!'()*-._~"), "a%20b%2F%C3%A9!'()*-._~");
  EXPECT_EQ(catalog_download_address("ann", "my mod", "1.0"),
            fmt::format("https://{}/mods/ann/my%20mod/download/1.0", outside_hosts::catalog_web));
}

// Rows start from a valid plan in which mod1, the root, depends on mod0. Steps must come after the
// steps they depend on, and the plan's status, pins and targets have to agree for each step.
TEST(ProfileValidation, ChecksThePlanStepByStep) {
  SampleGame game;
  auto plan = [](std::function<void(ModProfile&, InstallPlan&)> change) {
    return [change](ModProfile& p) {
      InstallPlan plan = plan_of(2);
      plan.steps[1].package.dependencies = {"mod0"};
      // The function edits this local plan, which is stored only afterwards. A row that changed
      // p.pending_plan instead would see its edit overwritten; changes to other fields of the
      // profile, such as the archives, are kept.
      change(p, plan);
      p.pending_plan = plan;
    };
  };
  auto observed = [](InstallStep& step) {
    // Describes an enabled, natively owned package with the step's own id but version 0.9. That
    // suits an update, while a preserve step needs the version to equal the package's.
    step.before = InstallObservation{step.package.id, "0.9", true, "native", "bepinex-plugin", {}, {}, {}};
  };
  expect_cases(game, {
      {"dependency on an earlier step", plan([](ModProfile&, InstallPlan&) {}), ""},
      {"dependency on a later step", plan([](ModProfile&, InstallPlan& p) {
         // Puts mod1 first, so the step it depends on now comes after it. The root still names an
         // existing step, leaving the order as the fault.
         std::swap(p.steps[0], p.steps[1]);
       }), kIncomplete},
      {"dependency in another case", plan([](ModProfile&, InstallPlan& p) { p.steps[1].package.dependencies = {"MOD0"}; }),
       kIncomplete},
      {"root that is no step", plan([](ModProfile&, InstallPlan& p) { p.requested_roots = {"mod9"}; }), kIncomplete},
      {"blank plan id", plan([](ModProfile&, InstallPlan& p) { p.id = ""; }), kIncomplete},
      {"unknown action", plan([](ModProfile&, InstallPlan& p) { p.steps[0].action = "remove"; }), kIncomplete},
      {"unknown status", plan([](ModProfile&, InstallPlan& p) { p.steps[0].status = "done"; }), kIncomplete},
      {"install step with an observation", plan([&](ModProfile&, InstallPlan& p) { observed(p.steps[0]); }),
       kIncomplete},
      {"update step", plan([&](ModProfile&, InstallPlan& p) {
         p.steps[0].action = "update";
         observed(p.steps[0]);
       }), ""},
      {"update step without observation", plan([](ModProfile&, InstallPlan& p) { p.steps[0].action = "update"; }),
       kIncomplete},
      {"update step of a disabled package", plan([&](ModProfile&, InstallPlan& p) {
         p.steps[0].action = "update";
         observed(p.steps[0]);
         p.steps[0].before->enabled = false;
       }), kIncomplete},
      {"update of a Vortex package", plan([&](ModProfile&, InstallPlan& p) {
         p.steps[0].action = "update";
         observed(p.steps[0]);
         p.steps[0].before->ownership = "vortex";
       }), kIncomplete},
      {"observation ID in another case", plan([&](ModProfile&, InstallPlan& p) {
         p.steps[0].action = "update";
         observed(p.steps[0]);
         // The observed id may differ from the package's in case, unlike the dependency "MOD0"
         // above, which has to match the step's id exactly.
         p.steps[0].before->id = "MOD0";
       }), ""},
      {"native loader in a catalog plan", plan([&](ModProfile&, InstallPlan& p) {
         p.steps[0].action = "update";
         observed(p.steps[0]);
         p.steps[0].before->loader_type = "kestrine-native-mod";
       }), kIncomplete},
      {"preserve step", plan([&](ModProfile&, InstallPlan& p) {
         p.steps[0].action = "preserve";
         observed(p.steps[0]);
         // Overrides the 0.9 from observed, because preserving means that the version found is the
         // version planned. Ownership is "vortex" on both sides, which a preserve step accepts and
         // an update refuses.
         p.steps[0].before->version = p.steps[0].package.version;
         p.steps[0].package.ownership = "vortex";
         p.steps[0].before->ownership = "vortex";
         p.steps[0].package.source = {"installed", {}, {}, {}};
       }), ""},
      {"preserve step of another version", plan([&](ModProfile&, InstallPlan& p) {
         p.steps[0].action = "preserve";
         // Leaves the observed version at 0.9, which is not the package's version.
         observed(p.steps[0]);
       }), kIncomplete},
      {"install step not owned natively", plan([](ModProfile&, InstallPlan& p) { p.steps[0].package.ownership = "manual"; }),
       kIncomplete},
      {"planned step without a pin", plan([](ModProfile&, InstallPlan&) {}), ""},
      {"downloaded step without a pin", plan([](ModProfile&, InstallPlan& p) { p.steps[0].status = "downloaded"; }),
       kIncomplete},
      {"downloaded step with its pin", plan([](ModProfile& profile, InstallPlan& p) {
         p.steps[0].status = "downloaded";
         // A planned step may go without a pin, but from "downloaded" on the profile must hold one
         // that matches the package.
         profile.archives = {pin_archive(p.steps[0].package)};
       }), ""},
      {"downloaded step whose pin has another URL", plan([](ModProfile& profile, InstallPlan& p) {
         p.steps[0].status = "downloaded";
         profile.archives = {pin_archive(p.steps[0].package)};
         // Id, version and digest still match the package; the altered URL alone is enough for the
         // pin not to count.
         profile.archives[0].url += "?x";
       }), kIncomplete},
      {"two steps applying", plan([](ModProfile& profile, InstallPlan& p) {
         // Both steps get a pin and a target of their own, "Mods/mod0" and "Mods/mod1", so each
         // would be in order alone. What is refused is two steps applying at the same time.
         for (InstallStep& step : p.steps) {
           profile.archives.push_back(pin_archive(step.package));
           step.status = "applying";
           step.targets = std::vector<TargetReceipt>{{"Mods/" + step.package.id, std::nullopt, sample_sha256('1')}};
         }
       }), kIncomplete},
      {"applying step without targets", plan([](ModProfile& profile, InstallPlan& p) {
         profile.archives.push_back(pin_archive(p.steps[0].package));
         p.steps[0].status = "applying";
         // The list is present but empty; an applying step must name at least one target.
         p.steps[0].targets.emplace();
       }), kIncomplete},
      {"targets on a downloaded step", plan([](ModProfile& profile, InstallPlan& p) {
         profile.archives.push_back(pin_archive(p.steps[0].package));
         p.steps[0].status = "downloaded";
         // Even an empty list is refused here, so before applying the targets have to be absent,
         // not merely empty.
         p.steps[0].targets.emplace();
       }), kIncomplete},
      {"targets differing only in case", plan([](ModProfile& profile, InstallPlan& p) {
         profile.archives.push_back(pin_archive(p.steps[0].package));
         p.steps[0].status = "applied";
         // The two paths differ in slash direction as well as in case and still count as one
         // target. Ids are treated differently: "a\b" and "a/b" are two ids.
         p.steps[0].targets = std::vector<TargetReceipt>{{"Mods\\A.dll", {}, sample_sha256('1')},
                                                         {"mods/a.dll", {}, sample_sha256('1')}};
       }), kIncomplete},
      {"a native step in a catalog plan", plan([](ModProfile&, InstallPlan& p) {
         p.steps[1].package.dependency_basis = std::string(kNativeBasis);
       }), kIncomplete},
  });
}

// A checkpoint is checked first by itself and then, if a plan is pending, against that plan.
// Receipts must rise strictly by step index, with gaps allowed, and no package may appear twice.
TEST(ProfileValidation, ChecksTheCheckpoint) {
  SampleGame game;
  auto checkpoint = [](std::function<void(ModProfile&, PackCheckpoint&)> change) {
    return [change](ModProfile& p) {
      with_checkpoint(p);
      change(p, *p.rollback);
    };
  };
  // Six steps with the id "plan", which is also the plan id of the checkpoint, so the two belong
  // together unless a row changes one of them.
  auto with_plan = [](ModProfile& p) { p.pending_plan = plan_of(6); };
  expect_cases(game, {
      {"checkpoint in schema 1", [](ModProfile& p) {
         with_checkpoint(p);
         // Has to follow with_checkpoint, which sets the schema to 2.
         p.schema_version = 1;
       }, kIncomplete},
      {"step indexes 0, 2, 5", checkpoint([](ModProfile&, PackCheckpoint& c) { c.receipts = receipts_at({0, 2, 5}); }), ""},
      {"step indexes 0, 2, 2", checkpoint([](ModProfile&, PackCheckpoint& c) {
         c.receipts = receipts_at({0, 2, 2});
         // Without this the repeated index would bring a repeated package id with it, and the row
         // could not tell which of the two was refused.
         c.receipts[2].package_id = "other";
       }), kIncomplete},
      {"step indexes 3, 1", checkpoint([](ModProfile&, PackCheckpoint& c) { c.receipts = receipts_at({3, 1}); }), kIncomplete},
      {"package IDs differing in case", checkpoint([](ModProfile&, PackCheckpoint& c) {
         c.receipts = receipts_at({0, 1});
         c.receipts[1].package_id = "MOD0";
       }), kIncomplete},
      {"restored while available", checkpoint([](ModProfile&, PackCheckpoint& c) {
         c.receipts = receipts_at({0});
         c.receipts[0].restored = true;
       }), kIncomplete},
      {"restored while restoring", checkpoint([](ModProfile&, PackCheckpoint& c) {
         // A receipt may be marked restored in this phase, but not while the checkpoint keeps the
         // phase it was made with, as the row above shows.
         c.phase = "restoring";
         c.receipts = receipts_at({0});
         c.receipts[0].restored = true;
       }), ""},
      {"unknown phase", checkpoint([](ModProfile&, PackCheckpoint& c) { c.phase = "paused"; }), kIncomplete},
      {"bad workspace", checkpoint([](ModProfile&, PackCheckpoint& c) { c.workspace = ".kestrine-pack-short"; }),
       kIncomplete},
      {"blank root name", checkpoint([](ModProfile&, PackCheckpoint& c) { c.root_name = "\t"; }), kIncomplete},
      {"discarding with a plan", checkpoint([&](ModProfile& p, PackCheckpoint& c) {
         with_plan(p);
         c.phase = "discarding";
       }), kIncomplete},
      {"discarding without a plan", checkpoint([](ModProfile&, PackCheckpoint& c) { c.phase = "discarding"; }), ""},
      {"plan ID in another case", checkpoint([&](ModProfile& p, PackCheckpoint& c) {
         with_plan(p);
         // Plan ids are compared exactly, whereas the package id of a receipt may differ from its
         // step's in case, as "MOD2" does below.
         c.plan_id = "PLAN";
       }), kIncomplete},
      {"receipt of a step", checkpoint([&](ModProfile& p, PackCheckpoint& c) {
         with_plan(p);
         c.receipts = receipts_at({2});
         c.receipts[0].package_id = "MOD2";
       }), ""},
      {"receipt past the steps", checkpoint([&](ModProfile& p, PackCheckpoint& c) {
         with_plan(p);
         // The steps are numbered 0 to 5, so index 6 is one past the end. Without a plan the same
         // index would lie within the allowed range.
         c.receipts = receipts_at({6});
       }), kIncomplete},
      {"receipt of another step's package", checkpoint([&](ModProfile& p, PackCheckpoint& c) {
         with_plan(p);
         c.receipts = receipts_at({2});
         // mod3 is a step of this plan, but step 3 and not step 2: the package has to match at the
         // receipt's own index.
         c.receipts[0].package_id = "mod3";
       }), kIncomplete},
      {"receipt of a preserved step", checkpoint([&](ModProfile& p, PackCheckpoint& c) {
         with_plan(p);
         InstallStep& step = p.pending_plan->steps[2];
         step.action = "preserve";
         // The observation has the package's id and version, as a preserve step requires, and the
         // receipt names the right package. The receipt is refused because its step is preserved.
         step.before = InstallObservation{step.package.id, step.package.version, true, "native", "redloader-mod", {}, {}, {}};
         c.receipts = receipts_at({2});
       }), kIncomplete},
      {"receipt agreeing with its step's targets", checkpoint([&](ModProfile& p, PackCheckpoint& c) {
         with_plan(p);
         c.receipts = receipts_at({0});
         // Needs the plan from with_plan to exist. The count of 0 leaves the target list empty, so
         // the loop can fill it from the receipt in the receipt's order.
         apply_first_step(p, 0);
         for (const RetainedTarget& t : c.receipts[0].files.targets) {
           p.pending_plan->steps[0].targets->push_back({t.relative_path, t.original_sha256, t.replacement_sha256});
         }
         (*p.pending_plan->steps[0].targets)[0].relative_path = "BepInEx/plugins/Alpha.dll";
       }), ""},
      {"receipt disagreeing with its step's targets", checkpoint([&](ModProfile& p, PackCheckpoint& c) {
         with_plan(p);
         c.receipts = receipts_at({0});
         apply_first_step(p, 0);
         for (const RetainedTarget& t : c.receipts[0].files.targets) {
           // The same copy as in the row above. Clearing the second replacement digest afterwards
           // makes the two lists differ in a single field, which shows that digests are compared
           // and not just paths.
           p.pending_plan->steps[0].targets->push_back({t.relative_path, t.original_sha256, t.replacement_sha256});
         }
         (*p.pending_plan->steps[0].targets)[1].replacement_sha256.reset();
       }), kIncomplete},
  });
}

// A pin matches by id regardless of case, and by exact version, so "1.0" does not match "1.0.0". A
// package without a URL matches no pin, not even the one made from it earlier.
TEST(ProfileValidation, PinsMatchTheirPackages) {
  ProfilePackage package = sample_catalog_package("Mod");
  const ArchivePin pin = pin_archive(package);
  EXPECT_TRUE(has_matching_archive_pin({pin}, package));
  ArchivePin other_case = pin;
  other_case.id = "mod";
  EXPECT_TRUE(has_matching_archive_pin({other_case}, package));
  ArchivePin other_version = pin;
  other_version.version = "1.0";
  EXPECT_FALSE(has_matching_archive_pin({other_version}, package));
  package.source.url.reset();
  EXPECT_FALSE(has_matching_archive_pin({pin}, package));

  std::vector<InstallStep> steps{sample_install_step(package)};
  steps[0].status = "applied";
  EXPECT_FALSE(any_step_not_applied(steps));
  // The status is compared exactly, so a differently cased "Applied" counts as not applied.
  steps[0].status = "Applied";
  EXPECT_TRUE(any_step_not_applied(steps));
}

// A package that passed is remembered, so that a long install does not check it again on every
// write; a record differing from it in any field, even with the same id, version and archive
// digest, is checked in full.
TEST(ProfileValidation, ChecksAChangedPackageAgainAfterItsOriginalPassed) {
  const ProfilePackage valid = testing::sample_native_package(testing::sample_native_archive());
  // None of these changes touches the id, the version or the archive digest, so a lookup by those
  // three alone would wrongly take the changed package for the remembered one.
  const std::vector<std::pair<const char*, std::function<void(ProfilePackage&)>>> changes = {
      {"a file outside the package", [](ProfilePackage& p) { p.native->files[1].path = "Kestrine/Mods/Other/x.bin"; }},
      {"a file digest in upper case", [](ProfilePackage& p) { p.native->files[1].sha256 = std::string(64, 'A'); }},
      {"no compressed size", [](ProfilePackage& p) { p.native->size = 0; }},
      {"the archive's dependency not recorded", [](ProfilePackage& p) { p.native->required = {{"kestrine.base", "1.0.0"}}; }},
      {"a blank name", [](ProfilePackage& p) { p.name = " "; }},
      {"disabled", [](ProfilePackage& p) { p.enabled = false; }},
      {"another local archive", [](ProfilePackage& p) { p.source.url = "urn:sha256:" + sample_sha256('b'); }},
  };
  for (const auto& [what, change] : changes) {
    // Asked again before each change so that the valid package has just passed when its altered
    // copy arrives. ASSERT ends the test here, since without that pass the checks below would
    // prove nothing.
    ASSERT_TRUE(check_profile_package(valid)) << what;
    ProfilePackage changed = valid;
    change(changed);
    EXPECT_FALSE(check_profile_package(changed)) << what;
    // The second question makes sure that a refused package is not remembered as one that passed.
    EXPECT_FALSE(check_profile_package(changed)) << what << ", asked again";
  }
  // The refusals in between must not have cost the original its pass.
  EXPECT_TRUE(check_profile_package(valid));
}

}  // namespace
}  // namespace kestrine::mod_profile
