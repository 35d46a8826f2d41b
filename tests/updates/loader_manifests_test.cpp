/*
 * Checks how a Loader package is verified in a staging folder, how an installed file manifest is
 * read, which old files an update plans to remove, and how whole transactions behave.
 * LoaderStaging and LoaderManifestFile each exercise one function against files written to a
 * temporary tree. LoaderRemovals puts loader 1 into a game folder; LoaderInstall inherits that
 * folder and runs a zip of loader 2 over it. Errors are compared as whole texts, so a change in
 * wording, or in which check runs first, shows up here.
 */
#include "updates/loader_manifests.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "base/text.h"
#include "fixtures/mod_packages.h"
#include "fixtures/outcome_text.h"
#include "fixtures/temp_tree.h"
#include "fixtures/update_workspace.h"
#include "updates/update_transaction.h"

namespace kestrine {
namespace {

namespace fs = std::filesystem;
using testing::PackageFile;
using testing::TempTree;
using Files = std::map<std::string, std::string>;

// The descriptor and the file manifest can each lie under Runtime or in the plugin folder. Reading
// prefers the Runtime manifest, while verification compares the copies with each other.
constexpr const char* kDescriptor = "Kestrine/Runtime/corvane-loader.manifest.json";
constexpr const char* kManifest = "Kestrine/Runtime/corvane-loader-files.json";
constexpr const char* kPluginDescriptor = "BepInEx/plugins/CorvaneLoader/corvane-loader.manifest.json";
constexpr const char* kPluginManifest = "BepInEx/plugins/CorvaneLoader/corvane-loader-files.json";

// The cast to unsigned char matters: std::toupper is undefined for negative values other than EOF,
// and a plain char above 127 may be negative. The same holds for std::tolower in lower().
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The package as an archive spelled in lower case names it; the documents' contents unchanged.
std::vector<PackageFile> lower_cased(std::vector<PackageFile> files) {
  // Only the paths change. The manifest text inside still lists the mixed-case names, so a
  // lower-cased package forces verification to match files across two spellings.
  for (PackageFile& file : files) file.path = lower(file.path);
  return files;
}

using testing::error_of;

// The tests depend on this order and on these sizes: index 1 is the plugin, index 2 is
// winhttp.dll, and "core 2" is 6 bytes where the other two are 8 and 10.
const std::vector<PackageFile> kLoaderFiles = {{"BepInEx/core/BepInEx.Core.dll", "core 2"},
                                               {"BepInEx/plugins/CorvaneLoader/Kestrine.Loader.dll", "loader 2"},
                                               {"winhttp.dll", "doorstop 2"}};

// Verification has three outcomes: an error for a refused package, true for a verified one, and
// false, still a success, for an archive that holds no Loader documents. The tests therefore check
// the Result before they look at its value.
class LoaderStaging : public ::testing::Test {
 protected:
  // Writes the files into a fresh staging folder and verifies it.
  Result<bool> verify(const std::vector<PackageFile>& files) {
    // Tests call this repeatedly. Without clearing the folder, a document written by an earlier
    // case would still be on disk and could change the next result.
    fs::remove_all(staging);
    testing::write_files(staging, files);
    std::vector<fs::path> staged;
    // A case may name one path twice to replace its content. The expected errors rely on the later
    // content being the one left on disk.
    for (const PackageFile& file : files) staged.push_back(staging / file.path);
    // Sorting keeps the result independent of the order in which a case happens to name its files.
    std::sort(staged.begin(), staged.end());
    return verify_loader_package(staging, staged);
  }

