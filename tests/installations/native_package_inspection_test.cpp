/*
 * Tests how one package is judged from its manifest and the DLLs around it, and the helpers that
 * read properties and recognize disabled paths. Each row of the state table is laid out on disk by
 * ModsTree and used twice: inspected with a fresh InventoryScanContext, and again with one that
 * discovery has already filled with listings. Both ways must agree. The context also carries the
 * manifest bytes spent and the notices from one inspection to the next, which the budget test
 * relies on by passing one context through all its packages in order.
 */
#include "installations/native_package_inspection.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/temp_tree.h"

namespace kestrine::installations {
namespace {

namespace fs = std::filesystem;
using testing::TempTree;

// These strings must stay above kStateCases. Objects in one source file are initialized in the
// order they stand, and the table copies them.
const std::string kNoEntryType =
    "No entrypoint type is declared; the native runtime skips execution of this metadata-only package.";
const std::string kLibrary = "Library packages are not independently executed as native mods.";
const std::string kNoDeclared =
    "No enabled declared assembly was found. The native loader falls back to recursively discovered DLLs.";
const std::string kNoFallback = "No enabled assembly was found within the inspected package paths.";
const std::string kOneFallbackSeen = "One DLL fallback candidate was found.";
const std::string kMultipleFallback =
    "Multiple DLL fallback candidates were found. The native loader selects by filesystem enumeration order; the "
    "manager does not guess which DLL it will select.";
const std::string kIncompleteFallback =
    "DLL fallback inspection is incomplete; no assembly was selected. See inventory notices for skipped folders or "
    "inspection limits.";
// Added once for each folder that lies beyond the limit, so it can occur more than once in a
// package's details.
const std::string kDepthStop = "DLL fallback discovery stopped at 16 nested folders; deeper DLLs may exist.";
const std::string kCandidateSeen =
    "Manifest and assembly candidate found. Assembly metadata, entrypoint validity, dependencies, and runtime loading "
    "have not been verified.";
const std::string kDisabled = "The package path is disabled or pending.";
// Taken from the header's constant, so here the test follows a change of wording, unlike the texts
// spelled out around it.
const std::string kUnreliable(kUnreliableMetadata);
const std::string kEncoding =
    "This manifest uses UTF-16 or UTF-32 encoding. The loader can read that encoding, but this inventory currently "
    "inspects only UTF-8 manifests.";

// Package folders generated below a mods folder. An entry's content "/" makes a folder, "->x" a
// link to the tree's path x (created first as a file when missing), anything else a file.
class ModsTree {
 public:
  // mods_ is built from tree_, so tree_ has to remain the earlier member.
  ModsTree() : mods_(tree_.make_dir("Game/Kestrine/Mods")) {}

  // Parent folders are made as needed. Entries are created in the order of the calls, so a link
  // must not be given a place that an earlier entry already took.
  void add(const std::string& relative, const std::string& content) {
    const fs::path path = mods_ / relative;
    if (content == "/") {
      fs::create_directories(path);
    } else if (content.starts_with("->")) {
      // The target is relative to the tree's root and not to the mods folder: "->outside/A.dll"
      // points to a file beside Game, outside each package.
      const fs::path target = tree_.path(content.substr(2));
      // A missing target becomes an empty file, so the link is not left dangling and a refusal
      // cannot be put down to a missing target.
      if (!fs::exists(target)) tree_.write(content.substr(2), "");
      fs::create_directories(path.parent_path());
      fs::create_symlink(target, path);
    } else {
      fs::create_directories(path.parent_path());
      // TempTree::write takes a path relative to its root, so the absolute path is turned back
      // into one, such as Game/Kestrine/Mods/p/A.dll.
      tree_.write(path.lexically_relative(tree_.root()).string(), content);
    }
  }

  // The display text of a path below the mods folder.
  std::string shown(const std::string& relative) const { return (mods_ / relative).string(); }
  fs::path path(const std::string& relative) const { return mods_ / relative; }
  const TempTree& tree() const { return tree_; }

