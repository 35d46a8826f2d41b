/*
 * Checks the rules for a pack of native packages at three levels: a single entry, a whole document
 * and its JSON text. Validation returns a normalized document, with packages ordered by dependency
 * and dependency lists sorted, so the tests compare its result as well as its errors. Reading a
 * descriptor parses the text and then yields that same normalized form, while an inspected archive
 * is turned into one entry under the entry rules. Fixture builders supply valid samples, and a
 * case alters just the part it is about.
 */
#include "native_formats/native_pack.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/native_samples.h"

namespace kestrine::native_packages {
namespace {

using testing::sample_native_archive;
using testing::sample_pack_document;
using testing::sample_pack_package;
using testing::sample_sha256;

// Keeps the document's order, which is what the ordering tests compare.
std::vector<std::string> ids_of(const NativePackDocument& document) {
  std::vector<std::string> ids;
  for (const NativePackPackage& package : document.packages) ids.push_back(package.id);
  return ids;
}

// Empty means valid. The normalized document is dropped here, so tests that care about order call
// the validator themselves.
std::string error_of(const NativePackDocument& document) {
  auto validated = validate_native_pack_document(document);
  return validated ? std::string() : validated.error().message;
}

// Among the packages whose requirements are already placed, the smallest id goes next, ignoring
// case.
TEST(NativePackOrder, RequiredPackagesComeFirstThenTheSmallestId) {
  struct Case {
    std::vector<NativePackPackage> packages;
    std::vector<std::string> order;
  };
  // In the first row, once A is placed both b and C are ready; b goes first, where a plain byte
  // comparison would put C ahead. In the last row aaa precedes base, base then frees m1 and m2,
  // and top waits for both of them.
  const Case cases[] = {
      {{sample_pack_package("C", {{"a", "1.0.0"}}), sample_pack_package("b"), sample_pack_package("A")},
       {"A", "b", "C"}},
      {{sample_pack_package("z"), sample_pack_package("Y", {{"z", "1.0.0"}})}, {"z", "Y"}},
      // A chain given backwards, and a package that waits for two others.
      {{sample_pack_package("a", {{"b", "1.0.0"}}), sample_pack_package("b", {{"c", "1.0.0"}}),
        sample_pack_package("c")},
       {"c", "b", "a"}},
      {{sample_pack_package("top", {{"m2", "1.0.0"}, {"m1", "1.0.0"}}), sample_pack_package("m2", {{"base", "1.0.0"}}),
        sample_pack_package("m1", {{"base", "1.0.0"}}), sample_pack_package("base"), sample_pack_package("aaa")},
       {"aaa", "base", "m1", "m2", "top"}},
  };
  for (const Case& c : cases) {
    auto validated = validate_native_pack_document(sample_pack_document(c.packages));
    ASSERT_TRUE(validated) << validated.error().message;
    EXPECT_EQ(ids_of(*validated), c.order);
  }
}

// The list holds what is left when no more packages can be placed, so it covers more than the
// cycle itself. Here a and B require each other and c only waits for a, yet c is named too; d has
// no requirements and is left out. The names are sorted ignoring case, hence a before B.
TEST(NativePackOrder, ACycleNamesEveryPackageThatCannotBePlaced) {
  auto error = error_of(sample_pack_document({
      sample_pack_package("c", {{"a", "1.0.0"}}),
      sample_pack_package("d"),
      sample_pack_package("B", {{"a", "1.0.0"}}),
      sample_pack_package("a", {{"B", "1.0.0"}}),
  }));
  EXPECT_EQ(error, "A native dependency cycle prevents ordering these packages: a, B, c.");
  EXPECT_EQ(error_of(sample_pack_document({sample_pack_package("x", {{"y", "1.0.0"}}),
                                           sample_pack_package("y", {{"x", "1.0.0"}})})),
            "A native dependency cycle prevents ordering these packages: x, y.");
}

// The normalized form must be a fixed point: validating it again may change nothing, or a stored
// pack would differ after each pass.
TEST(NativePackOrder, DependencyListsAreSortedAndValidationIsStable) {
  NativePackDocument document = sample_pack_document({
      sample_pack_package("main", {{"Zeta", "2"}, {"alpha", "1.0.0"}, {"beta", "1.0.0"}}),
      sample_pack_package("Zeta", {}, "2"),
      sample_pack_package("beta", {{"alpha", "1.0.0"}}),
      sample_pack_package("alpha"),
  });
  auto validated = validate_native_pack_document(document);
  ASSERT_TRUE(validated) << validated.error().message;
  // Placing alpha frees beta, which sorts before Zeta when case is ignored; main needs all three
  // and comes last. The back() call below relies on that position.
  EXPECT_EQ(ids_of(*validated), (std::vector<std::string>{"alpha", "beta", "Zeta", "main"}));
  const std::vector<NativePackDependency> sorted{{"alpha", "1.0.0"}, {"beta", "1.0.0"}, {"Zeta", "2"}};
  EXPECT_EQ(validated->packages.back().required, sorted);
  EXPECT_EQ(validated->name, document.name);
  auto again = validate_native_pack_document(*validated);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *validated);
}

TEST(NativePackDocument, DocumentRules) {
  struct Case {
    std::string name;
    NativePackDocument document;
    std::string message;
  };
  // Starts from a valid document with one package and applies one change, so the expected message
  // can only come from that change.
  auto with = [](auto change) {
    NativePackDocument document = sample_pack_document({sample_pack_package("a")});
    change(document);
    return document;
  };
  auto packages = [](size_t count) {
    std::vector<NativePackPackage> list;
    // Numbered ids stay distinct, so the 129-package row meets the count limit and not an id
    // conflict.
    for (size_t i = 0; i < count; ++i) list.push_back(sample_pack_package("p" + std::to_string(i)));
    return sample_pack_document(list);
  };
  const std::string format = "Expected a kestrine.native-pack document with schemaVersion 1.";
  const std::string name_rule =
      "The pack name must contain 1–120 Unicode characters without surrounding whitespace or control characters.";
  const std::string count = "A native pack must contain 1–128 packages.";
  // The name limit counts Unicode characters: the 120 emoji take 480 bytes in UTF-8 and 240 UTF-16
  // units, yet pass. Spaces are refused at the edges only, so the doubled space inside a name is
  // fine.
  const Case cases[] = {
      {"format case", with([](auto& d) { d.format = "Kestrine.native-pack"; }), format},
      {"schema 2", with([](auto& d) { d.schema_version = 2; }), format},
      {"leading space", with([](auto& d) { d.name = " Pack"; }), name_rule},
      {"empty name", with([](auto& d) { d.name = ""; }), name_rule},
      {"121 characters", with([](auto& d) { d.name = std::string(121, 'n'); }), name_rule},
      {"line feed", with([](auto& d) { d.name = "Pack\nName"; }), name_rule},
      {"120 wide characters", with([](auto& d) {
         d.name.clear();
         for (int i = 0; i < 120; ++i) d.name += "\U0001F600";
       }), ""},
      {"inner spaces", with([](auto& d) { d.name = "My  pack"; }), ""},
      {"no packages", packages(0), count},
      {"128 packages", packages(128), ""},
      {"129 packages", packages(129), count},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(c.document), c.message) << c.name;
  }
}