  TempTree tree;
  fs::path staging = tree.path("staging");
};

TEST_F(LoaderStaging, AnArchiveWithoutLoaderDocumentsIsNoLoaderPackage) {
  auto verified = verify({{"BepInEx/plugins/Other.dll", "x"}});
  ASSERT_TRUE(verified) << verified.error().message;
  EXPECT_FALSE(*verified);
}

TEST_F(LoaderStaging, AVerifiedPackageListsEveryFileWithItsDigestAndSize) {
  std::vector<PackageFile> package = testing::loader_package("2.0.0", kLoaderFiles);
  // A settings file below BepInEx/config need not be listed.
  package.push_back({"BepInEx/Config/Kestrine.Loader.cfg", "defaults"});
  // The settings folder is spelled Config here, so this also shows that the exemption ignores
  // letter case.
  auto verified = verify(package);
  ASSERT_TRUE(verified) << verified.error().message;
  EXPECT_TRUE(*verified);

  // Upper-case digests in the manifest match.
  std::vector<PackageFile> listed = kLoaderFiles;
  // The descriptor has to be listed like other package files. The manifest itself is added only
  // after its text is final, since it could not contain its own digest.
  listed.push_back({kDescriptor, testing::loader_descriptor_json("2.0.0")});
  std::string manifest = testing::loader_file_manifest_json("2.0.0", listed);
  for (const PackageFile& file : listed) {
    const std::string digest = sha256_hex(file.content);
    // The upper-case digest has the same length, so nothing else in the JSON moves. If the digest
    // were not found, replace() would throw std::out_of_range and the test would fail rather than
    // pass unnoticed.
    manifest.replace(manifest.find(digest), digest.size(), upper(digest));
  }
  listed.push_back({kManifest, manifest});
  // value_or(false) turns both a refusal and a "no Loader package" answer into a failed
  // expectation.
  EXPECT_TRUE(verify(listed).value_or(false));
}

TEST_F(LoaderStaging, RefusesIncompleteOrInconsistentPackages) {
  const std::string descriptor = testing::loader_descriptor_json("2.0.0");
  // Appends after the existing files, so a repeated path such as winhttp.dll replaces the
  // package's own content when the files are written in order.
  auto with = [](std::vector<PackageFile> files, std::vector<PackageFile> more) {
    files.insert(files.end(), more.begin(), more.end());
    return files;
  };
  std::vector<PackageFile> wrong_size_listing = kLoaderFiles;
  wrong_size_listing.push_back({kDescriptor, descriptor});
  std::string wrong_size = testing::loader_file_manifest_json("2.0.0", wrong_size_listing);
  // Swaps 8 characters for 8, leaving the digests untouched. The SHA-256 of "core 2" therefore
  // still matches, and only the size comparison, 7 listed against 6 on disk, can refuse the
  // package.
  wrong_size.replace(wrong_size.find(R"("size":6)"), 8, R"("size":7)");  // "core 2" is 6 bytes

  struct Case {
    const char* name;
    std::vector<PackageFile> files;
    std::string message;
  };
  // Comparisons of the documents are strict. An id differing only in capitals is unsupported,
  // versions are not trimmed before they are compared, and manifest copies must agree byte for
  // byte. A version made of a space and a no-break space counts as blank. A second descriptor with
  // the same version is no conflict, but it still has to be listed in the manifest.
  const Case cases[] = {
      {"manifest alone", {{kPluginManifest, testing::loader_file_manifest_json("1", {{"a", "a"}})}},
       "The archive contains a Loader file manifest without its package descriptor."},
      {"descriptor alone", {{kDescriptor, descriptor}}, "The Loader package is missing its installed file manifest."},
      {"descriptor versions differ by a space",
       with(testing::loader_package("2.0.0", kLoaderFiles), {{kPluginDescriptor, testing::loader_descriptor_json("2.0.0 ")}}),
       "The Loader package contains conflicting descriptor versions."},
      {"another id", {{kDescriptor, R"({"schema":1,"id":"Corvane.Loader.Sotf","version":"2"})"}},
       "Unsupported Loader descriptor at Kestrine/Runtime/corvane-loader.manifest.json."},
      {"blank version", {{kDescriptor, "{\"schema\":1,\"id\":\"corvane.loader.sotf\",\"version\":\" \\u00a0\"}"}},
       "Unsupported Loader descriptor at Kestrine/Runtime/corvane-loader.manifest.json."},
      {"versions differ",
       {{kDescriptor, descriptor}, {kManifest, testing::loader_file_manifest_json("2.0.1", {{kDescriptor, descriptor}})}},
       "The Loader descriptor and file manifest have different versions."},
      {"manifest copies differ in white space",
       with(testing::loader_package("2.0.0", kLoaderFiles),
            {{kPluginManifest, testing::loader_package("2.0.0", kLoaderFiles).back().content + " "}}),
       "The Loader package contains conflicting file manifest copies."},
      {"a listed file is missing",
       {{kDescriptor, descriptor},
        {kManifest, testing::loader_file_manifest_json("2.0.0", {{kDescriptor, descriptor}, {"winhttp.dll", "x"}})}},
       "Loader package file winhttp.dll is missing or does not match its manifest SHA-256."},
      {"a listed file differs",
       with(testing::loader_package("2.0.0", kLoaderFiles), {{"winhttp.dll", "tampered"}}),
       "Loader package file winhttp.dll is missing or does not match its manifest SHA-256."},
      {"a listed size is wrong", with(wrong_size_listing, {{kManifest, wrong_size}}),
       "Loader package file BepInEx/core/BepInEx.Core.dll does not match its manifest size."},
      {"an unlisted file", with(testing::loader_package("2.0.0", kLoaderFiles), {{"BepInEx/plugins/Extra.dll", "x"}}),
       "Loader package file BepInEx/plugins/Extra.dll is absent from its file manifest."},
      {"an unlisted descriptor copy", with(testing::loader_package("2.0.0", kLoaderFiles), {{kPluginDescriptor, descriptor}}),
       "Loader package file BepInEx/plugins/CorvaneLoader/corvane-loader.manifest.json is absent from its file "
       "manifest."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // error_of gives "(succeeded)" for a success, so a package accepted by mistake fails with a
    // readable difference. EXPECT rather than ASSERT lets the remaining cases run.
    EXPECT_EQ(error_of(verify(c.files)), c.message);
  }
}

// The game finds a package's files ignoring letter case once they are installed, so a package
// spelled in another case is verified as the same package: its documents found, every listed file
// checked by digest and size.
TEST_F(LoaderStaging, NamesInAnotherLetterCaseAreTheSamePackage) {
  const std::vector<PackageFile> package = testing::loader_package("2.0.0", kLoaderFiles);
  std::vector<PackageFile> one_other = package;
  // Changes one file's name alone, leaving both documents in their usual spelling. This covers the
  // lookup of listed files separately from the lookup of the documents.
  one_other[1].path = upper(one_other[1].path);
  for (const auto& [name, files] : {std::pair{"lower case", lower_cased(package)}, std::pair{"one file in upper case", one_other}}) {
    SCOPED_TRACE(name);
    auto verified = verify(files);
    ASSERT_TRUE(verified) << verified.error().message;
    EXPECT_TRUE(*verified);
  }

  std::vector<PackageFile> tampered = lower_cased(package);
  // Both contents are 10 bytes, so the size check cannot be what refuses this file.
  tampered[2].content = "doorstop X";  // the same size, another digest
  EXPECT_EQ(error_of(verify(tampered)), "Loader package file winhttp.dll is missing or does not match its manifest SHA-256.");

  std::vector<PackageFile> listing = kLoaderFiles;
  listing.push_back({kDescriptor, testing::loader_descriptor_json("2.0.0")});
  std::string wrong_size = testing::loader_file_manifest_json("2.0.0", listing);
  wrong_size.replace(wrong_size.find(R"("size":6)"), 8, R"("size":7)");  // "core 2" is 6 bytes
  listing.push_back({kManifest, wrong_size});
  // The file on disk is in lower case, but the error names it as the manifest spells it.
  EXPECT_EQ(error_of(verify(lower_cased(listing))),
            "Loader package file BepInEx/core/BepInEx.Core.dll does not match its manifest size.");

  // This error proves that the lower-case descriptor was recognized. Had it been overlooked, the
  // archive would have passed as no Loader package, with false and no error.
  EXPECT_EQ(error_of(verify({{lower(kDescriptor), testing::loader_descriptor_json("2.0.0")}})),
            "The Loader package is missing its installed file manifest.");
}

class LoaderManifestFile : public ::testing::Test {
 protected:
  // Writes to the preferred location, so each call replaces the previous text and other copies are
  // not consulted. A readable manifest yields "(succeeded)".
  std::string read_error(const std::string& text) {
    tree.write(std::string("game/") + kManifest, text);
    return error_of(read_loader_file_manifest(game));
  }

  TempTree tree;
  fs::path game = tree.make_dir("game");
  // Members are initialized in the order they are declared: tree must come before game, and game
  // before this path, which the expected messages quote.
  std::string path = (game / kManifest).string();
};

// The installed loader's manifest is found as the game finds files, whatever the letter case.
TEST_F(LoaderManifestFile, IsFoundInAGameFolderWhateverItsLetterCase) {
  // Guards the test itself: if the constant were already in lower case, finding the file would say
  // nothing about ignoring case.
  ASSERT_NE(lower(kPluginManifest), kPluginManifest);
  tree.write("game/" + lower(kPluginManifest), R"({"schema":1,"version":"1.0","files":[{"path":"a","sha256":")" +
                                                   std::string(64, 'a') + R"(","size":1}]})");
  auto manifest = read_loader_file_manifest(game);
  // Two layers are checked: the read succeeded, and it found a manifest. A game folder without one
  // is a success holding an empty optional.
  ASSERT_TRUE(manifest && manifest->has_value());
  EXPECT_EQ((*manifest)->version, "1.0");
}