 private:
  TempTree tree_;
  fs::path mods_;
};

// "a/b/…" nested `count` folders deep.
std::string nested(int count) {
  std::string path;
  // nested(3) gives "1/2/3/". The closing slash lets a caller append a file name directly, and a
  // count of zero gives an empty text.
  for (int i = 1; i <= count; ++i) path += std::to_string(i) + "/";
  return path;
}

// One row: the files to create and everything the inspection of one manifest must answer. Paths
// are relative because the temporary folder is known only when the test runs.
struct StateCase {
  std::string name;
  std::vector<std::pair<std::string, std::string>> entries;  // below the mods folder
  std::string manifest;                                      // below the mods folder
  std::string state;
  // Empty when no DLL was selected, even if some were found.
  std::optional<std::string> assembly;  // below the mods folder
  // Compared in order. It may hold entries without a selected assembly, as when two fallback DLLs
  // are found or the fallback search was incomplete.
  std::vector<std::string> candidates;  // below the mods folder
  std::vector<std::string> details;     // "{mods}" stands for the mods folder's text
};

std::string expand(std::string text, const ModsTree& mods) {
  const std::string marker = "{mods}";
  // Starts from the beginning after each replacement. This ends because the inserted path does not
  // itself contain the marker.
  for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker)) {
    // shown("") ends in a slash, since joining an empty name to a path adds one. It is cut off so
    // that "{mods}/p/bin" does not become a path with two slashes.
    text.replace(at, marker.size(), mods.shown("").substr(0, mods.shown("").size() - 1));
  }
  return text;
}

// Has an entry type but declares no assembly, so inspection goes straight to the fallback search
// and kNoDeclared is not among the details.
const std::string kExecutable = R"({"id":"Pack","entryType":"Pack.Main"})";

