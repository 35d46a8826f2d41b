// The staged catalog package check on real staging folders: exactly one manifest of the pinned
// package and version, in a supported Mods/Libs place, every manifest.json valid and bounded, and
// the whole tree within its entry limit.
#include "mod_profile/staged_package_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/sha256.h"
#include "fixtures/catalog_packages.h"
#include "fixtures/memory_temp.h"
#include "fixtures/pack_steps.h"
#include "fixtures/profile_samples.h"
#include "fixtures/temp_tree.h"

namespace kestrine::mod_profile {
namespace {

namespace fs = std::filesystem;
using testing::message_of;
using testing::PackageFile;

// The check takes its pinned ID and version from an install step, so the sample catalog package is
// wrapped in one.
InstallStep step_for(std::string_view id, std::string_view version) {
  return testing::sample_install_step(testing::sample_catalog_package(id, version));
}

std::string manifest(std::string_view id, std::string_view version) { return testing::catalog_manifest_json(id, version); }

// A JSON object of exactly `size` bytes naming the package.
std::string manifest_of_size(size_t size) {
  // White space inside an object is legal JSON, so the padding changes the length but not the
  // content. The size must be at least that of the plain manifest, since the subtraction is
  // unsigned and would wrap.
  std::string text = manifest("foo", "1.0.0");
  text.insert(text.size() - 1, std::string(size - text.size(), ' '));
  return text;
}

// Expected when a manifest carries the pinned ID but has another version or lies in an unsupported
// place.
const std::string kPinnedMissing =
    "The archive for foo does not contain its pinned version 1.0.0 in a supported Mods/Libs inventory location.";
// Expected both when no manifest carries the pinned ID and when two well-placed ones do.
const std::string kNotExactlyOne = "The archive must contain exactly one manifest for the pinned package foo 1.0.0.";

// A manifest is picked out by its ID, and its place and version are judged afterwards. Manifests
// of other packages do not count, wherever they lie, but they still have to parse as JSON.
TEST(StagedPackage, HoldsExactlyOneManifestOfThePinnedPackageUnderModsOrLibs) {
  struct Case {
    const char* name;
    std::vector<PackageFile> files;
    std::string expected;  // a message, or the accepted manifest's path
    // Rows that leave this out pin 1.0.0. The letter-case row sets its own value, to show that
    // 1.0.0-RC does not satisfy 1.0.0-rc.
    const char* pinned_version = "1.0.0";
  };
  const std::string good = manifest("foo", "1.0.0");
  // The component count includes the file name: Mods/Foo/manifest.json has three and
  // libs/a/b/c/d/manifest.json has six, the two ends of the allowed range. Where a manifest of
  // version 1.0 lies beside a good one, the version message wins over the one about the count, so
  // a single mismatch is enough to refuse. A manifest holding [1,2] is valid JSON without an ID
  // and is passed over, whereas the truncated one fails the whole package.
  const Case cases[] = {
      {"Mods, three components", {{"Mods/Foo/manifest.json", good}, {"Mods/Foo.dll", "x"}}, "Mods/Foo/manifest.json"},
      {"Libs, six components", {{"libs/a/b/c/d/manifest.json", good}}, "libs/a/b/c/d/manifest.json"},
      {"the name in any letter case", {{"Mods/Foo/MANIFEST.JSON", good}}, "Mods/Foo/MANIFEST.JSON"},
      {"the ID by match key", {{"Mods/Foo/manifest.json", manifest("FOO", "1.0.0")}}, "Mods/Foo/manifest.json"},
      {"other packages' manifests anywhere are ignored",
       {{"Mods/Foo/manifest.json", good},
        {"Plugins/manifest.json", manifest("bar", "9")},
        {"manifest.json", R"({"name":"no id"})"},
        {"Mods/Other/manifest.json", "[1,2]"}},
       "Mods/Foo/manifest.json"},
      {"a backup of the manifest is no candidate", {{"Mods/Foo/manifest.json", good}, {"Mods/Foo/manifest.json.bak", "{"}},
       "Mods/Foo/manifest.json"},
      {"two components", {{"Foo/manifest.json", good}}, kPinnedMissing},
      {"seven components", {{"Mods/a/b/c/d/e/manifest.json", good}}, kPinnedMissing},
      {"under Plugins", {{"Plugins/Foo/manifest.json", good}}, kPinnedMissing},
      {"another version, a good one beside it",
       {{"Mods/Foo/manifest.json", good}, {"Libs/Foo/manifest.json", manifest("foo", "1.0")}}, kPinnedMissing},
      {"a version in another letter case", {{"Mods/Foo/manifest.json", manifest("foo", "1.0.0-RC")}},
       "The archive for foo does not contain its pinned version 1.0.0-rc in a supported Mods/Libs inventory location.",
       "1.0.0-rc"},
      {"an invalid manifest of any package", {{"Mods/Foo/manifest.json", good}, {"Other/manifest.json", "{\"id\":"}},
       "The package contains an invalid manifest."},
      {"two manifests of the package", {{"Mods/Foo/manifest.json", good}, {"Libs/Foo/manifest.json", good}},
       kNotExactlyOne},
      {"none of the package", {{"Mods/Bar/manifest.json", manifest("bar", "1.0.0")}, {"Mods/Foo.dll", "x"}},
       kNotExactlyOne},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tree for each row keeps the files of one case from being counted in the next.
    testing::TempTree tree;
    const fs::path staging = tree.make_dir("staging");
    testing::write_files(staging, c.files);
    auto found = check_staged_package_archive(staging, step_for("foo", c.pinned_version));
    if (!found) {
      // The same field serves both outcomes. A row that expects a path but is refused fails here,
      // and a row that expects a message but is accepted fails at the path comparison below.
      EXPECT_EQ(found.error().message, c.expected);
      continue;
    }
    // The path is relative to the staging folder and keeps the letter case found on disk, as the
    // MANIFEST.JSON row shows.
    EXPECT_EQ(found->relative_path, fs::path(c.expected));
    // The digest covers the manifest's bytes as stored, not a normalized form of its JSON.
    EXPECT_EQ(found->sha256, sha256_hex(testing::read_file(staging / c.expected)));
  }
}

TEST(StagedPackage, ManifestsAreReadUpTo256KiB) {
  // The limit is inclusive: a manifest of exactly that size is read, and one byte more is refused.
  for (const auto& [size, expected] : {std::pair<size_t, std::string>{kStagedManifestByteLimit, "(passes)"},
                                       {kStagedManifestByteLimit + 1, "The package manifest is too large."}}) {
    testing::TempTree tree;
    const fs::path staging = tree.make_dir("staging");
    // Oversized manifests are refused whichever package they belong to: this one comes first.
    testing::write_files(staging, {{"Mods/Foo/manifest.json", manifest_of_size(size)}});
    EXPECT_EQ(message_of(check_staged_package_archive(staging, step_for("foo", "1.0.0"))), expected) << size;
  }
}

TEST(StagedPackage, CountsEveryEntryOfTheTreeUpTo8192) {
  // Declared ahead of the tree, so it is constructed first and outlives it.
  testing::TempTreeInMemory in_memory;
  testing::TempTree tree;
  const fs::path staging = tree.make_dir("staging");
  // Mods, Mods/Foo, the manifest and Mods/Foo/data, then files until the tree holds exactly the limit.
  testing::write_files(staging, {{"Mods/Foo/manifest.json", manifest("foo", "1.0.0")}});
  const fs::path data = tree.make_dir("staging/Mods/Foo/data");
  // Counting starts at 5 because four entries exist already. The loop adds 8188 empty files, which
  // makes 8192 in all; folders count, but the staging folder itself does not.
  for (uint64_t i = 5; i <= kMaxStagedPackageEntries; ++i) testing::write_files(data, {{fmt::format("f{}", i), ""}});
  EXPECT_EQ(message_of(check_staged_package_archive(staging, step_for("foo", "1.0.0"))), "(passes)");
  // The 8193rd entry lies outside the data folder, which shows that the count runs over the whole
  // tree and not per folder.
  testing::write_files(staging, {{"Mods/extra.txt", ""}});
  EXPECT_EQ(message_of(check_staged_package_archive(staging, step_for("foo", "1.0.0"))),
            "The package exceeds 8192 staged entries.");
}

}  // namespace
}  // namespace kestrine::mod_profile