TEST_F(LoaderManifestFile, ReadsTheFirstCopyLeniently) {
  // Nothing is installed yet, and that is reported as an empty value instead of an error.
  EXPECT_FALSE(read_loader_file_manifest(game).value().has_value());
  // The last location is found when it is the only one; unknown keys are ignored, a byte-order
  // mark is skipped, and the array form holds the fields in order.
  const std::string digest(64, 'A');
  tree.write(std::string("game/") + kPluginManifest,
             "\xEF\xBB\xBF" R"({"schema":1,"version":"1.0","files":[["A.dll",")" + digest + R"(",3]],"extra":{}})");
  auto manifest = read_loader_file_manifest(game);
  ASSERT_TRUE(manifest) << manifest.error().message;
  ASSERT_TRUE(manifest->has_value());
  EXPECT_EQ((*manifest)->version, "1.0");
  ASSERT_EQ((*manifest)->files.size(), 1u);
  // The digest is 64 capital A's and comes back unchanged, so code comparing it with a computed
  // digest has to allow for letter case.
  EXPECT_EQ((*manifest)->files[0].sha256, digest);  // kept as written
  EXPECT_EQ((*manifest)->files[0].size, 3u);

  // A first copy hides the others, whatever they hold.
  tree.write(std::string("game/") + kManifest, R"({"schema":1,"version":"2.0","files":[{"path":"b","sha256":")" +
                                                    std::string(64, 'b') + R"(","size":1}]})");
  // The plugin copy with version 1.0 is still on disk. Unlike package verification, reading does
  // not compare the copies; it returns the Runtime one.
  EXPECT_EQ(read_loader_file_manifest(game).value()->version, "2.0");
}

