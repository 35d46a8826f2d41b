/*
 * Checks that the native archive, dependency and pack document records are read from JSON and
 * written back without loss. Records are read by two routes, straight from text and from an
 * already parsed value, and from two forms, an object matched by key and an array matched by
 * position. Both routes should give equal records; their error messages differ mainly in that text
 * adds a line and column. The two helpers at the top reduce a read to one string, so tables of
 * cases can compare messages directly.
 */
#include "native_formats/native_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/native_samples.h"

namespace kestrine {
namespace {

// Gives the message of a failed read, or "(read)" when the text was accepted, so a case that
// wrongly passes shows up as a plain string mismatch.
template <class T>
std::string error_from_text(std::string_view text) {
  auto read = json::from_text<T>(text);
  return read ? std::string("(read)") : read.error().message;
}

// Takes the second route: text to value, then value to record. The "(not JSON)" prefix keeps a
// syntax fault in a test's own input from being mistaken for a refusal by the record reader.
template <class T>
std::string error_from_value(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return "(not JSON) " + value.error().message;
  auto read = json::from_value<T>(*value);
  return read ? std::string("(read)") : read.error().message;
}

TEST(NativeArchiveFile, ReadsBothFormsAndWritesTheObjectInDeclarationOrder) {
  // The size is 2^64 - 1, the largest u64. A reader or writer that went through a double or a
  // signed integer would not return this number.
  const NativeArchiveFile expected{"Kestrine/Mods/Foo/Foo.dll", std::string(64, 'a'), 18446744073709551615ull};
  // Size comes first here although the record declares it last, so the object must be matched by
  // key. The array below has no keys and must follow declaration order: path, sha256, size.
  const std::string object =
      R"({"size":18446744073709551615,"path":"Kestrine/Mods/Foo/Foo.dll","sha256":")" + expected.sha256 + "\"}";
  const std::string array = R"(["Kestrine/Mods/Foo/Foo.dll",")" + expected.sha256 + R"(",18446744073709551615])";
  for (const std::string& text : {object, array}) {
    auto from_text = json::from_text<NativeArchiveFile>(text);
    ASSERT_TRUE(from_text) << from_text.error().message;
    EXPECT_EQ(*from_text, expected);
    auto from_value = json::from_value<NativeArchiveFile>(*json::parse(text));
    ASSERT_TRUE(from_value) << from_value.error().message;
    EXPECT_EQ(*from_value, expected);
  }
  const std::string written = json::to_text(expected);
  // Output follows declaration order whatever order the input had, and it is the object form even
  // though one of the inputs was an array.
  EXPECT_EQ(written, R"({"path":"Kestrine/Mods/Foo/Foo.dll","sha256":")" + expected.sha256 +
                         R"(","size":18446744073709551615})");
  EXPECT_EQ(json::from_text<NativeArchiveFile>(written).value(), expected);
  // Pretty text is checked only by reading it back; its exact layout is pinned in the
  // NativeArchive writer test.
  const std::string pretty = json::to_text(expected, json::kPretty);
  EXPECT_EQ(json::from_text<NativeArchiveFile>(pretty).value(), expected);
}

TEST(NativeArchiveFile, RefusesWhatTheRecordDoesNotHold) {
  struct Case {
    const char* text;
    const char* from_text;   // with the position the text reader adds
    const char* from_value;  // a parsed value carries none
  };
  // Columns count from 1 and point at the last character taken in. In the second case the closing
  // brace is character 25, where `size` is found missing; in the fourth, `-1` fills columns 33 and
  // 34. Four array elements give different messages: the text reader stops after the third and
  // meets the `2` at column 12, while the value reader knows the whole length, 4.
  const Case cases[] = {
      {R"({})", "missing field `path` at line 1 column 2", "missing field `path`"},
      {R"({"path":"a","sha256":"b"})", "missing field `size` at line 1 column 25", "missing field `size`"},
      {R"({"Path":"a"})", "unknown field `Path`, expected one of `path`, `sha256`, `size` at line 1 column 7",
       "unknown field `Path`, expected one of `path`, `sha256`, `size`"},
      {R"({"path":"a","sha256":"b","size":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 34",
       "invalid value: integer `-1`, expected u64"},
      {R"({"path":"a","sha256":"b","size":1.0})", "invalid type: floating point `1.0`, expected u64 at line 1 column 35",
       "invalid type: floating point `1.0`, expected u64"},
      {R"({"path":null,"sha256":"b","size":1})", "invalid type: null, expected a string at line 1 column 12",
       "invalid type: null, expected a string"},
      {R"(["a","b"])", "invalid length 2, expected struct NativeArchiveFile with 3 elements at line 1 column 9",
       "invalid length 2, expected struct NativeArchiveFile with 3 elements"},
      {R"(["a","b",1,2])", "trailing characters at line 1 column 12",
       "invalid length 4, expected fewer elements in array"},
      {R"("a")", "invalid type: string \"a\", expected struct NativeArchiveFile at line 1 column 3",
       "invalid type: string \"a\", expected struct NativeArchiveFile"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_from_text<NativeArchiveFile>(c.text), c.from_text) << c.text;
    EXPECT_EQ(error_from_value<NativeArchiveFile>(c.text), c.from_value) << c.text;
  }
  // Column 18 is the closing quote of the second `path` key, so the duplicate is reported before
  // its value is looked at.
  EXPECT_EQ(error_from_text<NativeArchiveFile>(R"({"path":"a","path":"b"})"), "duplicate field `path` at line 1 column 18");
}

