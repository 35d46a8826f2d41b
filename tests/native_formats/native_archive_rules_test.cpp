/*
 * Tests the validation of a native archive record, which describes a package's identity, folder,
 * manifest, assembly, dependencies and files. Every case starts from a valid sample, applies one
 * change and compares the resulting message, with an empty text for success. Many changes break
 * more than one rule at once, so the expected messages also fix the order in which the rules are
 * applied. Changes that move a path have to update the matching file entry too, or a later rule
 * would refuse the record instead.
 */
#include "native_formats/native_archive_rules.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fixtures/native_samples.h"

namespace kestrine::native_packages {
namespace {

using testing::sample_native_archive;
using testing::sample_sha256;

const std::string kPackageFolder = "The native archive record must name one Kestrine/Mods package folder.";
const std::string kPaths = "The native archive record has an invalid manifest or assembly path.";
const std::string kSize = "The native archive record has an invalid compressed size.";
const std::string kDependencies = "The native archive record contains duplicate or self dependencies.";
const std::string kFileCount = "The native archive record has an invalid file count.";
const std::string kManifestFile = "The native archive record has an invalid manifest file.";
const std::string kManifestAndDll = "The native archive record must contain its one manifest and declared DLL.";
// Expected when a manifest, DLL or EXE lies under a folder whose contents count as the user's
// settings.
const std::string kSettings =
    "Native manifests and executable files must not be placed in preserved configuration paths.";

// The path is quoted as the record spells it, not in the upper-case form used for comparing.
std::string out_of_package(const std::string& path) { return "Duplicate or out-of-package native file record: " + path; }

// Points every path of the sample at another package folder.
void move_package(NativeArchive& archive, const std::string& package_path) {
  archive.package_path = package_path;
  archive.manifest_path = package_path + "/corvane.mod.json";
  archive.assembly_path = package_path + "/Example.dll";
  archive.files[0].path = archive.manifest_path;
  archive.files[1].path = archive.assembly_path;
}

// The path is built from package_path as it stands at the call, so a move of the package has to
// come first. The default size of 1 keeps the total of decoded bytes small.
void add_file(NativeArchive& archive, const std::string& relative, uint64_t size = 1) {
  archive.files.push_back({archive.package_path + "/" + relative, sample_sha256('3'), size});
}

struct Case {
  std::string name;
  std::function<void(NativeArchive&)> change;
  std::string message;  // empty: valid
};

void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // A fresh sample for each case, so changes do not add up from row to row.
    NativeArchive archive = sample_native_archive();
    c.change(archive);
    const Status status = validate_native_archive(archive);
    EXPECT_EQ(status ? std::string() : status.error().message, c.message) << c.name;
  }
}

// The compressed size may be from 1 to 268435456 bytes, which is 256 MiB; zero and one byte more
// are refused with the same message.
TEST(ValidateNativeArchive, IdentityHashAndSize) {
  run({
      {"sample", [](NativeArchive&) {}, ""},
      {"id", [](NativeArchive& a) { a.id = "bad id"; },
       "Native IDs must contain 1–96 ASCII letters, digits, dots, underscores, or hyphens."},
      {"version", [](NativeArchive& a) { a.version = ""; },
       "Native versions must contain 1–256 UTF-16 units without surrounding whitespace or control characters."},
      {"name", [](NativeArchive& a) { a.name = " "; },
       "The native package name must be nonblank, bounded text without control characters."},
      {"upper-case hash", [](NativeArchive& a) { a.sha256 = std::string(64, 'A'); },
       "Native archive hashes must be 64 lowercase hexadecimal characters."},
      {"largest archive", [](NativeArchive& a) { a.size = 268435456; }, ""},
      {"archive too large", [](NativeArchive& a) { a.size = 268435457; }, kSize},
      {"empty archive", [](NativeArchive& a) { a.size = 0; }, kSize},
  });
}

// The folder has exactly three segments: a brand, Mods and the package's own folder. Brand and
// Mods match in any letter case, and both kestrine and corvane are brands. Rows that change
// package_path alone expect a folder message, so the folder is judged before the paths that no
// longer lie in it. CON is a reserved device name on Windows and gets the message for unsafe
// paths.
TEST(ValidateNativeArchive, OnePackageFolderUnderABrandModsFolder) {
  run({
      {"maker folder", [](NativeArchive& a) { move_package(a, "corvane/MODS/Pkg"); }, ""},
      {"dotted folder", [](NativeArchive& a) { move_package(a, "KESTRINE/mods/pkg.2"); }, ""},
      {"backslash", [](NativeArchive& a) { a.package_path = "Kestrine\\Mods\\Example"; }, kPackageFolder},
      {"two segments", [](NativeArchive& a) { a.package_path = "Kestrine/Mods"; }, kPackageFolder},
      {"four segments", [](NativeArchive& a) { a.package_path = "Kestrine/Mods/Example/Sub"; }, kPackageFolder},
      {"other brand", [](NativeArchive& a) { a.package_path = "Other/Mods/Example"; }, kPackageFolder},
      {"not Mods", [](NativeArchive& a) { a.package_path = "Kestrine/UserData/Example"; }, kPackageFolder},
      {"folder rule", [](NativeArchive& a) { move_package(a, "Kestrine/Mods/Pkg+1"); },
       "The native package folder must contain 1–96 ASCII letters, digits, dots, underscores, or hyphens."},
      {"device folder", [](NativeArchive& a) { a.package_path = "Kestrine/Mods/CON"; },
       "Unsafe or disabled native package path: Kestrine/Mods/CON"},
  });
}

