/*
 * Builds small ZIP packages on disk, damages them in one way at a time, and checks what the
 * archive inspection reports. A valid package gives a record with its identity, its paths moved
 * under the chosen home folder, and hashes of each file and of the whole archive. Refusals are
 * compared by message, covering layout, entry metadata, decoded sizes and the kind of file the
 * source is. The last test drives the limited hashing step alone, through a byte source held in
 * memory.
 */
#include "native_packages/native_archive.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "fixtures/mod_packages.h"
#include "fixtures/native_zips.h"
#include "fixtures/pack_steps.h"
#include "fixtures/temp_tree.h"
#include "fixtures/zip_writer.h"
#include "native_formats/native_archive_rules.h"

namespace kestrine::native_packages {
namespace {

namespace fs = std::filesystem;
using testing::message_of;
using testing::NativePackageSample;
using testing::TempTree;
using testing::ZipFixtureEntry;

// Shared by the cases that need a valid manifest. It declares Example.dll as the package's DLL, so
// entries beside it must include that name, in any letter case.
const std::string kManifest = testing::native_manifest_json({});

// The method numbers are those of the ZIP format: 0 is stored, 8 is deflate and 12 is bzip2.
ZipFixtureEntry file(std::string name, std::string data = "x", uint16_t method = 8) {
  return {.name = std::move(name), .data = std::move(data), .method = method};
}

ZipFixtureEntry folder(std::string name) { return testing::folder_entry(std::move(name)); }

// The smallest valid package: manifest and DLL in Kestrine/Mods/Example.
std::vector<ZipFixtureEntry> valid_entries() {
  return {file("Kestrine/Mods/Example/corvane.mod.json", kManifest), file("Kestrine/Mods/Example/Example.dll", "dll")};
}

// Takes the base list by value and returns the extended copy, so a case never changes another
// case's entries.
std::vector<ZipFixtureEntry> plus(std::vector<ZipFixtureEntry> entries, std::vector<ZipFixtureEntry> more) {
  entries.insert(entries.end(), more.begin(), more.end());
  return entries;
}

// GoogleTest makes a new fixture object for each test, so tests do not see each other's files.
class NativeArchiveInspection : public ::testing::Test {
 protected:
  TempTree tree;

