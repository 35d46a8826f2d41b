/*
 * Checks how mod folders are listed and searched for manifest files under fixed limits. One scan
 * context is shared by the calls of a scan: it caches listings, counts the entries inspected and
 * collects notices, each of them once. Manifest discovery walks down from a folder through these
 * listings, so a limit or a link met while listing also shapes what discovery returns. The tests
 * compare results, counts and notices together, because a scan that is cut short still returns
 * what it found and tells of the gap through a notice.
 */
#include "installations/inventory_listing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include "fixtures/temp_tree.h"

namespace kestrine::installations {
namespace {

namespace fs = std::filesystem;
using testing::TempTree;

// Paths below `base`, "/"-separated, for readable expectations.
std::vector<std::string> relative_to(const fs::path& base, const std::vector<fs::path>& paths) {
  // Works on the text of the paths without consulting the disk, so a manifest that is a link keeps
  // its own name and is not replaced by its target.
  std::vector<std::string> out;
  for (const fs::path& path : paths) out.push_back(path.lexically_relative(base).string());
  return out;
}

// In byte order capitals come before small letters, so B.txt precedes a-c. The link points to a
// folder but is listed among the files, and it makes the listing incomplete because its content
// was not looked at. It still counts as one of the six entries.
TEST(InventoryListing, SortsByBytesAndReportsLinksAsUnfollowedFiles) {
  TempTree tree;
  const fs::path folder = tree.make_dir("Mods");
  tree.write("Mods/b.txt", "");
  tree.write("Mods/B.txt", "");
  tree.write("Mods/a-c", "");
  tree.make_dir("Mods/beta");
  tree.make_dir("Mods/Alpha");
  const fs::path outside = tree.make_dir("outside");
  tree.write("outside/manifest.json", "{}");
  fs::create_directory_symlink(outside, folder / "linked");

  InventoryScanContext context;
  const FolderListing listing = list_inventory_folder(context, folder);
  EXPECT_EQ(listing.folders, (std::vector<std::string>{"Alpha", "beta"}));
  EXPECT_EQ(listing.files, (std::vector<std::string>{"B.txt", "a-c", "b.txt", "linked"}));
  EXPECT_FALSE(listing.complete);
  EXPECT_EQ(context.notices(),
            (std::vector<std::string>{"Linked filesystem entry was not followed: " + (folder / "linked").string()}));
  EXPECT_EQ(context.entries_inspected, 6u);
}

TEST(InventoryListing, SecondListingComesFromTheCacheWithoutCountingOrRepeatingNotices) {
  TempTree tree;
  const fs::path folder = tree.make_dir("Mods");
  tree.write("Mods/one", "");
  fs::create_symlink("/", folder / "root-link");

  InventoryScanContext context;
  const FolderListing first = list_inventory_folder(context, folder);
  tree.write("Mods/two", "");  // not seen: the listing is cached for the whole scan
  // The path is spelled differently but means the same folder, and it must find the cached
  // listing. The count stays at two, for the file and the link, so a cached answer costs nothing.
  const FolderListing second = list_inventory_folder(context, folder / "." / "");
  EXPECT_EQ(first, second);
  EXPECT_EQ(context.entries_inspected, 2u);
  EXPECT_EQ(context.notices().size(), 1u);
}

// A missing folder, a plain file and a linked path all give an empty listing marked incomplete, so
// a caller can tell them from a folder that really is empty. For link/Mods the notice names the
// link and not the folder that was asked for.
TEST(InventoryListing, FolderThatCannotBeCheckedIsReportedOnceAndTreatedAsEmpty) {
  TempTree tree;
  tree.write("file", "");
  tree.make_dir("real/Mods");
  fs::create_directory_symlink(tree.path("real"), tree.path("link"));
  struct Case {
    fs::path folder;
    std::string notice;
  };
  const std::vector<Case> cases{
      {tree.path("missing/Mods"),
       "Could not inspect " + tree.path("missing/Mods").string() + ": No such file or directory (os error 2)"},
      {tree.path("file"), "Expected a folder at " + tree.path("file").string()},
      // An ancestor that is a link is refused even when the folder itself is real.
      {tree.path("link/Mods"), "Refusing to update through a linked path: " + tree.path("link").string()},
      {tree.path("link"), "Refusing to update through a linked path: " + tree.path("link").string()},
  };
  for (const Case& c : cases) {
    InventoryScanContext context;
    const FolderListing listing = list_inventory_folder(context, c.folder);
    EXPECT_EQ(listing, (FolderListing{{}, {}, false})) << c.folder;
    // The second call must add no notice. The failed result is cached like any other, which is why
    // the cache holds one listing afterwards.
    list_inventory_folder(context, c.folder);
    EXPECT_EQ(context.notices(), std::vector<std::string>{c.notice});
    EXPECT_EQ(context.listing_cache.size(), 1u);
  }
}

TEST(InventoryListing, EntryLimitStopsTheListingAndLaterListingsGiveTheSharedNotice) {
  TempTree tree;
  tree.write("Mods/a", "");
  tree.write("Mods/b", "");
  tree.write("Other/c", "");
  InventoryScanContext context;
  // Leaves room for a single entry while Mods holds two. Which of them is listed depends on the
  // order the filesystem returns them in, so the test checks the number and not the name.
  context.entries_inspected = kInventoryEntryLimit - 1;

  const FolderListing limited = list_inventory_folder(context, tree.path("Mods"));
  EXPECT_EQ(limited.files.size(), 1u);
  EXPECT_FALSE(limited.complete);
  EXPECT_EQ(context.entries_inspected, kInventoryEntryLimit);
  // What was read stays usable.
  EXPECT_EQ(list_inventory_folder(context, tree.path("Mods")), limited);

  // With the limit used up, a folder not listed before is refused without being read. The refusal
  // is not cached, unlike the partial listing of Mods, and asking again does not repeat the
  // notice.
  const FolderListing refused = list_inventory_folder(context, tree.path("Other"));
  EXPECT_EQ(refused, (FolderListing{{}, {}, false}));
  list_inventory_folder(context, tree.path("Other"));
  EXPECT_EQ(context.notices(),
            (std::vector<std::string>{std::string(kEntryLimitNotice), std::string(kListingLimitNotice)}));
  EXPECT_FALSE(context.listing_cache.contains(tree.path("Other")));
}

TEST(InventoryListing, ListingLimitRefusesTheNextDistinctFolderButNotCachedOnes) {
  TempTree tree;
  tree.write("Mods/a", "");
  InventoryScanContext context;
  const FolderListing cached = list_inventory_folder(context, tree.path("Mods"));
  // Fills the cache directly instead of creating folders. With Mods already in it, starting at 1
  // brings it to exactly the limit, so the next new folder is the first to be refused.
  for (size_t i = 1; i < kInventoryListingLimit; ++i) context.listing_cache[tree.path("f" + std::to_string(i))] = {};

  EXPECT_EQ(list_inventory_folder(context, tree.path("Mods")), cached);
  EXPECT_TRUE(context.notices().empty());
  EXPECT_EQ(list_inventory_folder(context, tree.root()), (FolderListing{{}, {}, false}));
  EXPECT_EQ(context.notices(), std::vector<std::string>{std::string(kListingLimitNotice)});
}

// A listing taken from the memo spends the entry limit as reading the folder would, and where the
// limit would cut the folder short, it is read and cut.
TEST(InventoryListing, ARememberedListingMeetsTheEntryLimitAsAReadDoes) {
  TempTree tree;
  for (const char* name : {"Mods/a", "Mods/b", "Mods/c"}) tree.write(name, "");
  // Remembered only once the folder's times are well in the past.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  // The memo outlives a single scan, unlike the cache inside a context. The first scan fills it
  // and ends before the scans that are compared.
  FolderListingMemo memo;
  {
    InventoryScanContext first;
    first.listing_memo = &memo;
    list_inventory_folder(first, tree.path("Mods"));
  }
  ASSERT_EQ(memo.folders.size(), 1u);
  // Mods has three entries. With 0 or limit - 3 used they all fit, and the memo may answer. With
  // limit - 2 used there is room for two, so the folder has to be read again and cut short.
  for (const uint64_t used : {uint64_t{0}, kInventoryEntryLimit - 3, kInventoryEntryLimit - 2}) {
    SCOPED_TRACE(used);
    InventoryScanContext remembered;
    remembered.listing_memo = &memo;
    InventoryScanContext read;
    // Both contexts start from the same count and differ only in having the memo, so a difference
    // in listing, count or notices would come from the memo.
    remembered.entries_inspected = read.entries_inspected = used;
    EXPECT_EQ(list_inventory_folder(remembered, tree.path("Mods")), list_inventory_folder(read, tree.path("Mods")));
    EXPECT_EQ(remembered.entries_inspected, read.entries_inspected);
    EXPECT_EQ(remembered.notices(), read.notices());
  }
  EXPECT_EQ(memo.taken, 2u);  // the two that leave room for all three entries
}

TEST(InventoryListing, DisplayTextReplacesBadBytes) {
  // The literals are split because b is a hexadecimal digit and would otherwise be taken into the
  // escape before it. The invalid byte FF becomes EF BF BD, the UTF-8 form of the replacement
  // character U+FFFD.
  EXPECT_EQ(path_display_text(fs::path("/games/a\xFF" "b")), "/games/a\xEF\xBF\xBD" "b");
}

// A manifest in a folder comes before those deeper down, and folders of one level follow byte
// order, so B precedes b and a/deep comes last. The names must match as a whole, which rules out
// manifest.json.bak and xmanifest.json. Folders called _disabled or .vs are skipped in any letter
// case, with all they contain.
TEST(ManifestDiscovery, FindsManifestNamesInAnyCaseBreadthFirst) {
  TempTree tree;
  const fs::path mods = tree.make_dir("Mods");
  tree.write("Mods/manifest.json", "{}");
  tree.write("Mods/b/CORVANE.MOD.JSON", "{}");
  tree.write("Mods/b/Corvane.json", "{}");
  tree.write("Mods/a/deep/manifest.json", "{}");
  tree.write("Mods/a/manifest.json.bak", "{}");
  tree.write("Mods/a/xmanifest.json", "{}");
  tree.write("Mods/a/corvane.mod", "{}");
  tree.write("Mods/B/Manifest.Json", "{}");
  tree.write("Mods/_DISABLED/manifest.json", "{}");
  tree.write("Mods/x/.Vs/manifest.json", "{}");
  tree.write("Mods/x/_disabled/deeper/manifest.json", "{}");

  InventoryScanContext context;
  EXPECT_EQ(relative_to(mods, discover_native_manifests(context, mods)),
            (std::vector<std::string>{"manifest.json", "B/Manifest.Json", "b/CORVANE.MOD.JSON", "b/Corvane.json",
                                      "a/deep/manifest.json"}));
  EXPECT_TRUE(context.notices().empty());
}

// A manifest inside the fourth nested folder is still found. Folders 5, 6 and e lie one level
// deeper and are not entered, yet the three together give one notice.
TEST(ManifestDiscovery, StopsAtFourNestedFoldersWithOneNotice) {
  TempTree tree;
  const fs::path mods = tree.make_dir("Mods");
  tree.write("Mods/1/2/3/4/manifest.json", "{}");
  tree.write("Mods/1/2/3/4/5/manifest.json", "{}");
  tree.write("Mods/1/2/3/4/6/manifest.json", "{}");
  tree.write("Mods/a/b/c/d/e/manifest.json", "{}");

  InventoryScanContext context;
  EXPECT_EQ(relative_to(mods, discover_native_manifests(context, mods)),
            std::vector<std::string>{"1/2/3/4/manifest.json"});
  EXPECT_EQ(context.notices(), std::vector<std::string>{std::string(kDiscoveryDepthNotice)});
}

// A linked manifest is returned under its own path, while a linked folder is left closed even
// though it holds a manifest. Both get the notice, so a notice does not mean that the manifest was
// dropped.
TEST(ManifestDiscovery, ReturnsLinkedManifestsButNeverEntersLinkedFolders) {
  TempTree tree;
  const fs::path mods = tree.make_dir("Game/Kestrine/Mods");
  tree.write("elsewhere/pack/manifest.json", "{}");
  fs::create_directory_symlink(tree.path("elsewhere/pack"), mods / "linked-pack");
  tree.make_dir("Game/Kestrine/Mods/own");
  fs::create_symlink(tree.path("elsewhere/pack/manifest.json"), mods / "own" / "manifest.json");

  InventoryScanContext context;
  EXPECT_EQ(relative_to(mods, discover_native_manifests(context, mods)), std::vector<std::string>{"own/manifest.json"});
  EXPECT_EQ(context.notices(),
            (std::vector<std::string>{
                "Linked filesystem entry was not followed: " + (mods / "linked-pack").string(),
                "Linked filesystem entry was not followed: " + (mods / "own" / "manifest.json").string()}));
}

// The folders of one level are read side by side, but the shared entry limit is spent in their
// order, whichever read first: the folder it runs out in is listed in part, the ones after refused.
TEST(ManifestDiscovery, TheEntryLimitRunsOutInFolderOrderAcrossALevel) {
  // The order in which the parallel reads finish can differ from run to run, so the case is
  // repeated to give a wrong dependence on timing a chance to show.
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE(run);
    TempTree tree;
    const fs::path mods = tree.make_dir("Mods");
    tree.write("Mods/A/manifest.json", "{}");
    tree.write("Mods/A/1", "");
    tree.write("Mods/A/2", "");
    for (int i = 0; i < 5; ++i) tree.write("Mods/B/x" + std::to_string(i), "");
    tree.write("Mods/C/manifest.json", "{}");
    tree.write("Mods/D/manifest.json", "{}");

    InventoryScanContext context;
    // Mods' four entries and A's three, then two of B's five.
    context.entries_inspected = kInventoryEntryLimit - (4 + 3 + 2);
    EXPECT_EQ(relative_to(mods, discover_native_manifests(context, mods)),
              std::vector<std::string>{"A/manifest.json"});
    EXPECT_EQ(context.listing_cache.at(mods / "A"), (FolderListing{{}, {"1", "2", "manifest.json"}, true}));
    // The two entries read from B stay in the cache as an incomplete listing. C and D are refused
    // before they count as listed, so their manifests are not found and they share the second
    // notice.
    EXPECT_EQ(context.listing_cache.at(mods / "B").files.size(), 2u);
    EXPECT_FALSE(context.listing_cache.at(mods / "B").complete);
    EXPECT_FALSE(context.listing_cache.contains(mods / "C"));
    EXPECT_FALSE(context.listing_cache.contains(mods / "D"));
    EXPECT_EQ(context.entries_inspected, kInventoryEntryLimit);
    EXPECT_EQ(context.notices(),
              (std::vector<std::string>{std::string(kEntryLimitNotice), std::string(kListingLimitNotice)}));
  }
}

// The spelling of "corvane.mod.json" whose upper-case letters are the set bits of `mask`.
std::string manifest_spelling(unsigned mask) {
  std::string name = "corvane.mod.json";
  // Counts letters, not positions: a dot is passed over without using up a bit. Mask 5 has bits 0
  // and 2 set and gives CoRvane.mod.json. With 14 letters, masks below 16384 give distinct names.
  unsigned bit = 0;
  for (char& c : name) {
    if (c == '.') continue;
    if (mask & (1u << bit++)) c = static_cast<char>(c - 'a' + 'A');
  }
  return name;
}

// Many entries cost one file: hard links share its inode, which keeps large trees quick to make.
void link_entries(const fs::path& file, const fs::path& folder, const std::vector<std::string>& names) {
  // The file must already exist on the same filesystem, and the names must be new in the folder,
  // because create_hard_link throws in either case.
  fs::create_directories(folder);
  for (const std::string& name : names) fs::create_hard_link(file, folder / name);
}

TEST(ManifestDiscovery, StopsAtTheManifestLimit) {
  TempTree tree;
  const fs::path mods = tree.make_dir("Mods");
  // Kept outside Mods, so the source of the links is not itself an entry of the folder being
  // searched.
  const fs::path file = tree.write("one.json", "{}");
  std::vector<std::string> spellings;
  // The <= makes one spelling more than the limit, so exactly one manifest has to be left out.
  for (unsigned mask = 0; mask <= kManifestDiscoveryLimit; ++mask) spellings.push_back(manifest_spelling(mask));
  link_entries(file, mods, spellings);
  // Puts the names in the order of a listing. The last one found must then be the one at the
  // limit, and the one left out is the last by byte order.
  std::sort(spellings.begin(), spellings.end());

  InventoryScanContext context;
  const std::vector<fs::path> found = discover_native_manifests(context, mods);
  ASSERT_EQ(found.size(), kManifestDiscoveryLimit);
  EXPECT_EQ(found.back(), mods / spellings[kManifestDiscoveryLimit - 1]);
  EXPECT_EQ(context.notices(), std::vector<std::string>{std::string(kManifestLimitNotice)});
}

TEST(ManifestDiscovery, EntryLimitAcrossManyFoldersGivesOneNoticeAndKeepsWhatWasFound) {
  TempTree tree;
  const fs::path mods = tree.make_dir("Mods");
  const fs::path file = tree.write("one", "");
  // 17 entries in the mods folder and 16 folders of 1022 entries leave 15 for the last folder,
  // which holds no manifest, so what is found does not depend on the enumeration order.
  std::vector<std::string> entries{"manifest.json"};
  for (int i = 1; i < 1022; ++i) entries.push_back("e" + std::to_string(i));
  // Starting at 10 keeps the numbers at two digits, from f10 to f25, and all of these names sort
  // before z. The entry limit therefore runs out in z: 17 + 16 * 1022 + 15 = 16384.
  for (int folder = 0; folder < 16; ++folder) link_entries(file, mods / ("f" + std::to_string(10 + folder)), entries);
  // Takes 30 names and skips the first, which is the manifest. Thirty is more than the 15 entries
  // left, so the limit is sure to be hit in this folder.
  link_entries(file, mods / "z", std::vector<std::string>(entries.begin() + 1, entries.begin() + 31));

  InventoryScanContext context;
  const std::vector<fs::path> found = discover_native_manifests(context, mods);
  EXPECT_EQ(found.size(), 16u);
  EXPECT_EQ(context.entries_inspected, kInventoryEntryLimit);
  // No folder comes after z, so none is refused and the listing limit notice does not appear.
  EXPECT_EQ(context.notices(), std::vector<std::string>{std::string(kEntryLimitNotice)});
}

}  // namespace
}  // namespace kestrine::installations
