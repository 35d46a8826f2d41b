/*
 * Checks the text rules that a native package's ID, folder, version, name, hash and paths must
 * meet. Most tests run a table of inputs through a check and compare the whole message, where an
 * empty string stands for a pass. Limits are tested on both sides, and the unit matters: names are
 * bounded in bytes, versions and paths in UTF-16 units. The path check also returns the normalised
 * path, so its cases compare either that or the refusal.
 */
#include "native_formats/native_text_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrine::native_packages {
namespace {

// These sentences are compared in full, so a change to a rule's wording has to be made here as
// well.
const std::string kIdRule = "Native IDs must contain 1–96 ASCII letters, digits, dots, underscores, or hyphens.";
const std::string kVersionRule =
    "Native versions must contain 1–256 UTF-16 units without surrounding whitespace or control characters.";
const std::string kNameRule = "The native package name must be nonblank, bounded text without control characters.";
const std::string kFolderRule =
    "The native package folder must contain 1–96 ASCII letters, digits, dots, underscores, or hyphens.";
const std::string kHashRule = "Native archive hashes must be 64 lowercase hexadecimal characters.";
// Applies to the whole path. A single component that is too long gets the unsafe path message
// instead.
const std::string kLengthRule = "Native package paths exceed the Win32 path length limit.";

// The message quotes the path after its separators were normalised, so callers pass the expected
// form with forward slashes, not the input.
std::string unsafe(const std::string& normalized) { return "Unsafe or disabled native package path: " + normalized; }

// Turns a pass into an empty string so that one comparison covers both results.
std::string outcome(const Status& status) { return status ? std::string() : status.error().message; }

// `count` copies of `unit`.
std::string repeat(std::string_view unit, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += unit;
  return out;
}

// Holds no message, because each test has a single rule sentence that all of its refusals must
// give.
struct RuleCase {
  std::string text;
  bool passes;
};

TEST(NativeTextRules, IdsAndFoldersAreShortAsciiNames) {
  // The limit is 96 characters, so 96 pass and 97 fail. Letters must be ASCII: é is refused
  // although it is a letter.
  const RuleCase cases[] = {
      {"kestrine.example", true}, {"A-b_C.9", true},   {repeat("a", 96), true}, {repeat("a", 97), false},
      {"", false},                {" a", false},       {"a b", false},          {"a+1", false},
      {"é", false},               {"a/b", false},
  };
  for (const RuleCase& c : cases) {
    EXPECT_EQ(outcome(check_native_id(c.text)), c.passes ? "" : kIdRule) << c.text;
    EXPECT_EQ(outcome(check_native_package_folder(c.text)), c.passes ? "" : kFolderRule) << c.text;
  }
}

TEST(NativeTextRules, VersionsAreBoundedInUtf16UnitsAndOpaque) {
  // The limit is 256 units. 256 copies of é are 512 bytes yet pass, and 128 emoji at two units
  // each reach exactly 256, so one more "a" makes 257 and fails. White space is refused at the
  // ends, while control characters such as tab are refused anywhere.
  const RuleCase cases[] = {
      {"1.0.0", true},
      {"1.0.0-beta+build 7", true},      // inner white space is kept
      {repeat("a", 256), true},
      {repeat("a", 257), false},
      {repeat("é", 256), true},          // two bytes each, one unit each
      {repeat("\U0001F600", 128), true},  // two units each
      {repeat("\U0001F600", 128) + "a", false},
      {"", false},
      {"1.0 ", false},
      {"\u00A01.0", false},              // Unicode white space counts
      {"1.\t0", false},
      {"1.0\u0085", false},              // a C1 control character
      {"1.0\x7F", false},
  };
  for (const RuleCase& c : cases) {
    EXPECT_EQ(outcome(check_native_version(c.text)), c.passes ? "" : kVersionRule) << c.text;
  }
}

TEST(NativeTextRules, NamesAreNonBlankBoundedBytes) {
  // Here bytes are counted: 1024 copies of é are exactly 2048 bytes and pass, and one more "a"
  // fails. Unlike versions, names may have spaces around them, but not consist of white space
  // alone; U+3000 counts as white space too.
  const RuleCase cases[] = {
      {"Example Mod", true},   {"  spaced  ", true},       {repeat("a", 2048), true}, {repeat("a", 2049), false},
      {repeat("é", 1024), true}, {repeat("é", 1024) + "a", false}, {" \u3000 ", false},  {"", false},
      {"line\nbreak", false},
  };
  for (const RuleCase& c : cases) {
    // Prints only the first 20 bytes, as some of these names are about 2 KB long.
    EXPECT_EQ(outcome(check_native_package_name(c.text)), c.passes ? "" : kNameRule) << c.text.substr(0, 20);
  }
}

TEST(NativeTextRules, HashesAreLowercaseHex) {
  EXPECT_EQ(outcome(check_archive_sha256(std::string(64, 'f'))), "");
  EXPECT_EQ(outcome(check_archive_sha256("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef")), "");
  // Covers upper case, one character too few and one too many, the first letter after the hex
  // digits, and empty text.
  for (const std::string& bad : {std::string(64, 'F'), std::string(63, 'a'), std::string(65, 'a'),
                                 std::string(64, 'g'), std::string()}) {
    EXPECT_EQ(outcome(check_archive_sha256(bad)), kHashRule) << bad;
  }
}

TEST(NativeTextRules, ManifestFileNamesIgnoreAsciiCaseOnly) {
  for (const char* name : {"corvane.mod.json", "Corvane.JSON", "MANIFEST.json"}) EXPECT_TRUE(is_manifest_file_name(name));
  // The whole name must match, so a trailing space or a longer extension fails. The letter ᴍ is
  // not ASCII and is not folded to m.
  for (const char* name : {"corvane.mod.json ", "manifest.jsonc", "mod.json", "ᴍanifest.json", ""}) {
    EXPECT_FALSE(is_manifest_file_name(name)) << name;
  }
}

// One field holds both kinds of result; the flag says which, so a message cannot pass for a path.
struct PathCase {
  std::string path;
  std::string expected;  // the normalised path, or the message
  bool passes;
};

TEST(NativePackagePath, NormalisesSeparatorsAndRefusesUnsafeComponents) {
  // Windows also accepts superscript digits in device names, so COM¹ is reserved just like COM1.
  const std::string superscript_one = "\u00B9";
  // A device name counts only when the whole stem matches: com0, COM10 and conx pass, while `Con
  // .log` fails because the space before the dot is ignored. Backslashes are converted before
  // empty components are looked for, so `a\/b` is reported as `a//b`. The invalid byte 0xFF
  // appears in the message as U+FFFD. The split literal after \x01 keeps the "c" out of the hex
  // escape.
  const PathCase cases[] = {
      {"Plugins\\Mod.DLL", "Plugins/Mod.DLL", true},
      {"Kestrine/Mods/Pkg/com0", "Kestrine/Mods/Pkg/com0", true},
      {"console/conx.txt/COM10/lpt0.dll", "console/conx.txt/COM10/lpt0.dll", true},
      {"a/com\u00B9x", "a/com\u00B9x", true},
      {"a/.gitignore/vs/disabled/pending.txt", "a/.gitignore/vs/disabled/pending.txt", true},
      // Windows device names, whatever follows the first dot or however the stem is spelled.
      {"a/CON", unsafe("a/CON"), false},
      {"a/con.txt", unsafe("a/con.txt"), false},
      {"a\\Con .log", unsafe("a/Con .log"), false},
      {"a/lpt" + superscript_one, unsafe("a/lpt" + superscript_one), false},
      {"a/COM9.dll", unsafe("a/COM9.dll"), false},
      {"a/CONIN$", unsafe("a/CONIN$"), false},
      {"a/conout$.txt", unsafe("a/conout$.txt"), false},
      {"a/aux.tar.gz", unsafe("a/aux.tar.gz"), false},
      // Tool folders and the loader's switched-off names, in any letter case.
      {"a/.git/config", unsafe("a/.git/config"), false},
      {"a/.VS", unsafe("a/.VS"), false},
      {"a/_Disabled/b", unsafe("a/_Disabled/b"), false},
      {"a/Mod.Disabled", unsafe("a/Mod.Disabled"), false},
      {"a/file.pending", unsafe("a/file.pending"), false},
      {"a/Ǆ.DISABLED", unsafe("a/Ǆ.DISABLED"), false},
      // Empty components.
      {"a//b", unsafe("a//b"), false},
      {"a\\/b", unsafe("a//b"), false},
      {"a/b/", unsafe("a/b/"), false},
      // Characters Windows refuses in names.
      {"a/b<c", unsafe("a/b<c"), false},
      {"a/b|c", unsafe("a/b|c"), false},
      {"a/b\"c", unsafe("a/b\"c"), false},
      {"a/b?c", unsafe("a/b?c"), false},
      {"a/b*c", unsafe("a/b*c"), false},
      {"a/b\x01" "c", unsafe("a/b\x01" "c"), false},
      {"a/b\u009Fc", unsafe("a/b\u009Fc"), false},
      {"a/\xFF", unsafe("a/\xEF\xBF\xBD"), false},
      // The update path rules come first, with their own messages.
      {"", "Invalid update path: ", false},
      {"/a", "Invalid update path: /a", false},
      {"C:/a", "Invalid update path: C:/a", false},
      {"a/../b", "Invalid update path: a/../b", false},
      {"./a", "Invalid update path: ./a", false},
      {"a/b.", "Invalid update path: a/b.", false},
      {"a/b ", "Invalid update path: a/b ", false},
      {"a/b:c", "Invalid update path: a/b:c", false},
      {"kestrine-profile.lock.json", "The archive contains a reserved update path: kestrine-profile.lock.json", false},
      {"vortex.deployment.json", "Vortex deployment metadata cannot be replaced by a native mod update.", false},
  };
  for (const PathCase& c : cases) {
    auto result = check_native_package_path(c.path);
    // Checked apart from the text below, which alone does not tell whether it came from a pass or
    // a refusal.
    EXPECT_EQ(result.has_value(), c.passes) << c.path;
    EXPECT_EQ(result ? *result : result.error().message, c.expected) << c.path;
  }
}

TEST(NativePackagePath, CountsLengthsInUtf16Units) {
  // A character outside the Basic Multilingual Plane is two units; "é" is one unit in two bytes.
  const std::string wide = "\U0001F600";
  // One component may hold 255 units: 127 emoji and an "a" make 2 * 127 + 1 = 255, while 128 emoji
  // make 256 and fail.
  const std::vector<PathCase> cases = {
      {repeat("a", 255), repeat("a", 255), true},
      {repeat("a", 256), unsafe(repeat("a", 256)), false},
      {repeat("é", 255), repeat("é", 255), true},
      {repeat(wide, 127) + "a", repeat(wide, 127) + "a", true},
      {repeat(wide, 128), unsafe(repeat(wide, 128)), false},
  };
  for (const PathCase& c : cases) {
    auto result = check_native_package_path(c.path);
    EXPECT_EQ(result ? *result : result.error().message, c.expected) << c.path.size();
  }

  // 32767 units pass the length check, 32768 fail it, whatever their components.
  const std::string component = repeat("a", 200) + "/";
  // Each component with its slash is 201 units, and 163 of them make 32763, which leaves 4 for the
  // last one.
  std::string path = repeat(component, 163) + repeat("a", 32767 - 163 * 201);
  ASSERT_EQ(path.size(), 32767u);
  EXPECT_TRUE(check_native_package_path(path));
  // The last component is now only five characters long, so nothing but the total length can cause
  // the refusal.
  path += "a";
  EXPECT_EQ(check_native_package_path(path).error().message, kLengthRule);
  // Counted in units, not bytes: "é" is one unit in two bytes, a wide character two units.
  std::string accented = repeat(repeat("é", 200) + "/", 163) + repeat("é", 4);
  EXPECT_TRUE(check_native_package_path(accented)) << "32767 units in 65534 bytes";
  EXPECT_EQ(check_native_package_path(accented + "é").error().message, kLengthRule);
  // 100 emoji and a slash are again 201 units. The two emoji at the end add the missing 4, for
  // 32767 in total.
  std::string wide_path = repeat(repeat(wide, 100) + "/", 163) + wide + wide;
  EXPECT_TRUE(check_native_package_path(wide_path)) << "32767 units";
  EXPECT_EQ(check_native_package_path(wide_path + "a").error().message, kLengthRule);
}

}  // namespace
}  // namespace kestrine::native_packages