TEST(NativeDependency, NamesItsTwoFieldsInItsMessages) {
  // With two fields the message joins the names with "or"; records with more fields use the
  // "expected one of" list.
  EXPECT_EQ(error_from_value<NativeDependency>(R"({"id":"a","version":"1","optional":true})"),
            "unknown field `optional`, expected `id` or `version`");
  // A parsed object is visited in key order: `id` is met before `version`.
  EXPECT_EQ(error_from_value<NativeDependency>(R"({"version":1,"id":2})"), "invalid type: integer `2`, expected a string");
  EXPECT_EQ(error_from_value<NativeDependency>(R"([])"), "invalid length 0, expected struct NativeDependency with 2 elements");
  // The array form is accepted on input, but writing the same record gives the object form.
  auto read = json::from_text<NativeDependency>(R"(["kestrine.core","1.2.0"])");
  ASSERT_TRUE(read);
  EXPECT_EQ(json::to_text(*read), R"({"id":"kestrine.core","version":"1.2.0"})");
}


using testing::sample_native_archive;
using testing::sample_sha256;

// The sample archive has an empty dependency list. One entry is added so that reading and
// comparing also go through the nested dependency record.
NativeArchive archive_with_dependency() {
  NativeArchive archive = sample_native_archive();
  archive.required = {{"kestrine.core", "1.0.0"}};
  return archive;
}

TEST(NativeArchive, ObjectAndArrayFormsReadToEqualRecords) {
  const NativeArchive expected = archive_with_dependency();
  // The first file is an array and the second an object with its keys reversed, so one list proves
  // that the form is chosen per element.
  const std::string files_as_arrays =
      R"([["Kestrine/Mods/Example/corvane.mod.json",")" + sample_sha256('1') +
      R"(",120],{"size":4096,"sha256":")" + sample_sha256('2') + R"(","path":"Kestrine/Mods/Example/Example.dll"}])";
  // Keys in another order, lists whose elements mix the two forms.
  const std::string object = R"({"size":2048,"files":)" + files_as_arrays +
                             R"(,"required":[["kestrine.core","1.0.0"]],"sha256":")" + sample_sha256('a') +
                             R"(","assemblyPath":"Kestrine/Mods/Example/Example.dll",)"
                             R"("manifestPath":"Kestrine/Mods/Example/corvane.mod.json",)"
                             R"("packagePath":"Kestrine/Mods/Example","version":"1.2.0","name":"Example Mod",)"
                             R"("id":"kestrine.example"})";
  // Elements stand in declaration order, from id to size. The dependency is an object here and an
  // array in the text above, so both nested forms are met under both outer forms.
  const std::string array = R"(["kestrine.example","Example Mod","1.2.0","Kestrine/Mods/Example",)"
                            R"("Kestrine/Mods/Example/corvane.mod.json","Kestrine/Mods/Example/Example.dll",)"
                            R"([{"version":"1.0.0","id":"kestrine.core"}],)" +
                            files_as_arrays + R"(,")" + sample_sha256('a') + R"(",2048])";
  for (const std::string& text : {object, array}) {
    auto from_text = json::from_text<NativeArchive>(text);
    ASSERT_TRUE(from_text) << from_text.error().message;
    EXPECT_EQ(*from_text, expected);
    auto value = json::parse(text);
    ASSERT_TRUE(value);
    auto from_value = deserialize_native_archive_value(*value);
    ASSERT_TRUE(from_value) << from_value.error().message;
    EXPECT_EQ(*from_value, expected);
    // Also compares the records as JSON values, which checks that the conversion to a value gives
    // the same result for either input form.
    EXPECT_EQ(native_archive_to_value(*from_value), native_archive_to_value(expected));
  }
}