// Both paths must use forward slashes, and the assembly must end in .dll in any letter case. The
// name a..dll. lacks that ending too, yet the message is about the path, so path safety is checked
// before the extension.
TEST(ValidateNativeArchive, ManifestAndAssemblyPaths) {
  run({
      {"manifest backslash", [](NativeArchive& a) { a.manifest_path = "Kestrine\\Mods\\Example\\corvane.mod.json"; },
       kPaths},
      {"assembly not a dll", [](NativeArchive& a) { a.assembly_path = "Kestrine/Mods/Example/Example.exe"; }, kPaths},
      {"assembly upper-case extension", [](NativeArchive& a) {
         a.assembly_path = "Kestrine/Mods/Example/Example.DLL";
         // The file entry follows the new spelling, so the row tests the extension and not whether
         // the declared DLL is listed.
         a.files[1].path = a.assembly_path;
       }, ""},
      {"unsafe assembly", [](NativeArchive& a) { a.assembly_path = "Kestrine/Mods/Example/a..dll."; },
       "Invalid update path: Kestrine/Mods/Example/a..dll."},
      {"no declared dll among the files", [](NativeArchive& a) { a.files[1].path = "Kestrine/Mods/Example/Other.dll"; },
       kManifestAndDll},
  });
}

TEST(ValidateNativeArchive, RequiredDependencies) {
  // Builds a change that adds the given number of dependencies with distinct IDs, so that the
  // limit is the single rule in play. The count is captured by value because the returned function
  // runs after this one has ended.
  auto with = [](int count) {
    return [count](NativeArchive& a) {
      for (int i = 0; i < count; ++i) a.required.push_back({"dep" + std::to_string(i), "1.0"});
    };
  };
  // Exactly 64 pass and 65 do not. IDs are compared without regard to letter case, and versions
  // play no part: dep at 1 and DEP at 2 are still duplicates.
  run({
      {"64", with(64), ""},
      {"65", with(65), "At most 64 required native dependencies may be recorded."},
      {"self in other case", [](NativeArchive& a) { a.required = {{"KESTRINE.example", "1"}}; }, kDependencies},
      {"repeated", [](NativeArchive& a) { a.required = {{"dep", "1"}, {"other", "1"}, {"DEP", "2"}}; },
       kDependencies},
      {"bad id", [](NativeArchive& a) { a.required = {{"", "1"}}; },
       "Native IDs must contain 1–96 ASCII letters, digits, dots, underscores, or hyphens."},
      {"bad version", [](NativeArchive& a) { a.required = {{"dep", "\t1"}}; },
       "Native versions must contain 1–256 UTF-16 units without surrounding whitespace or control characters."},
  });
}

TEST(ValidateNativeArchive, FilesStayInsideThePackageAndApart) {
  auto files = [](size_t count) {
    return [count](NativeArchive& a) {
      // Starts at the number of files already there, so the record ends with exactly the requested
      // total, the sample's own files included.
      for (size_t i = a.files.size(); i < count; ++i) add_file(a, "data/" + std::to_string(i) + ".bin");
    };
  };
  // Files must lie below the package folder, compared in any letter case but with the slash
  // included. The count is tested at its upper end of 8192 and at zero.
  run({
      {"8192 files", files(8192), ""},
      {"8193 files", files(8193), kFileCount},
      {"no files", [](NativeArchive& a) { a.files.clear(); }, kFileCount},
      {"same path in other case", [](NativeArchive& a) { add_file(a, "EXAMPLE.dll"); },
       out_of_package("Kestrine/Mods/Example/EXAMPLE.dll")},
      {"same upper-case form", [](NativeArchive& a) {
         // The upper-case form of ß is SS, so both names become STRASSE.TXT. Lowering the letters
         // instead would keep them apart; the second one is reported.
         add_file(a, "straße.txt");
         add_file(a, "STRASSE.txt");
       }, out_of_package("Kestrine/Mods/Example/STRASSE.txt")},
      {"other package", [](NativeArchive& a) { a.files.push_back({"Kestrine/Mods/Other/a.txt", sample_sha256(), 1}); },
       out_of_package("Kestrine/Mods/Other/a.txt")},
      {"prefix without slash", [](NativeArchive& a) {
         // Example2 begins with the package folder's name but is a different folder, so a plain
         // prefix test without the slash would wrongly accept it.
         a.files.push_back({"Kestrine/Mods/Example2/a.txt", sample_sha256(), 1});
       }, out_of_package("Kestrine/Mods/Example2/a.txt")},
      {"package folder in other case", [](NativeArchive& a) {
         a.files.push_back({"KESTRINE/mods/example/a.txt", sample_sha256(), 1});
       }, ""},
      {"backslash", [](NativeArchive& a) { a.files.push_back({"Kestrine\\Mods\\Example\\a.txt", sample_sha256(), 1}); },
       out_of_package("Kestrine\\Mods\\Example\\a.txt")},
      {"unsafe path", [](NativeArchive& a) { add_file(a, "x/.git/HEAD"); },
       "Unsafe or disabled native package path: Kestrine/Mods/Example/x/.git/HEAD"},
      {"file hash", [](NativeArchive& a) { a.files[1].sha256.pop_back(); },
       "Native archive hashes must be 64 lowercase hexadecimal characters."},
      {"file used as a folder", [](NativeArchive& a) {
         // a/b is recorded as a file and then used as the folder of c.dll, which cannot both exist
         // on disk. The message shows the path in upper case, the form used for comparing.
         add_file(a, "a/b");
         add_file(a, "a/b/c.dll");
       }, "The native archive record uses a file as a folder: KESTRINE/MODS/EXAMPLE/A/B"},
      {"file under a file", [](NativeArchive& a) { add_file(a, "Example.dll/x.txt"); },
       "The native archive record uses a file as a folder: KESTRINE/MODS/EXAMPLE/EXAMPLE.DLL"},
  });
}

