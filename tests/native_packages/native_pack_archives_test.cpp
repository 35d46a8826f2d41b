/*
 * Builds a pack descriptor from a set of native package ZIPs, or proves a set of ZIPs against a
 * descriptor that already exists. Without a descriptor, the packages are put in dependency order
 * and their totals added up; with one, the ZIPs must match it entry by entry and the descriptor
 * comes back unchanged. The tests cover both ways on a pack of three, then the sentence of each
 * refusal, then the limit on files across a whole pack.
 */
#include "native_packages/native_pack_archives.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/sha256.h"
#include "fixtures/native_zips.h"
#include "fixtures/pack_steps.h"
#include "fixtures/temp_tree.h"
#include "native_formats/native_pack.h"

namespace kestrine::native_packages {
namespace {

namespace fs = std::filesystem;
using testing::message_of;
using testing::NativePackageSample;

// core; ui requires core; extra requires both. Written in this order, installed core, ui, extra.
const std::vector<NativePackageSample> kPack = {
    {.id = "kestrine.extra", .folder = "Extra", .required = {{"kestrine.ui", "1.0.0"}, {"kestrine.core", "1.0.0"}},
     .extra_files = {{"Data/extra.json", "{}"}}},
    {.id = "kestrine.core", .folder = "Core"},
    {.id = "kestrine.ui", .folder = "Ui", .required = {{"kestrine.core", "1.0.0"}}},
};

class NativePackPreparation : public ::testing::Test {
 protected:
  // The paths come back in the order of the packages, so an index into the result names the same
  // package as in the list. The folder argument keeps variants of a package apart from the ZIPs of
  // the original.
  std::vector<std::string> zips(const std::vector<NativePackageSample>& packages, std::string_view folder = "zips") {
    return testing::write_native_zips(tree.path(folder), packages);
  }
  testing::TempTree tree;
};

TEST_F(NativePackPreparation, BuildsTheDescriptorInInstallOrderAndProvesZipsAgainstIt) {
  // By position, source 0 is extra, 1 is core and 2 is ui. The indexes below rely on this order,
  // not on the install order.
  const std::vector<std::string> sources = zips(kPack);
  auto prepared = prepare_native_pack("  Community pack ", sources, std::nullopt);
  ASSERT_TRUE(prepared) << prepared.error().message;
  const NativePackDocument& document = prepared->document;
  EXPECT_EQ(document.format, "kestrine.native-pack");
  EXPECT_EQ(document.name, "Community pack");
  ASSERT_EQ(document.packages.size(), 3u);
  // Core requires nothing and comes first, ui needs only core, and extra needs both, so this is
  // the only order in which each package follows its requirements.
  EXPECT_EQ(document.packages[0].id, "kestrine.core");
  EXPECT_EQ(document.packages[1].id, "kestrine.ui");
  EXPECT_EQ(document.packages[2].id, "kestrine.extra");
  // Dependencies sorted; the entry is the archive's.
  EXPECT_EQ(document.packages[2].required,
            (std::vector<NativePackDependency>{{"kestrine.core", "1.0.0"}, {"kestrine.ui", "1.0.0"}}));
  EXPECT_EQ(document.packages[0].folder, "Core");
  EXPECT_EQ(document.packages[0].sha256, sha256_hex(testing::read_file(sources[1])));

  uint64_t archive_bytes = 0;
  uint64_t decoded_bytes = 0;
  uint64_t files = 0;
  // The totals are worked out from the samples themselves: bytes of the ZIP files on one side,
  // bytes of the unpacked contents on the other. The file count is 3 for extra and 2 each for core
  // and ui, so 7.
  for (size_t i = 0; i < kPack.size(); ++i) {
    archive_bytes += fs::file_size(sources[i]);
    for (const testing::PackageFile& file : testing::native_package_files(kPack[i])) {
      decoded_bytes += file.content.size();
      ++files;
    }
  }
  EXPECT_EQ(prepared->total_archive_bytes, archive_bytes);
  EXPECT_EQ(prepared->total_decoded_bytes, decoded_bytes);
  EXPECT_EQ(prepared->file_count, files);
  EXPECT_EQ(json::to_text(*prepared).substr(0, 12), R"({"document":)");

  // A user with the descriptor selects the ZIPs in another order: the descriptor comes back as it
  // is, with its own name, and the same totals.
  const std::string descriptor = testing::native_pack_descriptor_text(document);
  // The typed name plays no part once a descriptor is given. The ZIPs are passed as ui, extra,
  // core, so they have to be matched by package and not by position.
  auto proved = prepare_native_pack("typed name", {sources[2], sources[0], sources[1]}, descriptor);
  ASSERT_TRUE(proved) << proved.error().message;
  EXPECT_EQ(proved->document, document);
  EXPECT_EQ(proved->total_archive_bytes, archive_bytes);
  EXPECT_EQ(proved->total_decoded_bytes, decoded_bytes);
  EXPECT_EQ(proved->file_count, files);
}

TEST_F(NativePackPreparation, RefusesWhatIsNotExactlyThePackWithItsSentence) {
  const std::vector<std::string> sources = zips(kPack);
  const std::string descriptor =
      testing::native_pack_descriptor_text(prepare_native_pack("Community pack", sources, std::nullopt)->document);

  // Each variant breaks one rule and keeps the others. The rebuilt core has the same id and
  // version but other bytes, so only its hash or size can give it away.
  NativePackageSample other_version = kPack[1];
  other_version.version = "1.0.1";
  NativePackageSample rebuilt = kPack[1];
  rebuilt.dll_content = "rebuilt";
  NativePackageSample undeclared{.id = "kestrine.other", .folder = "Other"};
  NativePackageSample same_id = kPack[1];
  // The id differs only in case and the folder is a new one, so the refusal shows that ids are
  // compared without regard to case.
  same_id.id = "Kestrine.CORE";
  same_id.folder = "CoreAgain";
  // Here the id is new and only the folder clashes: "core" against "Core" counts as the same
  // folder.
  NativePackageSample same_folder{.id = "kestrine.other", .folder = "core"};
  const std::string other_zip = zips({other_version}, "v")[0];
  const std::string rebuilt_zip = zips({rebuilt}, "r")[0];
  const std::string undeclared_zip = zips({undeclared}, "u")[0];
  const std::string same_id_zip = zips({same_id}, "i")[0];
  const std::string same_folder_zip = zips({same_folder}, "f")[0];
  const std::string missing = tree.path("missing.zip").string();

  struct Case {
    std::string name;
    std::string pack_name;
    std::vector<std::string> sources;
    std::optional<std::string> expected;
    std::string message;
  };
  const std::string blank_name_rule =
      "The pack name must contain 1–120 Unicode characters without surrounding whitespace or control characters.";
  const std::string count_rule = "Select 1–128 native ZIP archives for the pack.";
  const std::string path_rule = "Each native archive source must be nonblank and at most 32768 UTF-16 units.";
  // The limits are tried one step past: 129 sources against 128, and 32769 units against 32768.
  // Cases with a descriptor swap just one ZIP and still pass three, or they would stop at the
  // archive count before reaching the check they are meant for.
  const std::vector<Case> cases = {
      {"no source", "Pack", {}, std::nullopt, count_rule},
      {"129 sources", "Pack", std::vector<std::string>(129, sources[0]), std::nullopt, count_rule},
      {"a blank source", "Pack", {sources[1], "  "}, std::nullopt, path_rule},
      {"a source of 32769 units", "Pack", {std::string(32769, 'a')}, std::nullopt, path_rule},
      {"a name of spaces only", "   ", {sources[1]}, std::nullopt, blank_name_rule},
      {"too few ZIPs for the descriptor", "Pack", {sources[0], sources[1]}, descriptor,
       "The selected archive count does not match the native pack descriptor."},
      {"an unreadable second ZIP", "Pack", {sources[1], missing}, std::nullopt,
       "Selected archive 2: The native archive does not exist."},
      {"the same package twice", "Pack", {sources[1], same_id_zip}, std::nullopt,
       "Native pack ID conflict: package Kestrine.CORE is selected more than once."},
      {"two packages in one folder", "Pack", {sources[1], same_folder_zip}, std::nullopt,
       "Native pack folder conflict: kestrine.core and kestrine.other both use core."},
      {"a package the descriptor does not list", "Pack", {sources[0], undeclared_zip, sources[2]}, descriptor,
       "Selected package kestrine.other is not declared in the native pack."},
      {"another version", "Pack", {sources[0], other_zip, sources[2]}, descriptor,
       "Package version conflict: the descriptor requires kestrine.core version 1.0.0, but the selected archive is "
       "version 1.0.1."},
      {"the same version rebuilt", "Pack", {sources[0], rebuilt_zip, sources[2]}, descriptor,
       "Selected package kestrine.core does not match the descriptor's ID spelling, name, version, folder, required "
       "dependencies, SHA-256, or archive size."},
      {"a requirement not selected", "Pack", {sources[2]}, std::nullopt,
       "Package kestrine.ui requires kestrine.core version 1.0.0, which is missing from the selected pack."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message_of(prepare_native_pack(c.pack_name, c.sources, c.expected)), c.message);
  }

  // The check itself keeps its own wording for callers that reach it directly.
  EXPECT_EQ(message_of(inspect_pack_archives("Pack", {}, std::nullopt, "Kestrine")),
            "Select 1–128 native ZIP paths, each at most 32768 UTF-16 units.");
}

TEST_F(NativePackPreparation, CountsDecodedFilesAcrossThePackUpTo32768) {
  // Three archives of 8192 files each and a fourth that brings the pack to the limit, or one past.
  auto package = [](std::string folder, size_t files) {
    NativePackageSample sample{.id = "kestrine." + folder, .folder = folder};
    // Counting starts at 2 because the manifest and the DLL are already two files: 8192 files
    // means 8190 extra ones. They are empty, so the pack grows in number of files and hardly in
    // decoded bytes.
    for (size_t i = 2; i < files; ++i) sample.extra_files.push_back({"f" + std::to_string(i), ""});
    return sample;
  };
  const std::vector<std::string> full = zips({package("a", 8192), package("b", 8192), package("c", 8192)});
  std::vector<std::string> at_limit = full;
  at_limit.push_back(zips({package("d", 8192)}, "d")[0]);
  auto passed = inspect_pack_archives("Pack", at_limit, std::nullopt, "Kestrine");
  ASSERT_TRUE(passed) << passed.error().message;
  // Four times 8192 is exactly 32768, which still passes: the limit itself is allowed.
  EXPECT_EQ(passed->prepared.file_count, 32768u);
  EXPECT_EQ(passed->archives.size(), 4u);

  // Three full archives and one of 8191 files make 32767, and the last package adds its two files
  // for 32769, one too many. No single archive here holds more than 8192 files, a number accepted
  // above, so the refusal comes from the sum.
  std::vector<std::string> past_limit = full;
  past_limit.push_back(zips({package("d", 8191)}, "e")[0]);
  past_limit.push_back(zips({package("e", 2)}, "f")[0]);
  EXPECT_EQ(message_of(inspect_pack_archives("Pack", past_limit, std::nullopt, "Kestrine")),
            "The native pack exceeds 32768 decoded files.");
}

}  // namespace
}  // namespace kestrine::native_packages