TEST(NativeArchive, WritesEveryFieldInDeclarationOrderCompactAndPretty) {
  NativeArchive archive = sample_native_archive();
  archive.name = "Quote \" slash / tab \t bell \x07 é";
  // Leaves only the manifest in the file list, which keeps the expected text short.
  archive.files.pop_back();
  json::Writer compact;
  write_native_archive_json(archive, compact);
  // An empty dependency list is still written, as `[]`, and not left out.
  EXPECT_EQ(compact.finish(),
            R"({"id":"kestrine.example","name":"Quote \" slash / tab \t bell \u0007 é","version":"1.2.0",)"
            R"("packagePath":"Kestrine/Mods/Example","manifestPath":"Kestrine/Mods/Example/corvane.mod.json",)"
            R"("assemblyPath":"Kestrine/Mods/Example/Example.dll","required":[],"files":[{"path":)"
            R"("Kestrine/Mods/Example/corvane.mod.json","sha256":")" +
                sample_sha256('1') + R"(","size":120}],"sha256":")" + sample_sha256('a') + R"(","size":2048})");

  // A dependency is added before the pretty run so that both lists have an element to indent.
  archive.required = {{"kestrine.core", "1.0.0"}};
  json::Writer pretty(json::kPretty);
  // The archive is written as the value of a key inside an object that is already open. Its fields
  // must therefore start at four spaces, not two, which fails if the record writer assumes it
  // begins at the top level.
  pretty.begin_object();
  pretty.key("native");
  write_native_archive_json(archive, pretty);  // at the writer's indentation
  pretty.end_object();
  EXPECT_EQ(pretty.finish(), "{\n"
                             "  \"native\": {\n"
                             "    \"id\": \"kestrine.example\",\n"
                             "    \"name\": \"Quote \\\" slash / tab \\t bell \\u0007 é\",\n"
                             "    \"version\": \"1.2.0\",\n"
                             "    \"packagePath\": \"Kestrine/Mods/Example\",\n"
                             "    \"manifestPath\": \"Kestrine/Mods/Example/corvane.mod.json\",\n"
                             "    \"assemblyPath\": \"Kestrine/Mods/Example/Example.dll\",\n"
                             "    \"required\": [\n"
                             "      {\n"
                             "        \"id\": \"kestrine.core\",\n"
                             "        \"version\": \"1.0.0\"\n"
                             "      }\n"
                             "    ],\n"
                             "    \"files\": [\n"
                             "      {\n"
                             "        \"path\": \"Kestrine/Mods/Example/corvane.mod.json\",\n"
                             "        \"sha256\": \"" +
                                 sample_sha256('1') +
                                 "\",\n"
                                 "        \"size\": 120\n"
                                 "      }\n"
                                 "    ],\n"
                                 "    \"sha256\": \"" +
                                 sample_sha256('a') +
                                 "\",\n"
                                 "    \"size\": 2048\n"
                                 "  }\n"
                                 "}");
}

TEST(NativeRecords, WhatIsWrittenReadsBackUnchanged) {
  NativeArchive archive = archive_with_dependency();
  // A no-break space, a character outside the Basic Multilingual Plane and the control character
  // 0x1F must all survive the trip, the last one through an escape.
  archive.name = "\u00A0Mod \U0001F600 \x1F";
  archive.size = 18446744073709551615ull;
  // Package b is given a dependency on a, so the document also carries a nested dependency list
  // that is not empty.
  NativePackDocument document = testing::sample_pack_document(
      {testing::sample_pack_package("a"), testing::sample_pack_package("b", {{"a", "1.0.0"}})});
  // This is 2^32 - 1, the largest schema version that fits; the text reader test below shows that
  // one more is refused.
  document.schema_version = 4294967295u;
  // White space must not affect the result, so both styles go through the text route and the value
  // route.
  for (json::WriteStyle style : {json::kCompact, json::kPretty}) {
    const std::string archive_text = json::to_text(archive, style);
    EXPECT_EQ(json::from_text<NativeArchive>(archive_text).value(), archive);
    EXPECT_EQ(deserialize_native_archive_value(json::parse(archive_text).value()).value(), archive);
    const std::string document_text = json::to_text(document, style);
    EXPECT_EQ(deserialize_native_pack_document_text(document_text).value(), document);
    EXPECT_EQ(deserialize_native_pack_document_value(json::parse(document_text).value()).value(), document);
  }
  // Goes from record to value and back with no text in between, so a fault here lies in the value
  // conversion and not in the writer or parser.
  EXPECT_EQ(deserialize_native_pack_document_value(native_pack_document_to_value(document)).value(), document);
  // Copies share nothing.
  NativeArchive copy = clone_native_archive(archive);
  // The change is made inside a list element. If the clone shared its file list with the original,
  // both would change and still compare equal.
  copy.files[0].path = "changed";
  EXPECT_NE(copy, archive);
}