// The state table: search order, fallback, disabled paths and the order of the rows.
const std::vector<StateCase> kStateCases{
    {"DeclaredInPackageFolderBeforeBin",
     {{"p/manifest.json", R"({"entryType":"E","assembly":"Pack"})"}, {"p/Pack.dll", ""}, {"p/bin/Pack.dll", ""}},
     "p/manifest.json", "candidate", "p/Pack.dll", {"p/Pack.dll"}, {kCandidateSeen}},
    {"DeclaredInBinBeforeManaged",
     {{"p/manifest.json", R"({"entryType":"E","dll":"Pack.DLL"})"},
      {"p/bin/Pack.DLL", ""},
      {"p/managed/Pack.DLL", ""},
      {"p/Managed/Pack.DLL", ""}},
     "p/manifest.json", "candidate", "p/bin/Pack.DLL", {"p/bin/Pack.DLL"}, {kCandidateSeen}},
    {"DeclaredFoundInLastSearchFolder",
     {{"p/manifest.json", R"({"entryType":"E","mainAssembly":"Pack"})"}, {"p/Managed/Pack.dll", ""}},
     "p/manifest.json", "candidate", "p/Managed/Pack.dll", {"p/Managed/Pack.dll"}, {kCandidateSeen}},
    {"FirstDeclarationThatIsPresentWins",
     {{"p/manifest.json", R"({"entryType":"E","assembly":"Missing","entryAssembly":"Pack"})"},
      {"p/bin/net10.0/Pack.dll", ""}},
     "p/manifest.json", "candidate", "p/bin/net10.0/Pack.dll", {"p/bin/net10.0/Pack.dll"}, {kCandidateSeen}},
    {"DeclaredFileInDisabledFolderFallsBack",
     {{"p/manifest.json", R"({"entryType":"E","assembly":"_Disabled/Pack"})"}, {"p/_Disabled/Pack.dll", ""}},
     "p/manifest.json", "incomplete", std::nullopt, {}, {kNoDeclared, kNoFallback}},
    {"MissingDeclarationFallsBackToTheOnlyDll",
     {{"p/manifest.json", R"({"entryType":"E","assembly":"Missing"})"}, {"p/lib/Other.dll", ""}},
     "p/manifest.json", "candidate", "p/lib/Other.dll", {"p/lib/Other.dll"},
     {kNoDeclared, kOneFallbackSeen, kCandidateSeen}},
    {"DeclarationLeadingOutIsReportedOnce",
     {{"p/manifest.json", R"({"entryType":"E","assembly":"../../Pack"})"}, {"p/Pack.dll", ""}, {"Pack.dll", ""}},
     "p/manifest.json", "candidate", "p/Pack.dll", {"p/Pack.dll"},
     {"Skipped assembly search paths outside the package for declaration: ../../Pack", kCandidateSeen}},
    {"RootedDeclarationIsOutside",
     {{"p/manifest.json", R"({"entryType":"E","assembly":"\\Pack"})"}, {"p/Pack.dll", ""}},
     "p/manifest.json", "candidate", "p/Pack.dll", {"p/Pack.dll"},
     {"Skipped assembly search paths outside the package for declaration: \\Pack", kNoDeclared, kOneFallbackSeen,
      kCandidateSeen}},
    {"TwoFallbackDllsAreAmbiguous",
     {{"p/manifest.json", kExecutable}, {"p/A.dll", ""}, {"p/sub/B.Dll", ""}, {"p/readme.txt", ""}},
     "p/manifest.json", "ambiguous", std::nullopt, {"p/A.dll", "p/sub/B.Dll"}, {kMultipleFallback}},
    {"LibraryWithOneDll",
     {{"p/manifest.json", R"({"type":"corvane.LIBRARY"})"}, {"p/bin/Lib.dll", ""}},
     "p/manifest.json", "library", "p/bin/Lib.dll", {"p/bin/Lib.dll"}, {kLibrary, kOneFallbackSeen}},
    {"LibraryWithoutDll",
     {{"p/manifest.json", R"({"type":"Library","entryType":"E"})"}},
     "p/manifest.json", "incomplete", std::nullopt, {}, {kLibrary, kNoFallback}},
    {"OtherTypeValueIsAMod",
     {{"p/manifest.json", R"({"type":" library"})"}, {"p/A.dll", ""}},
     "p/manifest.json", "metadata-only", "p/A.dll", {"p/A.dll"}, {kNoEntryType, kOneFallbackSeen}},
    {"EntryTypeWithoutDll",
     {{"p/manifest.json", kExecutable}},
     "p/manifest.json", "incomplete", std::nullopt, {}, {kNoFallback}},
    {"DisabledFolderWinsOverAValidAssembly",
     {{"p.Disabled/manifest.json", kExecutable}, {"p.Disabled/A.dll", ""}},
     "p.Disabled/manifest.json", "disabled", "p.Disabled/A.dll", {"p.Disabled/A.dll"}, {kOneFallbackSeen, kDisabled}},
    {"PendingFolderIsDisabled",
     {{"p.PENDING/manifest.json", kExecutable}, {"p.PENDING/A.dll", ""}, {"p.PENDING/B.dll", ""}},
     "p.PENDING/manifest.json", "disabled", std::nullopt, {"p.PENDING/A.dll", "p.PENDING/B.dll"},
     {kMultipleFallback, kDisabled}},
    {"DisabledDllsAreNoCandidates",
     {{"p/manifest.json", kExecutable},
      {"p/A.dll.disabled", ""},
      {"p/B.DLL.Pending", ""},
      {"p/_disabled/C.dll", ""},
      {"p/x/_DISABLED/D.dll", ""},
      {"p/.dll", ""}},
     "p/manifest.json", "incomplete", std::nullopt, {}, {kNoFallback}},
    {"LinkedDllMakesTheFallbackIncomplete",
     {{"p/manifest.json", kExecutable}, {"p/A.dll", "->outside/A.dll"}},
     "p/manifest.json", "incomplete", std::nullopt, {},
     {"Could not inspect a fallback assembly candidate: Refusing to update through a linked path: {mods}/p/A.dll",
      kIncompleteFallback, kNoFallback}},
    // Each search folder below the link is refused again, and the search goes on.
    {"LinkedDeclaredCandidateMakesTheFallbackIncomplete",
     {{"p/manifest.json", R"({"entryType":"E","assembly":"Pack"})"}, {"p/bin", "->outside"}, {"p/Other.dll", ""}},
     "p/manifest.json", "incomplete", std::nullopt, {"p/Other.dll"},
     {"Could not inspect a declared assembly candidate: Refusing to update through a linked path: {mods}/p/bin",
      "Could not inspect a declared assembly candidate: Refusing to update through a linked path: {mods}/p/bin",
      "Could not inspect a declared assembly candidate: Refusing to update through a linked path: {mods}/p/bin",
      kNoDeclared, kIncompleteFallback, kOneFallbackSeen}},
    {"FallbackStopsAtSixteenFolders",
     {{"p/manifest.json", kExecutable},
      {"p/" + nested(16) + "A.dll", ""},
      {"p/" + nested(16) + "17/B.dll", ""},
      {"p/" + nested(16) + "18/C.dll", ""}},
     "p/manifest.json", "incomplete", std::nullopt, {"p/" + nested(16) + "A.dll"},
     {kDepthStop, kDepthStop, kIncompleteFallback, kOneFallbackSeen}},
    {"DeclaredFoundWhateverItsLetterCase",
     {{"p/manifest.json", R"({"entryType":"E","assembly":"pack"})"}, {"p/BIN/Pack.Dll", ""}},
     "p/manifest.json", "candidate", "p/BIN/Pack.Dll", {"p/BIN/Pack.Dll"}, {kCandidateSeen}},
    {"ManifestInTheModsFolderItself",
     {{"manifest.json", R"({"entryType":"E"})"}, {"any/A.dll", ""}},
     "manifest.json", "candidate", "any/A.dll", {"any/A.dll"}, {kOneFallbackSeen, kCandidateSeen}},
};

