/*
 * Packs small zip archives into a temporary folder and checks what inspect_loader_zip reports
 * about them. Two outcomes are kept apart: a readable archive gives a result whose errors list the
 * missing parts, private files or unsafe names, while an unreadable one gives a failed Result with
 * a message. Most tests pass names through entries_named() and inspect(). The errors are compared
 * as whole lists, so their order counts.
 */
#include "updates/loader_inspection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/temp_tree.h"
#include "fixtures/zip_writer.h"

namespace kestrine {
namespace {

using testing::build_zip;
using testing::TempTree;
using testing::ZipFixtureEntry;

// The constants stand in the order in which the errors are reported, with the private files
// message last.
constexpr const char* kMissingManifest = "Missing BepInEx/plugins/CorvaneLoader/corvane-loader.manifest.json";
constexpr const char* kMissingBridge =
    "Missing Kestrine Loader core assembly at BepInEx/plugins/CorvaneLoader/Kestrine.Loader.dll";
constexpr const char* kMissingCore = "Missing BepInEx/core/BepInEx.Core.dll";
constexpr const char* kMissingDoorstop = "Missing Doorstop bootstrap files (winhttp.dll or doorstop_config.ini).";
constexpr const char* kPrivate =
    "Package appears to contain private Kestrine Admin/anti-cheat files; public loader installs must not include them.";

ZipFixtureEntry entry(std::string name, uint16_t method = 0, uint16_t flags = 0) {
  ZipFixtureEntry e;
  // The name is read here before it is moved from below, so these two lines must keep their order.
  // A name ending in a slash stands for a folder and gets no data.
  e.data = name.ends_with("/") ? "" : "x";
  e.name = std::move(name);
  e.method = method;
  e.flags = flags;
  return e;
}

std::vector<ZipFixtureEntry> entries_named(const std::vector<std::string>& names) {
  std::vector<ZipFixtureEntry> entries;
  for (const auto& name : names) entries.push_back(entry(name));
  return entries;
}

// The folder entry counts too, so the inspection reports five entries. One Doorstop file,
// winhttp.dll, is enough.
const std::vector<std::string> kCompletePackage = {
    "BepInEx/", "BepInEx/plugins/CorvaneLoader/corvane-loader.manifest.json",
    "BepInEx/plugins/CorvaneLoader/Kestrine.Loader.dll", "BepInEx/core/BepInEx.Core.dll", "winhttp.dll",
};

class LoaderInspectionTest : public ::testing::Test {
 protected:
  TempTree tree;