TEST(NativePackDocument, PackagesAreDistinctAndComplete) {
  struct Case {
    std::string name;
    std::vector<NativePackPackage> packages;
    std::string message;
  };
  auto sized = [](std::string id, uint64_t size) {
    NativePackPackage package = sample_pack_package(id);
    package.size = size;
    return package;
  };
  auto in_folder = [](std::string id, std::string folder) {
    NativePackPackage package = sample_pack_package(id);
    package.folder = folder;
    return package;
  };
  // Ids and folders clash even when they differ only in case, as they would on a case-insensitive
  // file system. The size rows use 268435456 bytes, the most a single entry may have, so eight of
  // them make exactly 2 GiB and the ninth package breaks the total with one byte. A required
  // version must match the selected one as text: 1.0 does not satisfy 1.0.0, even though the id B
  // finds b.
  const Case cases[] = {
      {"ids differ in case", {sample_pack_package("mod"), in_folder("MOD", "other")},
       "Native pack ID conflict: package MOD is selected more than once."},
      {"folders differ in case", {in_folder("one", "Shared"), in_folder("two", "shared")},
       "Native pack folder conflict: one and two both use shared."},
      {"2 GiB exactly", {sized("a", 268435456), sized("b", 268435456), sized("c", 268435456), sized("d", 268435456),
                         sized("e", 268435456), sized("f", 268435456), sized("g", 268435456), sized("h", 268435456)},
       ""},
      {"2 GiB and a byte",
       {sized("a", 268435456), sized("b", 268435456), sized("c", 268435456), sized("d", 268435456),
        sized("e", 268435456), sized("f", 268435456), sized("g", 268435456), sized("h", 268435456), sized("i", 1)},
       "The native pack exceeds 2 GiB of archive bytes."},
      {"missing dependency", {sample_pack_package("a", {{"gone", "1.0"}})},
       "Package a requires gone version 1.0, which is missing from the selected pack."},
      {"other version", {sample_pack_package("a", {{"B", "1.0"}}), sample_pack_package("b")},
       "Dependency version conflict: a requires B version 1.0, but the pack selects version 1.0.0."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(sample_pack_document(c.packages)), c.message) << c.name;
  }
}