// Both parameterized tests below use this class, so one new row in the table adds two tests.
class PackageStateTable : public ::testing::TestWithParam<StateCase> {};

TEST_P(PackageStateTable, StateAssemblyAndDetails) {
  // The row DeclarationLeadingOutIsReportedOnce shows how a declaration is tried from each search
  // folder. From p, "../../Pack" leaves the package and is skipped with one detail for all such
  // places, but from p/bin/net10.0 it leads to p/Pack.dll. That counts as a declared find, so the
  // fallback sentences are absent.
  const StateCase& c = GetParam();
  ModsTree mods;
  for (const auto& [relative, content] : c.entries) mods.add(relative, content);

  // A new context has no listings from discovery, so the package is inspected on its own.
  InventoryScanContext context;
  const NativeInventoryPackage package = inspect_inventory_package(context, mods.path(c.manifest));
  EXPECT_EQ(package.state, c.state);
  EXPECT_EQ(package.assembly_path, c.assembly ? std::optional(mods.shown(*c.assembly)) : std::nullopt);
  std::vector<std::string> candidates;
  for (const std::string& candidate : c.candidates) candidates.push_back(mods.shown(candidate));
  // In FallbackStopsAtSixteenFolders, A.dll in the sixteenth folder is listed, while folders 17
  // and 18 are not entered and each add kDepthStop. One candidate is then left but not selected,
  // because a deeper DLL might exist.
  EXPECT_EQ(package.assembly_candidates, candidates);
  std::vector<std::string> details;
  for (const std::string& detail : c.details) details.push_back(expand(detail, mods));
  // The order is part of the answer: findings about a declared assembly come first, then the
  // fallback, and the closing verdict such as kDisabled last.
  EXPECT_EQ(package.details, details);
  EXPECT_EQ(package.manifest_path, mods.shown(c.manifest));
  EXPECT_EQ(package.package_path, mods.path(c.manifest).parent_path().string());
}

// A scan looks up declared assemblies in the folder listings its discovery already made; the
// answer must be the one a package inspected on its own gets.
TEST_P(PackageStateTable, ListingsFromDiscoveryGiveTheSameAnswer) {
  const StateCase& c = GetParam();
  ModsTree mods;
  for (const auto& [relative, content] : c.entries) mods.add(relative, content);
  // Added to each row so that an ambiguous name is also looked up through listings. No fixed
  // answer is expected; the two ways of looking it up only have to agree.
  mods.add("q/manifest.json", R"({"entryType":"E","assembly":"Twice"})");  // one name, two spellings
  mods.add("q/Twice.dll", "");
  mods.add("q/TWICE.dll", "");

  for (const std::string& manifest : {c.manifest, std::string("q/manifest.json")}) {
    InventoryScanContext alone;
    const NativeInventoryPackage expected = inspect_inventory_package(alone, mods.path(manifest));
    // Discovery is run for the listings it leaves in this context, so the manifests it returns are
    // dropped. It must come before the inspection, or both contexts would be equally empty and the
    // comparison would prove nothing.
    InventoryScanContext scan;
    (void)discover_native_manifests(scan, mods.path(""));
    const NativeInventoryPackage package = inspect_inventory_package(scan, mods.path(manifest));
    // The manifest path is printed on failure because two packages go through these checks for
    // each row.
    EXPECT_EQ(package.state, expected.state) << manifest;
    EXPECT_EQ(package.assembly_path, expected.assembly_path) << manifest;
    EXPECT_EQ(package.assembly_candidates, expected.assembly_candidates) << manifest;
    EXPECT_EQ(package.details, expected.details) << manifest;
  }
}