TEST_F(LoaderManifestFile, RefusesBadManifests) {
  const std::string sha = std::string(64, 'a');
  auto manifest = [&](const std::string& files) { return R"({"schema":1,"version":"1","files":[)" + files + "]}"; };
  // The path goes into the JSON text unescaped, so callers must escape it themselves. The C++
  // literal "mods\\\\a.DLL" becomes mods\\a.DLL in the JSON and mods\a.DLL once parsed.
  auto entry = [&](const std::string& p, const std::string& digest) {
    return R"({"path":")" + p + R"(","sha256":")" + digest + R"(","size":1})";
  };
  struct Case {
    std::string text;
    std::string message;
  };
  // Mods/A.dll and mods\a.DLL count as duplicates because separators and letter case are ignored.
  // The two bad digests differ in kind: one has 63 characters, the other has 64 but ends in g,
  // which is no hex digit. Parse errors give the column of the last character read, counted from
  // 1: in {"schema":1,"version":"1"} the closing brace is the 26th character, where the absence of
  // files is noticed.
  const Case cases[] = {
      {R"({"schema":2,"version":"1","files":[]})", "Unsupported or empty Loader file manifest at " + path + "."},
      {R"({"schema":1,"version":"  ","files":[)" + entry("a", sha) + "]}",
       "Unsupported or empty Loader file manifest at " + path + "."},
      {manifest(""), "Unsupported or empty Loader file manifest at " + path + "."},
      {manifest(entry("Mods/A.dll", sha) + "," + entry("mods\\\\a.DLL", sha)),
       "Invalid or duplicate file record for mods\\a.DLL in " + path + "."},
      {manifest(entry("a.dll", std::string(63, 'a'))), "Invalid or duplicate file record for a.dll in " + path + "."},
      {manifest(entry("a.dll", std::string(63, 'a') + "g")), "Invalid or duplicate file record for a.dll in " + path + "."},
      {manifest(entry("kestrine-profile.lock.json", sha)),
       "The archive contains a reserved update path: kestrine-profile.lock.json"},
      {manifest(entry("../a.dll", sha)), "Invalid update path: ../a.dll"},
      {R"({"schema":1,"version":"1"})", "Invalid Loader manifest at " + path + ": missing field `files` at line 1 column 26"},
      {R"({"schema":1,"schema":1,"version":"1","files":[]})",
       "Invalid Loader manifest at " + path + ": duplicate field `schema` at line 1 column 20"},
      {R"({"schema":1,"version":"1","files":[1]})",
       "Invalid Loader manifest at " + path + ": invalid type: integer `1`, expected struct LoaderFile at line 1 column 36"},
      {"[]", "Invalid Loader manifest at " + path + ": invalid length 0, expected struct LoaderFileManifest with 3 elements at line 1 column 2"},
      {"true", "Invalid Loader manifest at " + path + ": invalid type: boolean `true`, expected struct LoaderFileManifest at line 1 column 4"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_error(c.text), c.message) << c.text;
}

TEST_F(LoaderManifestFile, TheSizeLimitHoldsAtItsEdge) {
  const std::string body = R"({"schema":1,"version":"1","files":[{"path":"a","sha256":")" + std::string(64, 'a') +
                           R"(","size":1}]})";
  // Pads with trailing spaces, which JSON allows, so the document stays valid at whatever size is
  // asked for. The total includes the prefix and must not be smaller than prefix and body
  // together, or the unsigned subtraction wraps around.
  auto padded = [&](size_t total, const std::string& prefix = "") {
    return prefix + body + std::string(total - prefix.size() - body.size(), ' ');
  };
  // The limit is inclusive: 524288 bytes, which is 512 * 1024, are still read, and one byte more
  // is refused.
  EXPECT_EQ(read_error(padded(524288)), "(succeeded)");
  EXPECT_EQ(read_error(padded(524289)), path + " is too large to be a Loader manifest.");
  // The byte-order mark counts.
  EXPECT_EQ(read_error(padded(524288, "\xEF\xBB\xBF")), "(succeeded)");
  // If the 3-byte mark were left out of the count, this file would measure 524286 bytes and be
  // accepted.
  EXPECT_EQ(read_error(padded(524289, "\xEF\xBB\xBF")), path + " is too large to be a Loader manifest.");
  // The regular file has to go first, since create_symlink fails when the name already exists.
  fs::remove(game / kManifest);
  fs::create_symlink(tree.write("manifest.json", body), game / kManifest);
  // The link points to a valid, small manifest, so the link alone is the reason for the refusal.
  EXPECT_EQ(error_of(read_loader_file_manifest(game)), "Refusing to update through a linked path: " + path);
}