// The entry check looks at one package alone, so its dependencies need not exist anywhere; whether
// they are in the pack is a matter for document validation.
TEST(NativePackPackage, EntryRules) {
  struct Case {
    std::string name;
    // A plain function pointer suffices because the lambdas in the table capture nothing; one with
    // a capture would not convert.
    void (*change)(NativePackPackage&);
    std::string message;
  };
  // The hash row has the right length and fails only for its upper-case digits. Folders pass a
  // character rule first and then a path rule on the full Kestrine/Mods path, which is why the
  // last three folder rows quote that path. The self and repeat rows ignore case, and a repeat is
  // reported in its later spelling, dEP.
  const Case cases[] = {
      {"id", [](NativePackPackage& p) { p.id = "a b"; },
       "Native IDs must contain 1–96 ASCII letters, digits, dots, underscores, or hyphens."},
      {"name", [](NativePackPackage& p) { p.name = ""; },
       "The native package name must be nonblank, bounded text without control characters."},
      {"version", [](NativePackPackage& p) { p.version = " 1"; },
       "Native versions must contain 1–256 UTF-16 units without surrounding whitespace or control characters."},
      {"hash", [](NativePackPackage& p) { p.sha256 = std::string(64, 'B'); },
       "Native archive hashes must be 64 lowercase hexadecimal characters."},
      {"folder characters", [](NativePackPackage& p) { p.folder = "a/b"; },
       "The native package folder must contain 1–96 ASCII letters, digits, dots, underscores, or hyphens."},
      {"device folder", [](NativePackPackage& p) { p.folder = "CON"; },
       "Unsafe or disabled native package path: Kestrine/Mods/CON"},
      {"disabled folder", [](NativePackPackage& p) { p.folder = "mod.disabled"; },
       "Unsafe or disabled native package path: Kestrine/Mods/mod.disabled"},
      {"folder ending in a dot", [](NativePackPackage& p) { p.folder = "mod."; },
       "Invalid update path: Kestrine/Mods/mod."},
      {"empty archive", [](NativePackPackage& p) { p.size = 0; },
       "Package pkg must describe an archive of 1 byte to 256 MiB."},
      {"archive too large", [](NativePackPackage& p) { p.size = 268435457; },
       "Package pkg must describe an archive of 1 byte to 256 MiB."},
      {"largest archive", [](NativePackPackage& p) { p.size = 268435456; }, ""},
      {"64 dependencies", [](NativePackPackage& p) {
         // 64 is the last accepted count; the next row adds one more.
         for (int i = 0; i < 64; ++i) p.required.push_back({"d" + std::to_string(i), "1"});
       }, ""},
      {"65 dependencies", [](NativePackPackage& p) {
         for (int i = 0; i < 65; ++i) p.required.push_back({"d" + std::to_string(i), "1"});
       }, "Package pkg declares more than 64 required dependencies."},
      {"self", [](NativePackPackage& p) { p.required = {{"other", "1"}, {"PKG", "1"}}; },
       "Package pkg cannot require itself."},
      {"repeat", [](NativePackPackage& p) { p.required = {{"Dep", "1"}, {"other", "1"}, {"dEP", "1"}}; },
       "Package pkg repeats required dependency dEP."},
      {"dependency version", [](NativePackPackage& p) { p.required = {{"dep", "1\x7F"}}; },
       "Native versions must contain 1–256 UTF-16 units without surrounding whitespace or control characters."},
  };
  for (const Case& c : cases) {
    // A fresh package for each row keeps one change from leaking into the next.
    NativePackPackage package = sample_pack_package("pkg");
    c.change(package);
    const Status status = check_native_pack_package(package);
    EXPECT_EQ(status ? std::string() : status.error().message, c.message) << c.name;
  }
}