// The row's name becomes part of the test's name, so it must be unique and made of letters, digits
// or underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Inspection, PackageStateTable, ::testing::ValuesIn(kStateCases),
                         [](const ::testing::TestParamInfo<StateCase>& info) { return info.param.name; });

TEST(PackageInspection, PropertiesAreReadAsWrittenUnderAnyOfTheirKeys) {
  ModsTree mods;
  // Covers several rules at once: keys match in any letter case, Created_By is preferred to owner,
  // a number is no version, an empty entry_method gives way to initMethod, and an id inside a
  // nested object is ignored.
  mods.add("folder/manifest.json",
           R"({"ID":"  ","Name":" Spaced ","version":3,"Created_By":"Ann","owner":"Bob","MainType":"M.Main",)"
           R"("initMethod":"Init","entry_method":"","extra":{"id":"nested"}})");
  InventoryScanContext context;
  const NativeInventoryPackage package = inspect_inventory_package(context, mods.path("folder/manifest.json"));
  EXPECT_EQ(package.id, "folder");  // a blank id leaves the folder name
  // Blanks around a value are kept; only a value that is blank as a whole is passed over.
  EXPECT_EQ(package.name, " Spaced ");
  EXPECT_EQ(package.version, std::nullopt);
  EXPECT_EQ(package.author, "Ann");
  EXPECT_EQ(package.entry_type, "M.Main");
  EXPECT_EQ(package.entry_method, "Init");
  EXPECT_EQ(package.package_type, "mod");

  mods.add("other/corvane.json", R"({"id":"Real.Id"})");
  // Without a name the package takes its ID, here from a manifest file with the other accepted
  // name.
  EXPECT_EQ(inspect_inventory_package(context, mods.path("other/corvane.json")).name, "Real.Id");
}