// The game folder holds loader 1 with its manifest; loader 2 is staged.
class LoaderRemovals : public ::testing::Test {
 protected:
  // The last three files belong to the package and are listed in its manifest, yet they lie in
  // places that hold user content: Kestrine/Mods, Kestrine/UserData and a config folder inside the
  // plugin. The removal tests expect them to stay out of the plan.
  LoaderRemovals() {
    installed = testing::loader_package("1.0.0", {{"BepInEx/core/BepInEx.Core.dll", "core 1"},
                                                  {"BepInEx/plugins/CorvaneLoader/Old.Helper.dll", "helper 1"},
                                                  {"Kestrine/Mods/Shipped/Shipped.dll", "shipped 1"},
                                                  {"Kestrine/UserData/defaults.json", "defaults 1"},
                                                  {"BepInEx/plugins/CorvaneLoader/config/x.json", "x 1"}});
    testing::write_files(game, installed);
  }

  Result<std::vector<PlannedChange>> plan(const std::vector<std::string>& staged_paths) {
    StagedKeys keys;
    // Staged paths are turned into match keys, so a path in another letter case still counts as
    // replacing the installed file.
    for (const std::string& path : staged_paths) keys.insert(path_match_key(path));
    std::vector<PlannedChange> planned;
    // Appends removals to planned, which starts empty here, so the returned list holds nothing
    // else. KS_TRY leaves with the error when planning fails.
    KS_TRY(plan_loader_file_removals(game, keys, planned));
    return planned;
  }
  static std::vector<std::string> targets(const std::vector<PlannedChange>& plan) {
    std::vector<std::string> out;
    for (const PlannedChange& change : plan) {
      // These two checks define a removal: the file exists now, and no staged file is to take its
      // place. They run for each change in a plan whose targets a test reads.
      EXPECT_TRUE(change.existed);
      EXPECT_FALSE(change.stagedSource);
      out.push_back(change.target.string());
    }
    return out;
  }