TEST(ValidateNativeArchive, DecodedBytesAddUpToAtMost512MiB) {
  // This is 512 MiB in bytes. The 120 and 4096 subtracted below are what the sample's files
  // already take, so the added file brings the sum to exactly the limit.
  const uint64_t limit = 536870912;
  run({
      {"exactly the limit", [&](NativeArchive& a) { add_file(a, "big.bin", limit - 120 - 4096); }, ""},
      {"one byte more", [&](NativeArchive& a) {
         add_file(a, "big.bin", limit - 120 - 4096);
         // Brings the total to 536870913, one byte past the limit.
         add_file(a, "one.bin", 1);
         add_file(a, "bad.bin\x01", 1);  // not reached: the total fails first
       }, "The native archive record exceeds 512 MiB of decoded files."},
      {"a size that wraps", [](NativeArchive& a) { add_file(a, "huge.bin", UINT64_MAX); },
       "The native archive record exceeds 512 MiB of decoded files."},
  });
}

// A file with a manifest name counts as a manifest wherever it lies and in any letter case, so an
// extra one is refused in a sub-folder as well as beside the first. Its size may be 1 to 524288
// bytes, which is 512 KiB. With no manifest at all the message is the general one about the
// manifest and declared DLL, since no single file is at fault.
TEST(ValidateNativeArchive, ExactlyOneManifestDirectlyInThePackage) {
  run({
      {"manifest in a sub-folder", [](NativeArchive& a) { add_file(a, "sub/manifest.json"); }, kManifestFile},
      {"second manifest", [](NativeArchive& a) { add_file(a, "Corvane.JSON"); }, kManifestFile},
      {"empty manifest", [](NativeArchive& a) { a.files[0].size = 0; }, kManifestFile},
      {"largest manifest", [](NativeArchive& a) { a.files[0].size = 524288; }, ""},
      {"manifest too large", [](NativeArchive& a) { a.files[0].size = 524289; }, kManifestFile},
      {"no manifest", [](NativeArchive& a) { a.files.erase(a.files.begin()); }, kManifestAndDll},
      {"other manifest name", [](NativeArchive& a) {
         // The manifest may have another accepted name, in any letter case, as long as the
         // declared path and the file entry agree.
         a.manifest_path = "Kestrine/Mods/Example/MANIFEST.json";
         a.files[0].path = a.manifest_path;
       }, ""},
  });
}

// The config and UserData folders are recognized in any letter case. Ordinary settings files are
// welcome there, and an ini file in the package root does not make its neighbours settings. The
// manifest row would also be a second manifest, but the settings message comes first.
TEST(ValidateNativeArchive, NothingThatRunsAmongTheUsersSettings) {
  run({
      {"dll under config", [](NativeArchive& a) { add_file(a, "config/x.dll"); }, kSettings},
      {"exe under UserData", [](NativeArchive& a) { add_file(a, "UserData/tool.EXE"); }, kSettings},
      {"manifest under config", [](NativeArchive& a) { add_file(a, "Config/corvane.json"); }, kSettings},
      {"settings file under config", [](NativeArchive& a) { add_file(a, "config/settings.cfg"); }, ""},
      {"dll beside an ini", [](NativeArchive& a) { add_file(a, "settings.ini"); }, ""},
  });
}

}  // namespace
}  // namespace kestrine::native_packages