TEST(PackageInspection, UnreadableManifestsKeepTheirDefaults) {
  ModsTree mods;
  // A manifest of exactly `size` bytes with the given id.
  auto sized = [](const std::string& id, uint64_t size) {
    // The start leaves off the closing brace, which the final 1 accounts for. For "fits" the start
    // is 12 bytes, so the limit minus 13 spaces follow and the file has exactly the limit's size.
    // The size must be larger than the start, or the unsigned subtraction would wrap.
    const std::string start = "{\"id\":\"" + id + "\"";
    return start + std::string(size - start.size() - 1, ' ') + "}";
  };
  mods.add("fits/manifest.json", sized("fits", kManifestByteLimit));
  // A single byte over the limit, valid JSON otherwise, so that only the size can be the reason
  // for refusing it.
  mods.add("large/manifest.json", sized("large", kManifestByteLimit + 1));
  mods.add("bom8/manifest.json", "\xEF\xBB\xBF{\"id\":\"bom8\"}");
  mods.add("bom16/manifest.json", "\xFF\xFE{\0\"\0");
  mods.add("bom16be/manifest.json", std::string("\xFE\xFF\0{", 4));
  // The length is given because the text begins with zero bytes; without it the string would end
  // at once and the file would be empty.
  mods.add("bom32/manifest.json", std::string("\0\0\xFE\xFF", 4));
  mods.add("empty/manifest.json", "");
  mods.add("dup/manifest.json", R"({"id":"a","ID":"b"})");
  // The first id is a number and does not count as a string property. The second is therefore no
  // duplicate, and b becomes the ID, whereas the two strings of dup are refused.
  mods.add("dupnum/manifest.json", R"({"id":5,"ID":"b"})");
  mods.add("array/manifest.json", R"(["id"])");
  mods.add("linked/manifest.json", "->elsewhere.json");
  mods.add("fifo", "/");
  // Opening a FIFO to read normally waits for a writer, so the file type has to be checked before
  // opening or the test would hang.
  ASSERT_EQ(::mkfifo(mods.path("fifo/manifest.json").c_str(), 0600), 0);

  struct Case {
    std::string folder;
    std::string id;
    std::string failure;  // empty: read
  };
  // For dup the column is the end of the second value: in {"id":"a","ID":"b"} the closing quote of
  // "b" is character 18. In the failing cases the expected ID is the folder's name.
  const std::vector<Case> cases{
      {"fits", "fits", ""},
      {"large", "large", "Manifest exceeds the 512 KiB inspection limit."},
      {"bom8", "bom8", ""},
      {"bom16", "bom16", kEncoding},
      {"bom16be", "bom16be", kEncoding},
      {"bom32", "bom32", kEncoding},
      {"empty", "empty", "Invalid manifest JSON: EOF while parsing a value at line 1 column 0"},
      {"dup", "dup", "Invalid manifest JSON: duplicate string property: ID at line 1 column 18"},
      {"dupnum", "b", ""},
      {"array", "array", "Invalid manifest JSON: invalid type: sequence, expected a map at line 1 column 0"},
      {"linked", "linked", "Refusing to update through a linked path: " + mods.shown("linked/manifest.json")},
      {"fifo", "fifo", "Expected an ordinary file at " + mods.shown("fifo/manifest.json")},
  };
  InventoryScanContext context;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    const NativeInventoryPackage package = inspect_inventory_package(context, mods.path(c.folder + "/manifest.json"));
    EXPECT_EQ(package.id, c.id);
    if (c.failure.empty()) {
      // Other details may be present, since these manifests declare no entry type; just the
      // warning about unreliable metadata must be absent.
      EXPECT_EQ(std::find(package.details.begin(), package.details.end(), kUnreliable), package.details.end());
    } else {
      // Exactly two details: after a manifest that could not be read, no search for DLLs is made,
      // so nothing about assemblies may follow.
      EXPECT_EQ(package.details, (std::vector<std::string>{c.failure, kUnreliable}));
      EXPECT_EQ(package.state, "incomplete");
      EXPECT_TRUE(package.assembly_candidates.empty());
    }
  }
  // Failures of single manifests belong to their packages. Notices of the context are for
  // conditions of the whole scan, such as a spent budget.
  EXPECT_TRUE(context.notices().empty());
}

TEST(PackageInspection, ManifestDisappearingBeforeInspection) {
  ModsTree mods;
  // Gives the package a real folder with a DLL but no manifest, the state left when a manifest is
  // deleted between discovery and inspection.
  mods.add("gone/A.dll", "");
  InventoryScanContext context;
  const NativeInventoryPackage package = inspect_inventory_package(context, mods.path("gone/manifest.json"));
  EXPECT_EQ(package.details, (std::vector<std::string>{"The manifest disappeared during inspection.", kUnreliable}));
  EXPECT_EQ(package.state, "incomplete");
}

TEST(PackageInspection, SharedManifestBudgetIsSpentAcrossPackagesWithOneNotice) {
  ModsTree mods;
  // The two bytes left out are the braces around the padding, so the file has exactly the size
  // limit and is still a valid empty object.
  const std::string padding(kManifestByteLimit - 2, ' ');
  const fs::path full = mods.tree().write("full.json", "{" + padding + "}");
  // 64 manifests of 512 KiB are exactly the budget: the 64th reaches its end only at the budget's
  // end, so its end cannot be confirmed; the 65th and later are not read at all.
  for (int i = 0; i < 66; ++i) {
    const fs::path folder = mods.path("p" + std::to_string(100 + i));
    fs::create_directories(folder);
    // Hard links let 66 manifests share one file on disk. Unlike symbolic links they are ordinary
    // files, so they are read and not refused.
    fs::create_hard_link(full, folder / "manifest.json");
  }
  InventoryScanContext context;
  std::vector<std::string> first_details;
  // The packages go through one context in order, because what is left for each depends on those
  // before it.
  for (int i = 0; i < 66; ++i) {
    const NativeInventoryPackage package =
        inspect_inventory_package(context, mods.path("p" + std::to_string(100 + i) + "/manifest.json"));
    first_details.push_back(package.details.front());
  }
  // After 63 manifests 31.5 MiB are spent, so number 63 (index 62) is read in full and gives a
  // normal first detail. Number 64 uses up the last 512 KiB, leaving no byte to find out whether
  // the file goes on.
  EXPECT_EQ(first_details[62], kNoEntryType);
  EXPECT_EQ(first_details[63], "The shared manifest byte limit prevented confirming the end of this manifest.");
  EXPECT_EQ(first_details[64], "The shared manifest byte limit prevents reading this manifest.");
  EXPECT_EQ(first_details[65], "The shared manifest byte limit prevents reading this manifest.");
  // The count stops exactly at the budget; the manifests refused after that add nothing.
  EXPECT_EQ(context.manifest_bytes, kManifestBudget);
  // Three packages met the limit, but the notice is given once.
  EXPECT_EQ(context.notices(), std::vector<std::string>{std::string(kManifestBudgetNotice)});
}