  TempTree tree;
  fs::path game = tree.make_dir("game");
  std::vector<PackageFile> installed;
};

TEST_F(LoaderRemovals, RemovesObsoleteFilesAndStaleCopiesButNeverUserContent) {
  tree.write(std::string("game/") + kPluginDescriptor, "stale copy");
  // The lower-case core path covers the installed BepInEx.Core.dll, which is why that file is
  // missing from the expected removals.
  auto planned = plan({"BepInEx/core/bepinex.core.dll", kDescriptor, kManifest});
  ASSERT_TRUE(planned) << planned.error().message;
  // Files listed in the old manifest come first, then leftover document copies. The stale
  // descriptor was never listed, so its location alone makes it removable.
  EXPECT_EQ(targets(*planned),
            (std::vector<std::string>{"BepInEx/plugins/CorvaneLoader/Old.Helper.dll", kPluginDescriptor}));
  EXPECT_EQ((*planned)[0].expectedSha256, sha256_hex("helper 1"));
  // For the unlisted copy there is no recorded digest, so the expected one is that of the content
  // found on disk.
  EXPECT_EQ((*planned)[1].expectedSha256, sha256_hex("stale copy"));

  // A package that moved its documents elsewhere has the old ones removed.
  auto moved = plan({"BepInEx/core/BepInEx.Core.dll", kPluginDescriptor, kPluginManifest});
  ASSERT_TRUE(moved) << moved.error().message;
  // The plugin descriptor is now staged and so counts as replaced. The Runtime pair has become the
  // leftover copy.
  EXPECT_EQ(targets(*moved), (std::vector<std::string>{"BepInEx/plugins/CorvaneLoader/Old.Helper.dll", kDescriptor,
                                                       kManifest}));
}

TEST_F(LoaderRemovals, AChangedObsoleteFileStopsThePlanAndAMissingOneIsSkipped) {
  // The core file is not among the staged paths either, so it is obsolete and absent at once. The
  // plan passes over it and goes on to the changed helper.
  fs::remove(game / "BepInEx/core/BepInEx.Core.dll");
  tree.write("game/BepInEx/plugins/CorvaneLoader/Old.Helper.dll", "patched by the user");
  EXPECT_EQ(error_of(plan({kDescriptor, kManifest})),
            "Loader update conflict at " + (game / "BepInEx/plugins/CorvaneLoader/Old.Helper.dll").string() +
                ": this obsolete package file has changed since installation. It was preserved. Move it outside the "
                "game folder or resolve its ownership before retrying.");
  fs::remove(game / "BepInEx/plugins/CorvaneLoader/Old.Helper.dll");
  // With both obsolete files gone and both documents replaced, nothing is left to remove.
  EXPECT_EQ(targets(plan({kDescriptor, kManifest}).value()), std::vector<std::string>{});
}