  Result<LoaderZipInspection> inspect(const std::vector<ZipFixtureEntry>& entries) {
    // Each call writes to the same name, package.zip, so a loop over cases uses one path again and
    // again.
    return inspect_loader_zip(tree.write("package.zip", build_zip(entries)));
  }
};

TEST_F(LoaderInspectionTest, AnEmptyArchiveMissesEveryPartInOrder) {
  auto result = inspect({});
  ASSERT_TRUE(result) << result.error().message;
  // An archive without entries is still readable, so the call succeeds and only is_valid is false.
  // Comparing the JSON text also fixes the names and order of its fields.
  EXPECT_EQ(json::to_text(*result),
            std::string(R"({"is_valid":false,"has_manifest":false,"has_bridge":false,"has_bepinex_core":false,)"
                        R"("has_doorstop":false,"has_private_admin_tool":false,"entries":0,"errors":[)") +
                "\"" + kMissingManifest + "\",\"" + kMissingBridge + "\",\"" + kMissingCore + "\",\"" +
                kMissingDoorstop + "\"]}");
}

TEST_F(LoaderInspectionTest, ACompletePackageIsValid) {
  auto result = inspect(entries_named(kCompletePackage));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_TRUE(result->is_valid);
  EXPECT_TRUE(result->has_manifest && result->has_bridge && result->has_bepinex_core && result->has_doorstop);
  EXPECT_FALSE(result->has_private_admin_tool);
  EXPECT_EQ(result->entries, 5u);
  EXPECT_TRUE(result->errors.empty());
}

struct KeyCase {
  std::vector<std::string> names;
  std::vector<std::string> errors;  // what a package of only these entries reports
};

TEST_F(LoaderInspectionTest, MatchesWholeKeysAfterNormalising) {
  // An expected file must match from the root of the archive, while a private name counts in any
  // folder. The bridge is also satisfied by corvane.endnight.loader.core.dll, and either Doorstop
  // file will do. A ".." is not resolved before matching, so a/../BepInEx/core/BepInEx.Core.dll
  // does not count as the core file.
  const KeyCase cases[] = {
      // Backslashes, leading "./" and letter case do not matter.
      {{"BepInEx\\core\\BepInEx.Core.dll"}, {kMissingManifest, kMissingBridge, kMissingDoorstop}},
      {{"././BEPINEX/CORE/bepinex.core.DLL"}, {kMissingManifest, kMissingBridge, kMissingDoorstop}},
      {{".\\BepInEx/core/BepInEx.Core.dll"}, {kMissingManifest, kMissingBridge, kMissingDoorstop}},
      // Expected files elsewhere do not count.
      {{"plugins/winhttp.dll", "x/BepInEx/core/BepInEx.Core.dll"},
       {kMissingManifest, kMissingBridge, kMissingCore, kMissingDoorstop}},
      {{"doorstop_config.ini"}, {kMissingManifest, kMissingBridge, kMissingCore}},
      {{"BepInEx/plugins/CorvaneLoader/corvane.endnight.loader.core.dll"},
       {kMissingManifest, kMissingCore, kMissingDoorstop}},
      // Private files, folders included, in any letter case.
      {{"BepInEx/plugins/CorvaneAdminTool/"}, {kMissingManifest, kMissingBridge, kMissingCore, kMissingDoorstop, kPrivate}},
      {{"tools/Anti-Cheat.dll"}, {kMissingManifest, kMissingBridge, kMissingCore, kMissingDoorstop, kPrivate}},
      {{"ANTICHEAT/readme.txt"}, {kMissingManifest, kMissingBridge, kMissingCore, kMissingDoorstop, kPrivate}},
      // ".." that stays inside the archive is safe, and the name is tested as it is.
      {{"a/./../AntiCheat.txt"}, {kMissingManifest, kMissingBridge, kMissingCore, kMissingDoorstop, kPrivate}},
      {{"a/../BepInEx/core/BepInEx.Core.dll"}, {kMissingManifest, kMissingBridge, kMissingCore, kMissingDoorstop}},
  };
  for (const auto& c : cases) {
    auto result = inspect(entries_named(c.names));
    ASSERT_TRUE(result) << c.names[0] << ": " << result.error().message;
    EXPECT_EQ(result->errors, c.errors) << c.names[0];
    EXPECT_EQ(result->is_valid, c.errors.empty());
  }
}

TEST_F(LoaderInspectionTest, CountsUnsafeNamesAndLeavesThemOutOfEveryTest) {
  std::vector<std::string> names = kCompletePackage;
  // These names are absolute, carry a drive letter, climb out of the archive or contain a null
  // character. For example, a/../../anticheat.dll goes down one level and up two. The last string
  // needs its length, 27, because it would otherwise end at the null.
  const std::vector<std::string> unsafe = {
      "../BepInEx/core/BepInEx.Core.dll", "/etc/anticheat", "\\\\server\\share\\anticheat.dll", "C:anticheat.dll",
      "c:/anticheat.dll", "a/../../anticheat.dll", "a\\..\\..\\anticheat.dll",
      std::string("BepInEx/core/anticheat\0.dll", 27),
  };
  names.insert(names.end(), unsafe.begin(), unsafe.end());
  auto result = inspect(entries_named(names));
  ASSERT_TRUE(result) << result.error().message;
  // Unsafe names still count as entries: 5 + 8 = 13. Each adds one error, but the ones containing
  // anticheat do not set has_private_admin_tool.
  EXPECT_EQ(result->entries, names.size());
  std::vector<std::string> expected;
  for (const auto& name : unsafe) expected.push_back("Unsafe path in zip entry: " + name);
  EXPECT_EQ(result->errors, expected);
  EXPECT_FALSE(result->has_private_admin_tool);
  EXPECT_FALSE(result->is_valid);
}

TEST_F(LoaderInspectionTest, FailsWhenTheFileIsNoReadableArchive) {
  // The first two messages carry the Linux error numbers for a missing file and a folder. In the
  // encrypted archive only the second entry has flag bit 0, which marks encryption in the zip
  // format, yet the whole inspection fails. Method 14 is LZMA.
  const std::pair<std::string, std::string> cases[] = {
      {tree.path("missing.zip").string(), "No such file or directory (os error 2)"},
      {tree.make_dir("folder.zip").string(), "Is a directory (os error 21)"},
      {tree.write("text.zip", "this is text, not an archive").string(), "invalid Zip archive"},
      {tree.write("encrypted.zip", build_zip({entry("a"), entry("winhttp.dll", 0, 0x0001)})).string(),
       "unsupported Zip archive"},
      {tree.write("lzma.zip", build_zip({entry("winhttp.dll", 14)})).string(), "unsupported Zip archive"},
  };
  for (const auto& [path, message] : cases) {
    auto result = inspect_loader_zip(path);
    ASSERT_FALSE(result) << path;
    EXPECT_EQ(result.error().message, message) << path;
  }
}

}  // namespace
}  // namespace kestrine
