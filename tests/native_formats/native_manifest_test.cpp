/*
 * Feeds manifest texts to read_native_manifest and compares either the resulting NativeManifest or
 * the exact error message. Most cases go through error_of, which folds success and failure into
 * one string, so a table can hold accepted and refused inputs side by side. The manifest and
 * nested builders supply texts that are valid apart from the part being tested, so a refusal can
 * be traced to that part. Messages, columns and byte counts are compared literally, so a change of
 * wording or of the order of checks in the reader shows up here.
 */
#include "native_formats/native_manifest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrine::native_packages {
namespace {

// Faults in the JSON itself, including duplicate keys and excess nesting, carry this prefix. Size,
// encoding, root type and property rules report their message without it.
const std::string kInvalidJson = "Invalid native manifest JSON: ";

// A manifest object with the required properties, then `extra` members (each with its comma).
std::string manifest(const std::string& extra = "") {
  // Without extra the text is exactly 92 bytes, closing brace last. The trailing-character cases
  // expect columns 93 and 94 because of that length, so changing a value here moves them.
  return R"({"id":"kestrine.example","version":"1.2.0","dll":"Example.dll","entryType":"Example.Plugin")" + extra +
         "}";
}

// Success gives "(read)" rather than an empty string, so an error with an empty message could not
// pass for a successful read.
std::string error_of(std::string_view bytes) {
  auto read = read_native_manifest(bytes);
  return read ? std::string("(read)") : read.error().message;
}

// `levels` arrays and objects nested in one another, the outermost an object.
std::string nested(int levels) {
  std::string text = manifest(",\"deep\":");
  // Removes the closing brace so the deep value can be appended after its key; the last line of
  // the function puts the brace back.
  text.pop_back();
  std::string inner;
  // The outer object is level 1, so the loop adds levels - 1 more: odd steps open an array, even
  // steps an object with key k. For levels = 3 the value is [{"k":0}].
  for (int i = 1; i < levels; ++i) inner += i % 2 ? "[" : "{\"k\":";
  inner += "0";
  // Counts down so that closers come in the reverse order of the openers, with the same odd and
  // even choice. A mismatch would turn the nesting cases into syntax errors.
  for (int i = levels - 1; i >= 1; --i) inner += i % 2 ? "]" : "}";
  return text + inner + "}";
}

// Property names match whatever their case, both at the top level and inside the dependency object
// and its entries. The unknown extra value mixes an array, a fraction, null and a boolean to show
// that ignored members may have any shape.
TEST(NativeManifest, ReadsTheRequiredPropertiesAndIgnoresUnknownOnes) {
  auto read = read_native_manifest(
      R"({"ID":"kestrine.Example","Version":"1.2.0","author":"someone","NAME":"  Example Mod ",)"
      R"("ASSEMBLY":"Plugins\\Example.DLL","ENTRYTYPE":"Example.Plugin","extra":{"nested":[1,2.5,null,true]},)"
      R"("kestrineDependencies":{"SchemaVersion":1,"REQUIRED":[{"ID":"kestrine.core","Version":"2.0"},)"
      R"({"version":"1","id":"other"}]}})");
  ASSERT_TRUE(read) << read.error().message;
  // Values keep their spelling: the id stays mixed case and the name keeps its outer spaces. The
  // path is the exception, its backslash becoming a forward slash.
  const NativeManifest expected{"kestrine.Example",
                                "  Example Mod ",
                                "1.2.0",
                                "Plugins/Example.DLL",
                                "Example.Plugin",
                                {{"kestrine.core", "2.0"}, {"other", "1"}}};
  EXPECT_EQ(*read, expected);
}

// Several property names can supply the same field. A blank or non-string value is passed over
// instead of being an error, and the name falls back to the id when nothing usable is given.
TEST(NativeManifest, TakesTheFirstNonBlankAlternative) {
  struct Case {
    std::string members;
    std::string name;
    std::string assembly;
    std::string entry_type;
  };
  const std::string required = R"("id":"pkg","version":"1")";
  // Precedence is fixed by property name, not by position: in the last row typeName wins although
  // entrypoint comes first. In the third row the tab and space around T survive, so blankness is
  // tested without trimming the stored value.
  const Case cases[] = {
      {R"(,"name":"   ","assembly":"","dll":"b.dll","class":"C")", "pkg", "b.dll", "C"},
      {R"(,"name":5,"assembly":"a.dll","dll":"b.dll","entry_type":" ","plugin":"P")", "pkg", "a.dll", "P"},
      {R"(,"mainAssembly":"m.dll","entryAssembly":7,"mainType":"\tT ","entryType":"")", "pkg", "m.dll", "\tT "},
      {R"(,"name":"Named","dll":"sub\\x.dll","entrypoint":"E","typeName":"T")", "Named", "sub/x.dll", "T"},
  };
  for (const Case& c : cases) {
    auto read = read_native_manifest("{" + required + c.members + "}");
    ASSERT_TRUE(read) << c.members << ": " << read.error().message;
    EXPECT_EQ(read->name, c.name) << c.members;
    EXPECT_EQ(read->assembly_path, c.assembly) << c.members;
    EXPECT_EQ(read->entry_type, c.entry_type) << c.members;
  }
}

TEST(NativeManifest, BoundsSizeEncodingAndNesting) {
  // 524288 bytes are read; one more byte is refused before anything is decoded.
  std::string padded = manifest(",\"pad\":\"\"");
  // The offset size - 2 lies between the two quotes of the empty pad value, so the filler
  // lengthens that string and the JSON stays valid. Both arguments use the size before insertion,
  // which brings the total to exactly 524288.
  padded.insert(padded.size() - 2, 524288 - padded.size(), 'x');
  ASSERT_EQ(padded.size(), 524288u);
  EXPECT_EQ(error_of(padded), "(read)");
  // A trailing space is harmless JSON, so only the length can cause this refusal.
  std::string over = padded + " ";
  EXPECT_EQ(error_of(over), "The native manifest exceeds 512 KiB.");
  // The extra byte is now invalid UTF-8 as well; the size message still wins, which fixes the
  // order of the two checks.
  over.back() = '\xFF';
  EXPECT_EQ(error_of(over), "The native manifest exceeds 512 KiB.");

  // A UTF-8 byte order mark is accepted here, whereas the native pack descriptor reader refuses
  // one.
  EXPECT_EQ(error_of("\xEF\xBB\xBF" + manifest()), "(read)");
  EXPECT_EQ(error_of(manifest() + "\n\n"), "(read)");
  using namespace std::string_view_literals;
  // The sv suffix keeps the embedded zero bytes; a plain literal converted to a string_view would
  // end at the first one. The two inputs are UTF-16 with little-endian and big-endian byte order
  // marks.
  EXPECT_EQ(error_of("\xFF\xFE{\0}\0"sv), "Native package manifests must use UTF-8 encoding.");
  EXPECT_EQ(error_of("\xFE\xFF\0{\0}"sv), "Native package manifests must use UTF-8 encoding.");
  // C0 AF is an overlong form of the slash, which strict UTF-8 decoding must reject even though it
  // sits in an ignored property.
  EXPECT_EQ(error_of(manifest(",\"x\":\"\xC0\xAF\"")), "Native package manifests must use UTF-8 encoding.");

  EXPECT_EQ(error_of(nested(16)), "(read)");
  // Level 17 is the only object followed directly by 0, so the search finds its brace. The
  // zero-based offset equals the number of bytes before that brace, and that is the column
  // reported, one less than the brace's own one-based column.
  EXPECT_EQ(error_of(nested(17)),
            kInvalidJson + "Native manifest JSON exceeds 16 levels of nesting at line 1 column " +
                std::to_string(nested(17).find("{\"k\":0")));
}

TEST(NativeManifest, RefusesMalformedJsonWithThePrefixAndPosition) {
  struct Case {
    std::string text;
    std::string fault;
  };
  // Columns count bytes from 1, and a duplicate is reported at the closing quote of the second
  // key: in the first row ID fills columns 11 to 14. The long s takes two bytes, which is why its
  // key ends at column 11. The second row shows that duplicates are refused even inside an unknown
  // property.
  const Case cases[] = {
      {R"({"id":"a","ID":"b"})", "Duplicate native manifest property: ID at line 1 column 14"},
      {"{\"x\":{\"Name\":1,\n\"nAME\":2}}", "Duplicate native manifest property: nAME at line 2 column 6"},
      // Upper-case forms meet where lower-case forms do not: U+017F (long s) upper-cases to S.
      {"{\"s\":1,\"\u017F\":2}", "Duplicate native manifest property: \u017F at line 1 column 11"},
      {manifest() + " x", "trailing characters at line 1 column 94"},
      {manifest() + "{}", "trailing characters at line 1 column 93"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"id":"a",})", "trailing comma at line 1 column 11"},
      {R"({"id" "a"})", "expected `:` at line 1 column 7"},
      {"{\"id\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(c.text), kInvalidJson + c.fault) << c.text;
  }
  // These roots are well-formed JSON, so the complaint is about the root type and has neither
  // prefix nor position.
  EXPECT_EQ(error_of(R"([{"id":"a"}])"), "The native manifest must be a JSON object.");
  EXPECT_EQ(error_of(R"("id")"), "The native manifest must be a JSON object.");
}

TEST(NativeManifest, EachPropertyHasItsRule) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Starts with a comma and ends with the closing brace, so a row using it must leave its object
  // open after the last member.
  const std::string tail = R"(,"dll":"a.dll","entryType":"T"})";
  // The type is compared without regard to case but not trimmed, so " Library" is no library and
  // is read. The name row holds a JSON escape, not a raw control byte, so it gets past the parser
  // and meets the name rule. CON is refused even with an extension and below a folder, as Windows
  // reserves that device name.
  const Case cases[] = {
      {R"({"version":"1")" + tail, "The native manifest requires a string id."},
      {R"({"id":5,"version":"1")" + tail, "The native manifest requires a string id."},
      {R"({"id":" a","version":"1")" + tail,
       "Native IDs must contain 1–96 ASCII letters, digits, dots, underscores, or hyphens."},
      {R"({"id":"a")" + tail, "The native manifest requires a string version."},
      {R"({"id":"a","version":"")" + tail,
       "Native versions must contain 1–256 UTF-16 units without surrounding whitespace or control characters."},
      {R"({"id":"a","version":"1","type":"library")" + tail,
       "Library-only packages cannot be installed as executable native mods."},
      {R"({"id":"a","version":"1","type":"CORVANE-LIBRARY")" + tail,
       "Library-only packages cannot be installed as executable native mods."},
      {R"({"id":"a","version":"1","type":"corvane.library")" + tail,
       "Library-only packages cannot be installed as executable native mods."},
      {R"({"id":"a","version":"1","type":"CorvaneLibrary")" + tail,
       "Library-only packages cannot be installed as executable native mods."},
      {R"({"id":"a","version":"1","type":" Library")" + tail, "(read)"},
      {R"({"id":"a","version":"1","name":"a\u0007")" + tail,
       "The native package name must be nonblank, bounded text without control characters."},
      {R"({"id":"a","version":"1","assembly":" ","entryType":"T"})",
       "The native manifest must explicitly declare a relative DLL path."},
      {R"({"id":"a","version":"1","dll":"Mod.exe","entryType":"T"})",
       "The declared native assembly path must end in .dll."},
      {R"({"id":"a","version":"1","dll":"../Mod.dll","entryType":"T"})", "Invalid update path: ../Mod.dll"},
      {R"({"id":"a","version":"1","dll":"x/CON.dll","entryType":"T"})",
       "Unsafe or disabled native package path: x/CON.dll"},
      {R"({"id":"a","version":"1","dll":"a.dll","entryType":"  "})",
       "The native manifest must explicitly declare an entrypoint type."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(c.text), c.message) << c.text;
  }
}