TEST(NativeArchive, RefusesWhatTheRecordDoesNotHold) {
  const std::string hash = sample_sha256('a');
  struct Case {
    std::string text;
    std::string message;  // from a parsed value; text adds a position
  };
  // Fields that are present are read before missing ones are looked for: `{"assemblyPath":null}`
  // reports the null, not the missing `id`. When nothing present is wrong, the first missing field
  // in declaration order is named, so `{}` gives `id` and `{"id":"a"}` gives `name`.
  const Case cases[] = {
      {R"({})", "missing field `id`"},
      {R"({"id":"a"})", "missing field `name`"},
      {R"({"Id":"a"})",
       "unknown field `Id`, expected one of `id`, `name`, `version`, `packagePath`, `manifestPath`, `assemblyPath`, "
       "`required`, `files`, `sha256`, `size`"},
      {R"({"assemblyPath":null})", "invalid type: null, expected a string"},
      {R"({"required":null})", "invalid type: null, expected a sequence"},
      {R"({"required":[{"id":"a","version":"1","optional":true}]})",
       "unknown field `optional`, expected `id` or `version`"},
      {R"({"files":["x"]})", "invalid type: string \"x\", expected struct NativeArchiveFile"},
      {R"({"size":"5"})", "invalid type: string \"5\", expected u64"},
      {R"({"size":true})", "invalid type: boolean `true`, expected u64"},
      {R"(["a","b","c","d","e","f",[],[],"h"])", "invalid length 9, expected struct NativeArchive with 10 elements"},
      {R"([])", "invalid length 0, expected struct NativeArchive with 10 elements"},
      {R"(5)", "invalid type: integer `5`, expected struct NativeArchive"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_from_value<NativeArchive>(c.text), c.message) << c.text;
    const std::string from_text = error_from_text<NativeArchive>(c.text);
    // The text route must give the same sentence followed by a position. Only the start of the
    // position is compared, since the column differs from case to case and the cases are all on
    // one line.
    EXPECT_TRUE(from_text.starts_with(c.message + " at line 1 column ")) << c.text << ": " << from_text;
  }
  // Eleven elements: a parsed value counts them, text stops at the eleventh.
  const std::string eleven = R"(["a","b","c","d","e","f",[],[],")" + hash + R"(",1,2])";
  EXPECT_EQ(error_from_value<NativeArchive>(eleven), "invalid length 11, expected fewer elements in array");
  // Ten elements end at column 99 and the comma is column 100, so column 101 is the eleventh
  // element, the `2`.
  EXPECT_EQ(error_from_text<NativeArchive>(eleven), "trailing characters at line 1 column 101");
}