// Legacy files are not in loader 1's manifest, so there is no digest to prove them unchanged. The
// plan is refused with the full path of each remaining file, one per line, instead of deleting
// them.
TEST_F(LoaderRemovals, ALegacyLoaderMustGoCompletely) {
  tree.write("game/version.dll", "proxy");
  tree.write("game/_RedLoader/RedLoader.dll", "red");
  tree.write("game/BepInEx/plugins/RedLoaderBepInExCompat/Compat.dll", "compat");
  const std::vector<std::string> new_package = {kDescriptor, kManifest, "BepInEx/core/BepInEx.Core.dll"};
  EXPECT_EQ(error_of(plan(new_package)),
            "Legacy Loader files would remain outside the verified package replacement or removal plan. They were "
            "preserved. Remove or move the old loader outside the game folder before retrying:\n" +
                (game / "version.dll").string() + "\n" + (game / "_RedLoader/RedLoader.dll").string() + "\n" +
                (game / "BepInEx/plugins/RedLoaderBepInExCompat/Compat.dll").string());
  // Files the new package replaces do not stay behind.
  std::vector<std::string> replacing = new_package;
  // VERSION.dll in capitals still covers version.dll on disk, because the staged keys ignore
  // letter case.
  replacing.insert(replacing.end(), {"VERSION.dll", "_RedLoader/RedLoader.dll", "BepInEx/plugins/RedLoaderBepInExCompat/Compat.dll"});
  EXPECT_TRUE(plan(replacing));

  // An empty legacy folder leaves nothing behind; one that is a file or a link is refused.
  fs::remove(game / "version.dll");
  fs::remove_all(game / "BepInEx/plugins/RedLoaderBepInExCompat");
  // Deletes the file but leaves the _RedLoader folder empty, which the next plan accepts.
  fs::remove(game / "_RedLoader/RedLoader.dll");
  EXPECT_TRUE(plan(new_package));
  // The empty folder must be removed before a file can take its name. The same is done below
  // before the link is created.
  fs::remove(game / "_RedLoader");
  tree.write("game/_RedLoader", "a file");
  EXPECT_EQ(error_of(plan(new_package)), "Legacy Loader conflict at " + (game / "_RedLoader").string() +
                                             ". Resolve this path before installing Kestrine Loader.");
  fs::remove(game / "_RedLoader");
  fs::create_directory_symlink(tree.make_dir("red"), game / "_RedLoader");
  EXPECT_EQ(error_of(plan(new_package)), "Refusing to update through a linked path: " + (game / "_RedLoader").string());
}

// Done through whole transactions: the new loader replaces the old one over a real game folder.
class LoaderInstall : public LoaderRemovals {
 protected:
  // The base constructor has already installed loader 1. The settings file written here also
  // exists in package 2 with other content, so the tests can tell whose version survives.
  LoaderInstall() {
    tree.write("game/BepInEx/config/BepInEx.cfg", "user settings");
    package = testing::loader_package("2.0.0", {{"BepInEx/core/BepInEx.Core.dll", "core 2"},
                                                {"BepInEx/config/BepInEx.cfg", "package defaults"},
                                                {"BepInEx/plugins/CorvaneLoader/Kestrine.Loader.dll", "loader 2"}});
    archive = testing::write_zip_file(tree.path("loader-2.zip"), package);
  }

  std::vector<PackageFile> package;
  fs::path archive;
};

TEST_F(LoaderInstall, ReplacesTheOldLoaderAndRemovesItsObsoleteFiles) {
  std::vector<UpdateTarget> seen;
  auto hook = [&](const std::vector<UpdateTarget>& targets, const fs::path&) -> Status {
    // Copies the list, because it is examined only after the transaction has returned.
    seen = targets;
    return {};
  };
  auto installed_now = run_update_transaction(archive, game, std::nullopt, nullptr, hook);
  ASSERT_TRUE(installed_now) << installed_now.error().message;

  Files expected;
  for (const PackageFile& file : package) expected[file.path] = file.content;
  // The package brings its own BepInEx.cfg, but the file already in the game folder wins.
  expected["BepInEx/config/BepInEx.cfg"] = "user settings";
  // The user's content and settings from the old loader stay.
  expected["Kestrine/Mods/Shipped/Shipped.dll"] = "shipped 1";
  expected["Kestrine/UserData/defaults.json"] = "defaults 1";
  expected["BepInEx/plugins/CorvaneLoader/config/x.json"] = "x 1";
  // Whole maps are compared, so an obsolete file left behind fails the test just as a missing one
  // does.
  EXPECT_EQ(testing::game_files(game), expected);
  ASSERT_FALSE(seen.empty());
  // Removals follow the written files in the target list. A target without a replacement digest is
  // a removal.
  EXPECT_EQ(seen.back().relative_path, "BepInEx/plugins/CorvaneLoader/Old.Helper.dll");
  EXPECT_FALSE(seen.back().replacement_sha256);
}

