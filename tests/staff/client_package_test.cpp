/*
 * Runs check_client_package on a temporary game folder and compares what it reports: availability
 * and version, or the exact text of a problem. The fixture lays down a manifest and an assembly
 * under a chosen home folder, and several tests then vary one of the two. Steps inside a test
 * share that folder, so later ones build on or overwrite what earlier ones left.
 */
#include "staff/client_package.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "fixtures/temp_tree.h"

namespace kestrine::staff {
namespace {

namespace fs = std::filesystem;
using testing::TempTree;

constexpr std::string_view kMissingPackage =
    "Install the Kestrine Client package in this player installation before changing managed admission.";
constexpr std::string_view kEntryPoint =
    "The installed Kestrine Client manifest does not identify the supported client entry point.";
constexpr std::string_view kBadVersion = "The Kestrine Client manifest has an invalid version.";

// version and id are raw JSON tokens with their own quotes, so manifest("1") yields a number where
// a string belongs. extra is pasted in before the closing brace and must bring its leading comma.
std::string manifest(std::string_view version = "\"1.0.0\"", std::string_view id = "\"kestrine.client\"",
                     std::string_view extra = "") {
  return fmt::format(R"({{"id": {}, "type": "CorvaneMod", "version": {}, "assembly": "Kestrine.Client.dll",
      "entryType": "Kestrine.Client.Mod", "entryMethod": "Initialize"{}}})",
                     id, version, extra);
}

class ClientPackage : public ::testing::Test {
 protected:
  ClientPackage() { tree.make_dir("game"); }

  // A second call with the same home overwrites both files, which lets a case table reuse one
  // folder. The two-byte assembly is enough for the package to count as available.
  void install(std::string_view home, std::string_view manifest_bytes, std::string_view assembly = "MZ") {
    const std::string folder = "game/" + std::string(home) + "/Mods/Kestrine.Client/";
    tree.write(folder + "corvane.mod.json", manifest_bytes);
    tree.write(folder + "Kestrine.Client.dll", assembly);
  }
  ClientPackageCheck check() const { return check_client_package(tree.path("game").string()); }
  // No problem becomes "(available)", so refused and accepted cases fit one string comparison.
  std::string problem() const { return check().problem.value_or("(available)"); }

  TempTree tree;
};

TEST_F(ClientPackage, AvailableWithItsVersion) {
  install("Kestrine", manifest("\"1.2.0-beta \xC3\xA4\"", "\"kestrine.client\"", R"(, "name": "Client")"));
  EXPECT_EQ(check(), (ClientPackageCheck{true, "1.2.0-beta \xC3\xA4", std::nullopt}));
}

// The game's loader finds the package ignoring letter case.
TEST_F(ClientPackage, FoundWhateverItsLetterCase) {
  tree.write("game/kestrine/MODS/kestrine.client/Corvane.Mod.JSON", manifest());
  tree.write("game/kestrine/MODS/kestrine.client/KESTRINE.CLIENT.DLL", "MZ");
  EXPECT_EQ(check(), (ClientPackageCheck{true, "1.0.0", std::nullopt}));
}

TEST_F(ClientPackage, LooksOnlyInTheHomeFolder) {
  EXPECT_EQ(problem(), kMissingPackage);
  install("Corvane", manifest());
  EXPECT_TRUE(check().available);
  // Once Kestrine/Mods exists it is the home folder, and the package there is missing.
  tree.make_dir("game/Kestrine/Mods");
  EXPECT_EQ(problem(), kMissingPackage);
}

TEST_F(ClientPackage, ManifestProblems) {
  std::string version_128;
  // 128 two-byte letters make 256 bytes and still pass, while one more letter, 129 in all, is
  // refused: the limit counts characters, not bytes.
  for (int i = 0; i < 128; ++i) version_128 += "\xC3\xA4";
  struct Case {
    std::string bytes;
    std::string problem;
  };
  // The id is compared with its letter case, unlike the file names. "\\n" reaches the file as a
  // JSON escape and becomes a control character only when parsed. A byte-order mark is refused,
  // and the array form, read by position, is accepted.
  const Case cases[] = {
      {manifest("\"1.0\"", "\"Kestrine.Client\""), std::string(kEntryPoint)},
      {manifest("\" 1.0\""), std::string(kBadVersion)},
      {manifest("\"1.0\\n\""), std::string(kBadVersion)},
      {manifest("\"\""), std::string(kBadVersion)},
      {manifest("\"" + version_128 + "\""), "(available)"},
      {manifest("\"" + version_128 + "a\""), std::string(kBadVersion)},
      {manifest("\"1.0\"", "\"kestrine.client\"", R"(, "id": "kestrine.client")"),
       "The Kestrine Client package manifest is unreadable or unsupported: duplicate field `id`"},
      {manifest("1"),
       "The Kestrine Client package manifest is unreadable or unsupported: invalid type: integer `1`, "
       "expected a string"},
      {"\xEF\xBB\xBF" + manifest(),
       "The Kestrine Client package manifest is unreadable or unsupported: expected value"},
      {R"(["kestrine.client", "CorvaneMod", "2.0", "Kestrine.Client.dll", "Kestrine.Client.Mod", "Initialize"])",
       "(available)"},
  };
  for (const Case& c : cases) {
    install("Kestrine", c.bytes);
    const std::string found = problem();
    // The reader's position is its own business.
    EXPECT_EQ(found.substr(0, std::min(found.find(" at line "), found.size())), c.problem) << c.bytes;
  }
}

TEST_F(ClientPackage, ManifestSizeLimit) {
  std::string bytes = manifest();
  // Trailing spaces are valid JSON, so only the size changes: 65536 bytes pass and 65537 fail.
  bytes += std::string(65536 - bytes.size(), ' ');
  install("Kestrine", bytes);
  EXPECT_TRUE(check().available);
  install("Kestrine", bytes + " ");
  EXPECT_EQ(problem(), tree.path("game/Kestrine/Mods/Kestrine.Client/corvane.mod.json").string() +
                           " exceeds the 65536-byte limit.");
}

TEST_F(ClientPackage, AssemblyProblems) {
  const fs::path assembly = tree.path("game/Kestrine/Mods/Kestrine.Client/Kestrine.Client.dll");
  // The manifest written here stays valid for the rest of the test; the steps below change only
  // what lies at the assembly path.
  install("Kestrine", manifest(), "");
  EXPECT_EQ(check(), (ClientPackageCheck{false, std::nullopt,
                                         "The Kestrine Client assembly is empty. Install the complete client package "
                                         "before changing managed admission."}));
  fs::remove(assembly);
  EXPECT_EQ(problem(),
            "The Kestrine Client assembly is missing. Install the complete client package before changing managed "
            "admission.");
  fs::create_directory(assembly);
  EXPECT_EQ(problem(), "Refusing to replace a folder: " + assembly.string());
  fs::remove(assembly);
  // The link's target holds the same bytes as a good assembly, so the link itself must be what
  // causes the refusal.
  fs::create_symlink(tree.write("outside.dll", "MZ"), assembly);
  EXPECT_EQ(problem(), "Refusing to update through a linked path: " + assembly.string());
}

}  // namespace
}  // namespace kestrine::staff