TEST(NativePackDocument, TextReaderFaultsCarryTheirPosition) {
  const std::string package = R"({"id":"a","name":"A","version":"1","folder":"a","required":[],"sha256":")" +
                              sample_sha256('b') + R"(","size":1})";
  const std::string document = R"({"format":"kestrine.native-pack","schemaVersion":1,"name":"P","packages":[)" +
                               package + "]}";
  // White space after the document is allowed, which sets the base for the trailing characters
  // case below.
  ASSERT_TRUE(deserialize_native_pack_document_text(document + " \t\r\n"));

  struct Case {
    std::string text;
    std::string message;
  };
  // Lines count from 1 and columns restart on each line: on the third line `"schemaVersion":`
  // takes 16 characters and the ten digits end at column 26. Empty text stops at column 0 because
  // nothing was taken in. In the `document + " {}"` case the space is at size + 1, so the brace is
  // at size + 2. A leading byte order mark is not skipped but refused as an unexpected character.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \n ", "EOF while parsing a value at line 2 column 1"},
      {document + " {}", "trailing characters at line 1 column " + std::to_string(document.size() + 2)},
      {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18"},
      {"{\n\"format\":\"f\",\n\"schemaVersion\":4294967296}",
       "invalid value: integer `4294967296`, expected u32 at line 3 column 26"},
      {R"({"schemaVersion":1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 20"},
      {R"({"schemaVersion":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 19"},
      {R"({"packages":[{"required":[["a"]]}]})",
       "invalid length 1, expected struct NativePackDependency with 2 elements at line 1 column 31"},
      {R"(["kestrine.native-pack",1,"P",[],])", "trailing comma at line 1 column 34"},
      {R"(["kestrine.native-pack",1,"P",[] 5])", "trailing characters at line 1 column 34"},
      {R"(["kestrine.native-pack",1,"P",[])", "EOF while parsing a list at line 1 column 32"},
      {R"("kestrine.native-pack")",
       "invalid type: string \"kestrine.native-pack\", expected struct NativePackDocument at line 1 column 22"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
  };
  for (const Case& c : cases) {
    auto read = deserialize_native_pack_document_text(c.text);
    // Must stop the test on an unexpected success, because the next line reads the error, which
    // only a failed read has.
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().message, c.message) << c.text;
  }
}

TEST(NativePackDocument, OptionalReadersTellAbsenceFromFaults) {
  EXPECT_EQ(deserialize_optional_native_pack_document(json::Value()).value(), std::nullopt);
  // Only null counts as absence. A value of another type is a fault and must not turn into an
  // empty optional.
  EXPECT_EQ(deserialize_optional_native_pack_document(json::Value(true)).error().message,
            "invalid type: boolean `true`, expected struct NativePackDocument");
  auto document = deserialize_optional_native_pack_document(json::parse(R"(["f",1,"n",[]])").value());
  ASSERT_TRUE(document);
  // The inner parentheses keep the commas in the braces from splitting the macro's arguments.
  EXPECT_EQ(*document, (NativePackDocument{"f", 1, "n", {}}));

  // The `native` element of a record in the array form: read after the record's other elements.
  const std::string archive = json::to_text(sample_native_archive());
  struct Case {
    // The whole array given to the reader; it stands for the elements that remain at the end of a
    // record.
    std::string elements;
    // Tells an array that has ended from one that holds null; both leave the archive empty.
    bool present;
    bool has_archive;
    // Empty when the read should pass. The two flags are not compared for a case that has a
    // message.
    std::string message;
  };
  const Case cases[] = {
      {"[]", false, false, ""},
      {"[null]", true, false, ""},
      {"[" + archive + "]", true, true, ""},
      {"[7]", true, false, "invalid type: integer `7`, expected struct NativeArchive"},
      {R"([{"id":1}])", true, false, "invalid type: integer `1`, expected a string"},
  };
  for (const Case& c : cases) {
    const json::Value value = json::parse(c.elements).value();
    json::ValueSource source(value);
    // The reader takes the next element of an array that is already open, so the array has to be
    // entered first.
    ASSERT_TRUE(source.enter_array());
    auto remaining = deserialize_optional_native_archive(source);
    if (!c.message.empty()) {
      ASSERT_FALSE(remaining) << c.elements;
      EXPECT_EQ(remaining.error().message, c.message);
      continue;
    }
    ASSERT_TRUE(remaining) << remaining.error().message;
    EXPECT_EQ(remaining->element_present, c.present) << c.elements;
    EXPECT_EQ(remaining->archive.has_value(), c.has_archive) << c.elements;
    if (c.has_archive) {
      EXPECT_EQ(*remaining->archive, sample_native_archive());
    }
  }

  // The map and sequence readers read the form the source is at.
  json::TextSource object(archive);
  // The sample was written as an object, so the map reader fits; the pack document below is an
  // array and goes to the sequence reader.
  EXPECT_EQ(deserialize_native_archive_map(object).value(), sample_native_archive());
  json::TextSource array(R"(["f",1,"n",[]])");
  EXPECT_EQ(deserialize_native_pack_document_seq(array).value(), (NativePackDocument{"f", 1, "n", {}}));
}
}  // namespace
}  // namespace kestrine