// A package whose archive spells its names in lower case is installed as the loader package it
// is: the user's settings stay, a leftover legacy loader is refused, a tampered file is refused.
TEST_F(LoaderInstall, APackageSpelledInLowerCaseIsStillALoaderPackage) {
  tree.write("game/Kestrine/UserData/console.json", "the user's console");
  package = testing::loader_package("2.0.0", {{"BepInEx/core/BepInEx.Core.dll", "core 2"},
                                              {"BepInEx/plugins/CorvaneLoader/Kestrine.Loader.dll", "loader 2"},
                                              {"Kestrine/UserData/console.json", "package defaults"}});
  // Writes over the zip from the constructor. The member package keeps its mixed-case names, from
  // which the expected files are built below.
  testing::write_zip_file(archive, lower_cased(package));

  tree.write("game/version.dll", "red proxy");
  const auto before = testing::tree_snapshot(game);
  EXPECT_EQ(error_of(run_update_transaction(archive, game, std::nullopt, nullptr, skip_pre_apply)),
            "Legacy Loader files would remain outside the verified package replacement or removal plan. They were "
            "preserved. Remove or move the old loader outside the game folder before retrying:\n" +
                (game / "version.dll").string());
  // The snapshot shows that a refused update leaves the game folder as it was.
  EXPECT_EQ(testing::tree_snapshot(game), before);
  // The legacy file must go, or the attempts below would stop at it too.
  fs::remove(game / "version.dll");

  std::vector<PackageFile> tampered = lower_cased(package);
  tampered[0].content = "core X";
  // Goes into a separate zip so that the intact archive is still there for the final install.
  testing::write_zip_file(tree.path("tampered.zip"), tampered);
  const auto untouched = testing::tree_snapshot(game);
  EXPECT_EQ(error_of(run_update_transaction(tree.path("tampered.zip"), game, std::nullopt, nullptr, skip_pre_apply)),
            "Loader package file BepInEx/core/BepInEx.Core.dll is missing or does not match its manifest SHA-256.");
  EXPECT_EQ(testing::tree_snapshot(game), untouched);

  auto installed_now = run_update_transaction(archive, game, std::nullopt, nullptr, skip_pre_apply);
  ASSERT_TRUE(installed_now) << installed_now.error().message;
  // Compared ignoring letter case: new files take the archive's spelling.
  Files expected;
  for (const PackageFile& file : package) expected[lower(file.path)] = file.content;
  expected[lower("Kestrine/UserData/console.json")] = "the user's console";
  expected[lower("BepInEx/config/BepInEx.cfg")] = "user settings";
  expected[lower("Kestrine/Mods/Shipped/Shipped.dll")] = "shipped 1";
  expected[lower("Kestrine/UserData/defaults.json")] = "defaults 1";
  expected[lower("BepInEx/plugins/CorvaneLoader/config/x.json")] = "x 1";
  Files installed;
  // Both sides use lower-case keys: files that already existed may keep their old spelling while
  // new ones take that of the archive.
  for (const auto& [path, content] : testing::game_files(game)) installed[lower(path)] = content;
  EXPECT_EQ(installed, expected);
}

TEST_F(LoaderInstall, AnObsoleteFileTheUserChangedStopsTheUpdateAndIsKept) {
  tree.write("game/BepInEx/plugins/CorvaneLoader/Old.Helper.dll", "patched by the user");
  const auto before = testing::tree_snapshot(game);
  EXPECT_EQ(error_of(run_update_transaction(archive, game, std::nullopt, nullptr, skip_pre_apply)),
            "Loader update conflict at " + (game / "BepInEx/plugins/CorvaneLoader/Old.Helper.dll").string() +
                ": this obsolete package file has changed since installation. It was preserved. Move it outside the "
                "game folder or resolve its ownership before retrying.");
  // The conflict is found before anything is written, so not even the new loader's files have
  // arrived.
  EXPECT_EQ(testing::tree_snapshot(game), before);
}

}  // namespace
}  // namespace kestrine