TEST(NativePackDescriptor, ReadsBoundedTextAndPrefixesReaderFaults) {
  const NativePackDocument document = sample_pack_document({sample_pack_package("b", {{"a", "1.0.0"}}),
                                                            sample_pack_package("a")});
  // The pretty form is read first and the compact form below, so both layouts must give the same
  // document.
  std::string text = json::to_text(document, json::kPretty);
  auto read = read_native_pack_document(text);
  ASSERT_TRUE(read) << read.error().message;
  // The document was written with b first; reading puts its requirement a ahead, so the reader
  // returns the normalized order, not the order in the text.
  EXPECT_EQ(ids_of(*read), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(read_native_pack_document(json::to_text(*read)).value(), *read);

  // 262144 bytes are read (white space after the value counts); one more byte is refused unread.
  text.append(262144 - text.size(), ' ');
  EXPECT_TRUE(read_native_pack_document(text));
  EXPECT_EQ(read_native_pack_document(text + " ").error().message, "The native pack descriptor exceeds 256 KiB.");
  // Parsed as JSON, this run of open brackets would give a syntax error; getting the size message
  // instead shows that the length is checked before parsing.
  EXPECT_EQ(read_native_pack_document(std::string(262145, '[')).error().message,
            "The native pack descriptor exceeds 256 KiB.");

  struct Case {
    std::string text;
    std::string message;
  };
  // A byte order mark is a syntax error here. The duplicate name is reported at the closing quote
  // of the second key, column 68. An array is accepted in place of the object, its values taken in
  // field order, so the last two rows reach validation and report without the JSON prefix; the
  // final one breaks two rules, and the format rule is the one reported.
  const Case cases[] = {
      {"\xEF\xBB\xBF" + json::to_text(document), "Invalid native pack JSON: expected value at line 1 column 1"},
      {"", "Invalid native pack JSON: EOF while parsing a value at line 1 column 0"},
      {json::to_text(document) + "{}", "Invalid native pack JSON: trailing characters at line 1 column " +
                                           std::to_string(json::to_text(document).size() + 1)},
      {R"({"format":"kestrine.native-pack","schemaVersion":1,"name":"P","name":"Q","packages":[]})",
       "Invalid native pack JSON: duplicate field `name` at line 1 column 68"},
      {R"(["kestrine.native-pack",1,"P",[]])", "A native pack must contain 1–128 packages."},
      {R"(["kestrine.native-pack",2,"P",[]])", "Expected a kestrine.native-pack document with schemaVersion 1."},
  };
  for (const Case& c : cases) {
    auto refused = read_native_pack_document(c.text);
    // Stops the test before error() is called on a result that holds a document.
    ASSERT_FALSE(refused) << c.text;
    EXPECT_EQ(refused.error().message, c.message);
  }
}

// The size limit applies during validation as well as reading, so a document that passes can be
// written and read back.
TEST(NativePackDescriptor, TheWrittenDocumentMustFit256KiB) {
  // 128 packages with long names pass every entry rule but not the size of the whole.
  std::vector<NativePackPackage> packages;
  // Names of 1900 bytes come to 243200 in total, below 262144 on their own; the other fields and
  // the JSON punctuation push the text over.
  for (int i = 0; i < 128; ++i) {
    NativePackPackage package = sample_pack_package("p" + std::to_string(i));
    package.name = std::string(1900, 'n');
    packages.push_back(package);
  }
  EXPECT_EQ(error_of(sample_pack_document(packages)), "The native pack descriptor exceeds 256 KiB.");
  // At 1500 bytes the names total 192000, leaving about 548 bytes per package for the rest, which
  // is enough.
  for (NativePackPackage& package : packages) package.name.resize(1500);
  EXPECT_EQ(error_of(sample_pack_document(packages)), "");
}

TEST(NativePackPackage, MadeFromAnInspectedArchive) {
  NativeArchive archive = sample_native_archive("kestrine.example", "Example");
  // Given out of order on purpose, as the conversion must sort dependencies just as document
  // validation does.
  archive.required = {{"zeta", "2"}, {"Alpha", "1"}};
  auto package = native_pack_package_from_archive(archive);
  ASSERT_TRUE(package) << package.error().message;
  const NativePackPackage expected{"kestrine.example",
                                   "Example Mod",
                                   "1.2.0",
                                   "Example",
                                   {{"Alpha", "1"}, {"zeta", "2"}},
                                   sample_sha256('a'),
                                   2048};
  EXPECT_EQ(*package, expected);
  // Differs from Alpha only in case, so it counts as a repeat. The message is the one the entry
  // check gives, so an archive cannot yield an entry that breaks that rule.
  archive.required.push_back({"ALPHA", "1"});
  EXPECT_EQ(native_pack_package_from_archive(archive).error().message,
            "Package kestrine.example repeats required dependency ALPHA.");
}

}  // namespace
}  // namespace kestrine::native_packages