  // Without a name the package goes to the same path each time, so a loop over cases replaces the
  // file and must inspect it before the next write.
  fs::path write(const std::vector<ZipFixtureEntry>& entries, const std::string& name = "package.zip") {
    return testing::write_zip_file(tree.path(name), entries);
  }
  // The home argument is the root folder name that the reported paths start with, whatever root
  // the archive itself uses.
  Result<NativeArchive> inspect(const fs::path& path, std::string_view home = "Kestrine") {
    return inspect_native_archive(path.string(), home);
  }
};

TEST_F(NativeArchiveInspection, StoredDeflateAndBzip2EntriesGiveTheirHashes) {
  const std::string big(300000, 'q');  // several hash blocks
  // Entries are out of order, use all three methods and spell the root in capitals. Only the root
  // is replaced by the home folder: `KESTRINE/mods` becomes `Corvane/mods`, with the lower case
  // "mods" kept.
  const fs::path path = write({folder("KESTRINE/"), folder("KESTRINE/mods/"), folder("KESTRINE/mods/Example/"),
                               file("KESTRINE/mods/Example/corvane.mod.json", kManifest, 0),
                               file("KESTRINE/mods/Example/lib/Zeta.bin", big, 12),
                               file("KESTRINE/mods/Example/EXAMPLE.DLL", "dll", 8),
                               file("KESTRINE/mods/Example/config/a.cfg", "", 0)});
  auto archive = inspect(path, "Corvane");
  ASSERT_TRUE(archive) << archive.error().message;

  // The declared DLL (Example.dll) matches EXAMPLE.DLL ignoring case and keeps the archive's spelling;
  // every path moves to the home folder; files come in byte order of their paths.
  EXPECT_EQ(archive->id, "kestrine.example");
  EXPECT_EQ(archive->name, "Example mod");
  EXPECT_EQ(archive->version, "1.0.0");
  EXPECT_EQ(archive->package_path, "Corvane/mods/Example");
  EXPECT_EQ(archive->manifest_path, "Corvane/mods/Example/corvane.mod.json");
  EXPECT_EQ(archive->assembly_path, "Corvane/mods/Example/EXAMPLE.DLL");
  // In byte order capitals come before small letters, so EXAMPLE.DLL is first, and "config"
  // precedes "corvane" because n comes before r. Folder entries are not listed, while an empty
  // file is, with size 0.
  const std::vector<NativeArchiveFile> files = {
      {"Corvane/mods/Example/EXAMPLE.DLL", sha256_hex("dll"), 3},
      {"Corvane/mods/Example/config/a.cfg", sha256_hex(""), 0},
      {"Corvane/mods/Example/corvane.mod.json", sha256_hex(kManifest), kManifest.size()},
      {"Corvane/mods/Example/lib/Zeta.bin", sha256_hex(big), big.size()},
  };
  EXPECT_EQ(archive->files, files);
  // The archive's own hash and size are those of the ZIP file as stored, not of the decoded
  // contents.
  EXPECT_EQ(archive->sha256, sha256_hex(testing::read_file(path)));
  EXPECT_EQ(archive->size, fs::file_size(path));
  EXPECT_TRUE(archive->required.empty());
}

TEST_F(NativeArchiveInspection, ReadsDependenciesAndResolvesARelativeSource) {
  NativePackageSample needs{.id = "kestrine.needs", .folder = "Needs", .required = {{"kestrine.core", "2.0"}}};
  testing::write_native_zip(tree.path("zips/needs.zip"), needs);
  const fs::path before = fs::current_path();
  // The working directory belongs to the whole process, so it is changed only for the one call
  // that needs a bare file name.
  fs::current_path(tree.path("zips"));
  auto archive = inspect_native_archive("needs.zip", "Kestrine");
  // Restored before the assertion, since a failed ASSERT returns at once and would leave later
  // tests in a folder that may be gone.
  fs::current_path(before);
  ASSERT_TRUE(archive) << archive.error().message;
  NativeArchive expected = testing::expected_native_archive(needs);
  // The hash and size depend on the bytes that were written, so they are taken from the file and
  // not from the sample.
  expected.sha256 = sha256_hex(testing::read_file(tree.path("zips/needs.zip")));
  expected.size = fs::file_size(tree.path("zips/needs.zip"));
  EXPECT_EQ(*archive, expected);
}

TEST_F(NativeArchiveInspection, RefusesEveryUnsafeOrAmbiguousLayout) {
  struct Case {
    std::string name;
    std::vector<ZipFixtureEntry> entries;
    std::string message;
  };
  ZipFixtureEntry link = file("Kestrine/Mods/Example/link.dll", "Example.dll", 0);
  // For Unix entries the upper 16 bits of the attributes hold the file mode, and 0120000 marks a
  // symbolic link.
  link.external_attributes = 0120777u << 16;
  ZipFixtureEntry dos_folder = file("Kestrine/Mods/Example/data", "", 0);
  // Host 0 is MS-DOS, where attribute 0x10 marks a directory. The name has no trailing slash, so
  // name and attributes disagree.
  dos_folder.host = 0;
  dos_folder.external_attributes = 0x10;
  ZipFixtureEntry folder_as_file = folder("Kestrine/Mods/Example/sub/");
  // The reverse conflict: the name ends in a slash, but the mode 0100644 says regular file.
  folder_as_file.external_attributes = 0100644u << 16;
  ZipFixtureEntry encrypted = file("Kestrine/Mods/Example/secret.bin", "s", 0);
  // Bit 0 of the flags marks an encrypted entry.
  encrypted.flags = 0x0001;
  ZipFixtureEntry bad_crc = file("Kestrine/Mods/Example/bad.bin", "data");
  bad_crc.crc = 1;
  ZipFixtureEntry shorter = file("Kestrine/Mods/Example/short.bin", "12345");
  // The data has 5 bytes. This entry declares 6 and the next one 4, so a wrong size is caught in
  // both directions.
  shorter.declared_size = 6;
  ZipFixtureEntry longer = file("Kestrine/Mods/Example/long.bin", "12345", 12);
  longer.declared_size = 4;
  ZipFixtureEntry huge_manifest = file("Kestrine/Mods/Example/corvane.mod.json", kManifest);
  // 524289 is 512 KiB plus one byte. The entry is refused for what it declares, although its real
  // data is small.
  huge_manifest.declared_size = 524289;
  // Declares what a manifest may hold, decodes to more: the count stops at the limit.
  ZipFixtureEntry growing_manifest = file("Kestrine/Mods/Example/corvane.mod.json", kManifest + std::string(524288, ' '));
  // A declared size of 100 gets past the check on declared sizes, so only counting the decoded
  // bytes can stop this entry.
  growing_manifest.declared_size = 100;
  ZipFixtureEntry folder_with_data = folder("Kestrine/Mods/Example/sub/");
  // A folder may hold no data, so even one byte exceeds its permitted size.
  folder_with_data.data = "x";

  const std::string payload = "Native payload must be under Kestrine/Mods/<package>/ or Corvane/Mods/<package>/: ";
  // Most cases add one bad entry to the valid base, so the message can only come from that entry.
  // Paths are compared without regard to case and with backslashes read as slashes, which is why
  // `d/` and `d\` are duplicates. The root must nevertheless be spelled one way throughout. The
  // file used as a folder is reported in capitals, unlike the other paths. An empty message means
  // that only the refusal is checked.
  const std::vector<Case> cases = {
      {"file in the root", plus(valid_entries(), {file("Kestrine/readme.txt")}), payload + "Kestrine/readme.txt"},
      {"file in Mods", plus(valid_entries(), {file("Kestrine/Mods/readme.txt")}), payload + "Kestrine/Mods/readme.txt"},
      {"other folder in the root", plus(valid_entries(), {folder("Kestrine/Other/")}), payload + "Kestrine/Other"},
      {"other root", plus(valid_entries(), {file("BepInEx/plugins/x.dll")}), payload + "BepInEx/plugins/x.dll"},
      {"root spelled twice", plus(valid_entries(), {file("kestrine/Mods/Example/y.dll")}), std::string(kSingleRoot)},
      {"brand roots mixed", plus(valid_entries(), {file("Corvane/Mods/Example/y.dll")}), std::string(kSingleRoot)},
      {"second package folder", plus(valid_entries(), {file("Kestrine/Mods/Other/y.dll")}), std::string(kSinglePackage)},
      {"bad package folder", {file("Kestrine/Mods/Ex ample/x.dll")},
       "The native package folder must contain 1–96 ASCII letters, digits, dots, underscores, or hyphens."},
      {"duplicate ignoring case", plus(valid_entries(), {file("Kestrine/mods/example/example.DLL")}),
       "The native archive contains duplicate paths: Kestrine/mods/example/example.DLL"},
      {"duplicate folder with backslash", plus(valid_entries(), {folder("Kestrine/Mods/Example/d/"),
                                                                 folder("Kestrine/Mods/Example/d\\")}),
       "The native archive contains duplicate paths: Kestrine/Mods/Example/d"},
      {"nested manifest", plus(valid_entries(), {file("Kestrine/Mods/Example/sub/Manifest.JSON", kManifest)}),
       "Native manifests must be files directly in the package folder: Kestrine/Mods/Example/sub/Manifest.JSON"},
      {"second manifest", plus(valid_entries(), {file("Kestrine/Mods/Example/corvane.json", kManifest)}),
       std::string(kMultipleManifests)},
      {"symbolic link", plus(valid_entries(), {link}),
       "Linked, special, or inconsistent ZIP entry: Kestrine/Mods/Example/link.dll"},
      {"DOS folder without slash", plus(valid_entries(), {dos_folder}),
       "Linked, special, or inconsistent ZIP entry: Kestrine/Mods/Example/data"},
      {"folder with a file mode", plus(valid_entries(), {folder_as_file}),
       "Linked, special, or inconsistent ZIP entry: Kestrine/Mods/Example/sub"},
      {"encrypted entry", plus(valid_entries(), {encrypted}), "Could not read a native ZIP entry: unsupported Zip archive"},
      {"wrong CRC", plus(valid_entries(), {bad_crc}),
       "Could not read native package bytes: Zip entry checksum does not match its data"},
      {"fewer bytes than declared", plus(valid_entries(), {shorter}),
       "ZIP entry size does not match its declared size: Kestrine/Mods/Example/short.bin"},
      {"more bytes than declared", plus(valid_entries(), {longer}),
       "ZIP entry size does not match its declared size: Kestrine/Mods/Example/long.bin"},
      {"manifest declared too large", {huge_manifest, file("Kestrine/Mods/Example/Example.dll")},
       "ZIP entry exceeds its permitted decoded size: Kestrine/Mods/Example/corvane.mod.json"},
      {"manifest decodes past its limit", {growing_manifest, file("Kestrine/Mods/Example/Example.dll")},
       std::string(kInspectionLimit)},
      {"folder with data", plus(valid_entries(), {folder_with_data}),
       "ZIP entry exceeds its permitted decoded size: Kestrine/Mods/Example/sub"},
      {"file used as a folder", plus(valid_entries(), {file("Kestrine/Mods/Example/data"),
                                                       file("Kestrine/Mods/Example/data/x.txt")}),
       "The native archive uses a file as a folder: KESTRINE/MODS/EXAMPLE/DATA"},
      {"no package folder", {folder("Kestrine/"), folder("Kestrine/Mods/")}, std::string(kNoPackageFolder)},
      {"no manifest", {file("Kestrine/Mods/Example/Example.dll")}, std::string(kNoManifest)},
      {"declared DLL missing", {file("Kestrine/Mods/Example/corvane.mod.json", kManifest),
                                file("Kestrine/Mods/Example/Other.dll")},
       std::string(kDeclaredDllMissing)},
      {"manifest invalid", {file("Kestrine/Mods/Example/corvane.mod.json", "{}"), file("Kestrine/Mods/Example/Example.dll")},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string message = message_of(inspect(write(c.entries)));
    if (c.message.empty()) {
      // A successful inspection gives "(passes)", so this accepts any refusal.
      EXPECT_NE(message, "(passes)");  // the manifest reader's own sentence
    } else {
      EXPECT_EQ(message, c.message);
    }
  }
  // The valid base of every case passes.
  EXPECT_EQ(message_of(inspect(write(valid_entries()))), "(passes)");
}

TEST_F(NativeArchiveInspection, CountsEntriesFromTheEndRecord) {
  std::vector<ZipFixtureEntry> entries = valid_entries();
  entries.push_back(folder("Kestrine/"));
  // The folder entry counts towards the limit too. The loop stops at exactly the maximum, which
  // must pass; the one entry added afterwards must not.
  for (int i = 0; entries.size() < kArchiveMaxEntries; ++i) {
    entries.push_back({.name = "Kestrine/Mods/Example/f" + std::to_string(i)});
  }
  EXPECT_EQ(message_of(inspect(write(entries))), "(passes)");
  entries.push_back({.name = "Kestrine/Mods/Example/last"});
  EXPECT_EQ(message_of(inspect(write(entries))), std::string(kArchiveTooManyEntries));
}

TEST_F(NativeArchiveInspection, RefusesWhatIsNoRegularArchiveFile) {
  const fs::path valid = write(valid_entries());
  // The link points to a valid package, so the refusal can only be due to the link itself.
  fs::create_symlink(valid, tree.path("link.zip"));
  tree.make_dir("folder.zip");
  // Opening a FIFO for reading normally blocks until a writer appears, so the file type has to be
  // checked before the source is opened, or this case would hang.
  ASSERT_EQ(::mkfifo(tree.path("fifo.zip").c_str(), 0600), 0);
  tree.write("text.zip", "not a zip");
  {
    // One byte past 256 MiB, sparse: refused by its size before any byte is read.
    const fs::path big = tree.write("big.zip", "");
    fs::resize_file(big, kArchiveMaxBytes + 1);
  }
  struct Case {
    std::string source;
    std::string message;
  };
  // For `absent/x.zip` the message names the missing folder, not the file, because the parent is
  // inspected first. A missing file in an existing folder has a sentence of its own. A path ending
  // in a slash has no file name and is refused even though the folder exists.
  const std::vector<Case> cases = {
      {tree.path("missing.zip").string(), std::string(kArchiveMissing)},
      {tree.path("link.zip").string(), "Refusing to update through a linked path: " + tree.path("link.zip").string()},
      {tree.path("folder.zip").string(), "Refusing to replace a folder: " + tree.path("folder.zip").string()},
      {tree.path("fifo.zip").string(), std::string(kArchiveNotRegular)},
      {tree.path("text.zip").string(), "Could not read the native ZIP archive: invalid Zip archive"},
      {tree.path("big.zip").string(), std::string(kArchiveTooLarge)},
      {tree.path("absent/x.zip").string(),
       "Could not inspect " + tree.path("absent").string() + ": No such file or directory (os error 2)"},
      {"/", "The archive has no parent folder."},
      {tree.root().string() + "/", "The archive has no file name."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(message_of(inspect_native_archive(c.source, "Kestrine")), c.message);
  }
}

TEST(HashLimited, StopsOneBytePastTheLimitAndHoldsWhatItRead) {
  const std::string data(200000, 'z');
  // Makes a source that hands out the bytes one buffer at a time and returns 0 at the end. It
  // refers to the caller's string, which must outlive it, while each source keeps its own
  // position.
  auto source_of = [](const std::string& bytes) {
    return ByteSource([&bytes, at = size_t{0}](std::span<char> buffer) mutable -> Result<size_t> {
      const size_t n = std::min(buffer.size(), bytes.size() - at);
      std::copy_n(bytes.data() + at, n, buffer.data());
      at += n;
      return n;
    });
  };
  std::string held;
  // A limit equal to the length must pass, and the held copy must then contain all the bytes. The
  // check below lowers the limit by one and expects a refusal.
  auto exact = hash_limited(source_of(data), data.size(), &held);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->sha256, sha256_hex(data));
  EXPECT_EQ(exact->count, data.size());
  EXPECT_EQ(held, data);
  EXPECT_EQ(message_of(hash_limited(source_of(data), data.size() - 1)), std::string(kInspectionLimit));
  // The source gives only the system's error text; the hashing step puts its own sentence in
  // front.
  auto failing = ByteSource([](std::span<char>) -> Result<size_t> { return fail("Input/output error (os error 5)"); });
  EXPECT_EQ(message_of(hash_limited(failing, 10)), "Could not read native package bytes: Input/output error (os error 5)");
}

}  // namespace
}  // namespace kestrine::native_packages
