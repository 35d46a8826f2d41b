/*
 * Exercises the rules for what one retained pack may record: its folder name, each package's
 * targets, the pack as a whole, and when two target lists count as equal. Two helpers build the
 * usual targets, a newly added file and a replaced one with its backup, and the tests bend single
 * fields of these so that one rule fails at a time. Outcomes are compared as message text, with
 * "(passes)" standing for success. Because size limits apply to the serialized JSON, several tests
 * first measure the text around an empty path and then fill it up to the limit.
 */
#include "mod_profile/retained_package_rules.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/native_samples.h"
#include "fixtures/outcome_text.h"

namespace kestrine::mod_profile {
namespace {

using testing::sample_sha256;

// Exactly twelve letters and digits follow the prefix, so this name passes and a failure in the
// tests below comes from the other arguments.
constexpr std::string_view kWorkspace = ".kestrine-pack-Ab3dEf6hIj9k";

using testing::message_of;

// An added file has a replacement digest but neither an original digest nor a backup, since there
// was nothing to set aside.
RetainedTarget added(std::string path) { return {std::move(path), std::nullopt, sample_sha256('1'), std::nullopt}; }

// A replaced file carries both digests and a backup path. Slot and index go into that path alone,
// so a caller can pass an index that disagrees with the target's position and see it refused.
RetainedTarget replaced(std::string path, uint64_t slot, size_t index) {
  return {std::move(path), sample_sha256('2'), sample_sha256('3'), retained_backup_path(slot, index)};
}

TEST(PackWorkspaceName, IsThePrefixAndTwelveAsciiLettersOrDigits) {
  // Length is counted in bytes: the name with the two-byte é still has twelve after the prefix and
  // fails for not being ASCII. The name without its leading dot has an extra X, which keeps the
  // total at 27 bytes, so its prefix alone is wrong.
  const std::pair<std::string, bool> cases[] = {
      {".kestrine-pack-Ab3dEf6hIj9k", true},  {".kestrine-pack-000000000000", true},
      {".kestrine-pack-Ab3dEf6hIj9", false},  {".kestrine-pack-Ab3dEf6hIj9kL", false},
      {".kestrine-pack-Ab3dEf-hIj9k", false}, {".kestrine-pack-Ab3dEf\xC3\xA9hIj9", false},
      {".kestrine-Pack-Ab3dEf6hIj9k", false}, {"kestrine-pack-Ab3dEf6hIj9kX", false},
  };
  for (const auto& [name, valid] : cases) {
    EXPECT_EQ(message_of(check_pack_workspace_name(name)), valid ? "(passes)" : "Invalid retained pack folder name.")
        << name;
  }
}

TEST(RetainedPackage, KeepsItsSlotTargetAndSizeLimits) {
  std::vector<RetainedTarget> many;
  // Each path is different, so the list reaches the target limit without also breaking the rule
  // against repeated paths.
  for (size_t i = 0; i < kMaxRetainedTargets; ++i) many.push_back(added("Mods/f" + std::to_string(i)));
  EXPECT_TRUE(validate_retained_package(kWorkspace, 127, many));
  // The targets are empty here, so slot 128 alone causes the refusal; slots run from 0 to 127.
  EXPECT_EQ(message_of(validate_retained_package(kWorkspace, 128, {})),
            "The retained pack receipt exceeds its package or file limit.");
  many.push_back(added("Mods/one-more"));
  EXPECT_EQ(message_of(validate_retained_package(kWorkspace, 0, many)),
            "The retained pack receipt exceeds its package or file limit.");
  EXPECT_EQ(message_of(validate_retained_package(".kestrine-pack-short", 0, {})), "Invalid retained pack folder name.");

  // The JSON of a package whose one target has an empty path. Its length is the fixed cost that
  // the path's own bytes are added to.
  const std::string frame = json::to_text(RetainedPackage{{added("")}});
  // The 5 taken off is the length of "Mods/", so frame, prefix and filler add up to exactly the
  // byte limit. The letter a needs no JSON escape and counts as one byte.
  std::vector<RetainedTarget> huge{added("Mods/" + std::string(kRetainedReceiptByteLimit - frame.size() - 5, 'a'))};
  EXPECT_TRUE(validate_retained_package(kWorkspace, 0, huge));
  // One more byte puts the same receipt over the limit.
  huge[0].relative_path += "b";
  EXPECT_EQ(message_of(validate_retained_package(kWorkspace, 0, huge)),
            "The retained pack receipts exceed their size limit or cannot be serialized: retained pack receipt limit "
            "exceeded");
}

// Each refusal names the target that broke a rule. A target needs at least one digest, and an
// original digest and a backup path come together or not at all. Digests are lower case, and the
// backup path must equal the one built from slot and index, with backslashes.
TEST(RetainedPackage, ChecksEachTargetInOrder) {
  RetainedTarget uppercase = replaced("Mods/B.dll", 2, 0);
  uppercase.original_sha256 = std::string(64, 'A');
  RetainedTarget neither{"Mods/C.dll", std::nullopt, std::nullopt, std::nullopt};
  RetainedTarget forward_backup = replaced("Mods/D.dll", 2, 0);
  forward_backup.backup_path = "backup/2/0";
  RetainedTarget backup_without_original = added("Mods/E.dll");
  backup_without_original.backup_path = retained_backup_path(2, 0);
  RetainedTarget original_without_backup = replaced("Mods/F.dll", 2, 0);
  original_without_backup.backup_path.reset();

  struct Case {
    std::vector<RetainedTarget> targets;
    std::string error;
  };
  // In the first row the replaced files sit at positions 0 and 2, so their backups are 2\0 and
  // 2\2: the added file between them uses up index 1. The third row shows that Mods\A.dll and
  // mods/a.dll are one path, as separators and letter case do not tell targets apart.
  const Case cases[] = {
      {{replaced("Mods\\A.dll", 2, 0), added("Mods/new.dll"), replaced("Mods/B.dll", 2, 2)}, "(passes)"},
      // The index names the copy whatever came before it.
      {{added("Mods/new.dll"), replaced("Mods/B.dll", 2, 0)}, "Invalid retained pack target: Mods/B.dll"},
      {{replaced("Mods\\A.dll", 2, 0), added("mods/a.dll")}, "Invalid retained pack target: mods/a.dll"},
      {{uppercase}, "Invalid retained pack target: Mods/B.dll"},
      {{neither}, "Invalid retained pack target: Mods/C.dll"},
      {{forward_backup}, "Invalid retained pack target: Mods/D.dll"},
      {{backup_without_original}, "Invalid retained pack target: Mods/E.dll"},
      {{original_without_backup}, "Invalid retained pack target: Mods/F.dll"},
      {{added("Mods//x.dll")}, "Invalid retained pack target: Mods//x.dll"},
      {{added("Mods/./x.dll")}, "Invalid retained pack target: Mods/./x.dll"},
      {{added("Mods/../x.dll")}, "Invalid update path: Mods/../x.dll"},
      {{added("kestrine-profile.lock.json")}, "The archive contains a reserved update path: kestrine-profile.lock.json"},
      {{added(".kestrine-pack-Ab3dEf6hIj9k/backup/2/0")},
       "The archive contains a reserved update path: .kestrine-pack-Ab3dEf6hIj9k/backup/2/0"},
  };
  for (const Case& c : cases) {
    // On a mismatch the last target's path is printed, which is the offending one in the rows that
    // expect an error.
    EXPECT_EQ(message_of(validate_retained_package(kWorkspace, 2, c.targets)), c.error)
        << (c.targets.empty() ? "" : c.targets.back().relative_path);
  }
}

// A receipt that passed is remembered, so that a pack does not check every earlier receipt again
// on each write; the same targets under another slot or folder name, or targets differing in any
// field, are checked in full.
TEST(RetainedPackage, ChecksAChangedReceiptAgainAfterItsOriginalPassed) {
  const std::vector<RetainedTarget> valid{replaced("Mods/A.dll", 2, 0), added("Mods/new.dll")};
  // Each change touches one field or adds one target, so a remembered pass that compared too
  // little would let that row through.
  const std::vector<std::pair<const char*, std::function<void(std::vector<RetainedTarget>&)>>> changes = {
      {"a backup named for another index", [](auto& t) { t[0].backup_path = retained_backup_path(2, 1); }},
      {"a digest in upper case", [](auto& t) { t[1].replacement_sha256 = std::string(64, 'A'); }},
      {"the same path twice", [](auto& t) { t.push_back(added("mods/a.DLL")); }},
      {"a reserved path", [](auto& t) { t[1].relative_path = "kestrine-profile.lock.json"; }},
      {"neither digest", [](auto& t) { t[1].replacement_sha256.reset(); }},
  };
  for (const auto& [what, change] : changes) {
    // The valid list is asked about before every change, so that its pass is on record when the
    // altered copy arrives.
    ASSERT_TRUE(validate_retained_package(kWorkspace, 2, valid)) << what;
    std::vector<RetainedTarget> changed = valid;
    change(changed);
    EXPECT_FALSE(validate_retained_package(kWorkspace, 2, changed)) << what;
    // The second call would succeed if a refusal were stored as though it were a pass.
    EXPECT_FALSE(validate_retained_package(kWorkspace, 2, changed)) << what << ", asked again";
  }
  ASSERT_TRUE(validate_retained_package(kWorkspace, 2, valid));
  // The backup path of the first target still names slot 2, so the same list is wrong for slot 3.
  EXPECT_EQ(message_of(validate_retained_package(kWorkspace, 3, valid)), "Invalid retained pack target: Mods/A.dll");
  EXPECT_EQ(message_of(validate_retained_package(".kestrine-pack-short", 2, valid)),
            "Invalid retained pack folder name.");
  // The refusals in between leave the original receipt valid.
  EXPECT_TRUE(validate_retained_package(kWorkspace, 2, valid));
}

TEST(RetainedPack, KeepsItsPackageCountUniqueSlotsAndSize) {
  std::vector<RetainedSlot> pack;
  for (uint64_t slot = 0; slot < kMaxRetainedPackages; ++slot) pack.push_back({slot, {{added("Mods/a")}}});
  EXPECT_TRUE(validate_retained_pack(kWorkspace, pack));
  // This entry is one too many and also repeats slot 0; the expected message shows that the count
  // is checked before uniqueness.
  pack.push_back({0, {}});
  EXPECT_EQ(message_of(validate_retained_pack(kWorkspace, pack)), "The retained pack contains too many packages.");

  const std::vector<RetainedSlot> repeated{{4, {{added("Mods/a")}}}, {4, {{added("Mods/a")}}}};
  EXPECT_EQ(message_of(validate_retained_pack(kWorkspace, repeated)),
            "The retained pack contains a repeated package slot.");

  // Two packages that fit alone but not together: [[0,{…}],[1,{…}]].
  const std::string frame = json::to_text(RetainedPackage{{added("")}});
  // The five bytes of "Mods/" are not subtracted, so each package takes half the limit plus 5
  // bytes. One fits easily, while two exceed the limit even before the slot numbers and brackets
  // are added.
  const size_t half = kRetainedReceiptByteLimit / 2 - frame.size();
  const std::vector<RetainedSlot> big{{0, {{added("Mods/" + std::string(half, 'a'))}}},
                                      {1, {{added("Mods/" + std::string(half, 'b'))}}}};
  EXPECT_TRUE(validate_retained_package(kWorkspace, 0, big[0].package.targets));
  EXPECT_EQ(message_of(validate_retained_pack(kWorkspace, big)),
            "The retained pack receipts exceed their size limit or cannot be serialized: retained pack receipt limit "
            "exceeded");
  // A slot is written as a two-element array of number and package, not as an object with keys.
  EXPECT_EQ(json::to_text(std::vector<RetainedSlot>{{7, {}}}), R"([[7,{"targets":[]}]])");
}

TEST(RetainedTargets, CompareAsPathsAndDigests) {
  const std::vector<RetainedTarget> stored{replaced("Mods\\A.dll", 1, 0)};
  std::vector<RetainedTarget> other_separators{replaced("Mods/A.dll", 1, 0)};
  other_separators[0].backup_path = "backup/1/0";
  EXPECT_TRUE(retained_targets_equal(stored, other_separators));
  EXPECT_FALSE(retained_targets_equal(stored, {replaced("mods/a.dll", 1, 0)}));
  EXPECT_FALSE(retained_targets_equal(stored, {}));
  std::vector<RetainedTarget> other_digest = stored;
  other_digest[0].replacement_sha256 = sample_sha256('9');
  EXPECT_FALSE(retained_targets_equal(stored, other_digest));
  EXPECT_EQ(retained_backup_path(3, 0), "backup\\3\\0");
  EXPECT_EQ(removed_file_name(3, 12), "removed-3-12");
}

}  // namespace
}  // namespace kestrine::mod_profile