TEST(ManifestProperties, StringMembersOnlyAndCaseDuplicatesRefused) {
  // Numbers, booleans, objects, arrays and null are skipped without an error, and so is the Id
  // inside the nested object. The kept key is stored in lower case, and blanks around the document
  // are accepted.
  auto read = read_manifest_properties(R"( {"Id":"x","n":1,"b":true,"o":{"Id":"y"},"a":["z"],"z":null} )");
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(*read, (ManifestProperties{{"id", "x"}}));

  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases{
      {R"({"id":"a","id":"b"})", "Invalid manifest JSON: duplicate string property: id at line 1 column 18"},
      {"{\"A\":\"1\",\n\"a\":\"2\"}", "Invalid manifest JSON: duplicate string property: a at line 2 column 7"},
      {R"({"id":"a"} x)", "Invalid manifest JSON: trailing characters at line 1 column 12"},
      {R"({"id":"a",})", "Invalid manifest JSON: trailing comma at line 1 column 11"},
      {"\xEF\xBB\xBF\xEF\xBB\xBF{}", "Invalid manifest JSON: expected value at line 1 column 1"},
  };
  for (const Case& c : cases) {
    auto refused = read_manifest_properties(c.text);
    ASSERT_FALSE(refused.has_value()) << c.text;
    EXPECT_EQ(refused.error().message, c.message);
  }
}

TEST(ManifestProperties, BlankValuesArePassedOver) {
  // The blank value includes U+3000, the ideographic space, so blankness is not limited to ASCII
  // spaces. Property keys are in lower case, as read_manifest_properties returns them.
  const ManifestProperties properties{{"assembly", " \u3000"}, {"dll", "B"}, {"entryassembly", "A"}};
  // The order of this list decides, not the order of the properties: assembly is blank, so
  // entryAssembly gives A before dll gives B, and mainAssembly is simply absent. The keys may be
  // written in any letter case.
  constexpr std::string_view keys[] = {"ASSEMBLY", "entryAssembly", "mainAssembly", "dll"};
  EXPECT_EQ(first_manifest_property(properties, keys), "A");
  EXPECT_EQ(all_manifest_properties(properties, keys), (std::vector<std::string>{"A", "B"}));
}

// A suffix counts only at the end of the whole path, so /m/p.disabled/x.dll is not disabled,
// whereas a component named _disabled counts anywhere, also between backslashes. U+0130 can change
// its byte length when put in lower case, and the suffix after it must still be recognized.
TEST(DisabledPaths, SuffixesAndComponents) {
  const std::vector<std::pair<std::string, bool>> cases{
      {"/m/p.disabled", true},      {"/m/P.DISABLED", true},     {"/m/p.Pending", true},
      {"/m/_Disabled/p", true},     {"/m/a\\_disabled\\b", true}, {"/m/p.disabled/x.dll", false},
      {"/m/p_disabled", false},     {"/m/p.disabledx", false},   {"/m/p", false},
      {"/m/P\u0130.PENDING", true},
  };
  for (const auto& [path, disabled] : cases) EXPECT_EQ(is_disabled_or_pending_path(path), disabled) << path;
}

}  // namespace
}  // namespace kestrine::installations