// Unlike the top level, the dependency object and its entries refuse unknown fields. The property
// may be absent, but a present null is an error.
TEST(NativeManifest, DependenciesAreStrict) {
  struct Case {
    std::string value;
    std::string message;  // empty: read
  };
  auto required = [](const std::string& entries) { return R"({"schemaVersion":1,"required":[)" + entries + "]}"; };
  std::string sixty_four;
  // Builds distinct ids d0 to d63, with a comma before all but the first, so the row with 65
  // entries fails on the count and not on a repeat.
  for (int i = 0; i < 64; ++i) sixty_four += (i ? "," : "") + std::string(R"({"id":"d)") + std::to_string(i) + R"(","version":"1"})";
  // schemaVersion must be written as an integer: 1.0 is refused although it equals 1. Ids are
  // compared without regard to case, against the package's own id pkg and against earlier entries,
  // and the message quotes the later spelling.
  const Case cases[] = {
      {required(""), ""},
      {required(sixty_four), ""},
      {required(sixty_four + R"(,{"id":"d64","version":"1"})"), "At most 64 required native dependencies may be declared."},
      {"null", "kestrineDependencies must be an object."},
      {"[]", "kestrineDependencies must be an object."},
      {R"({"schemaVersion":1,"required":[],"optional":[]})", "Unknown field in kestrineDependencies."},
      {R"({"schemaVersion":1.0,"required":[]})", "kestrineDependencies.schemaVersion must be the integer 1."},
      {R"({"schemaVersion":"1","required":[]})", "kestrineDependencies.schemaVersion must be the integer 1."},
      {R"({"schemaVersion":-1,"required":[]})", "kestrineDependencies.schemaVersion must be the integer 1."},
      {R"({"required":[]})", "kestrineDependencies.schemaVersion must be the integer 1."},
      {R"({"schemaVersion":1})", "kestrineDependencies.required must be an array."},
      {R"({"schemaVersion":1,"required":{}})", "kestrineDependencies.required must be an array."},
      {required("[]"), "Each native dependency must be an object."},
      {required(R"({"id":"b","version":"1","optional":true})"), "Unknown field in a native dependency."},
      {required(R"({"version":"1"})"), "The native manifest requires a string id."},
      {required(R"({"id":"b c","version":"1"})"),
       "Native IDs must contain 1–96 ASCII letters, digits, dots, underscores, or hyphens."},
      {required(R"({"id":"b","version":1})"), "The native manifest requires a string version."},
      {required(R"({"id":"b","version":"1 "})"),
       "Native versions must contain 1–256 UTF-16 units without surrounding whitespace or control characters."},
      {required(R"({"id":"PKG","version":"1"})"), "Duplicate or self-referencing native dependency: PKG"},
      {required(R"({"id":"b","version":"1"},{"id":"B","version":"2"})"),
       "Duplicate or self-referencing native dependency: B"},
  };
  for (const Case& c : cases) {
    auto read = read_native_manifest(R"({"id":"pkg","version":"1","dll":"a.dll","entryType":"T",)"
                                     R"("kestrineDependencies":)" +
                                     c.value + "}");
    // The label is cut to 80 characters because the 64-entry values would flood a failure report.
    EXPECT_EQ(read ? std::string() : read.error().message, c.message) << c.value.substr(0, 80);
    // An empty message only shows that the text was read; this also makes sure that no entry was
    // dropped at the limit.
    if (read && c.value == required(sixty_four)) {
      EXPECT_EQ(read->dependencies.size(), 64u);
    }
  }
}

}  // namespace
}  // namespace kestrine::native_packages
