#include "base/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/sha256.h"

namespace kestrine {
namespace {

using namespace std::string_literals;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

std::string replacements(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += kReplacement;
  return out;
}

struct LowerCase {
  std::string input;
  std::string expected;
};

TEST(LowerUnicode, UsesFullContextSensitiveMappings) {
  const LowerCase cases[] = {
      {"İ", "i\xCC\x87"},                 // U+0130 maps to two characters
      {"İSTANBUL", "i\xCC\x87stanbul"},
      {"ΟΔΟΣ", "οδος"},                   // word-final sigma
      {"Σ", "σ"},                         // no cased letter before it: not final
      {"ΣΑ Σ", "σα σ"},
      {"ΑΣ Α", "ας α"},
      {"ΑΣΑ", "ασα"},                     // followed by a cased letter: not final
      {"Α.Σ", "α.ς"},                     // the full stop is case-ignorable
      {"ΟΔΟΣ/ΑΣ", "οδος/ας"},             // "/" ends the word
      {"ΑΣ.DLL", "ασ.dll"},               // "." is skipped and a cased letter follows
      {"ẞ", "ß"},                         // capital sharp s
      {"\xC7\x85", "\xC7\x86"},           // title-case Dž
      {"\xE2\x84\xAA", "k"},              // Kelvin sign
      {"ÀÉÎÕÜ Ђ Ա", "àéîõü ђ ա"},
      {"𐐀", "𐐨"},                        // outside the Basic Multilingual Plane
      {"MiXeD 123 ÄsCii", "mixed 123 äscii"},
      {"A\0B\0Ä"s, "a\0b\0ä"s},            // NULs are ordinary characters
      {"", ""},
      // Invalid bytes become U+FFFD first; U+FFFD is not cased, so the sigma after it is not final.
      {"A\xFFΣ", "a\xEF\xBF\xBDσ"},
      {"\xC3", std::string(kReplacement)},
      {"Ä\xE2\x82", "ä\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lower_unicode(c.input), c.expected) << c.input;
  }
}

TEST(LowerUnicode, AsciiShortcutAgreesWithTheFullMapping) {
  std::string ascii;
  for (int c = 0; c < 0x80; ++c) ascii.push_back(static_cast<char>(c));
  // A trailing non-ASCII letter sends the same bytes through the full mapping.
  const std::string tail = "É";
  std::string full = lower_unicode(ascii + tail);
  ASSERT_EQ(full.substr(ascii.size()), "é");
  EXPECT_EQ(lower_unicode(ascii), full.substr(0, ascii.size()));

  std::string full_key = match_key(ascii + tail);
  EXPECT_EQ(match_key(ascii), full_key.substr(0, ascii.size()));
  EXPECT_EQ(path_match_key(std::filesystem::path(ascii.substr(1))),
            path_match_key(std::filesystem::path(ascii.substr(1) + tail)).substr(0, ascii.size() - 1));
}

TEST(UpperUnicode, UsesFullMappingsAndAgreesWithItsAsciiShortcut) {
  const LowerCase cases[] = {
      {"kestrine/mods/pkg", "KESTRINE/MODS/PKG"},
      {"straße", "STRASSE"},           // one character becomes two
      {"ǆ", "Ǆ"},                      // a title-case digraph takes its upper-case form
      {"ﬁle.dll", "FILE.DLL"},         // a ligature splits
      {"ı", "I"},                      // dotless i meets plain I
      {"a\xFF" "b", "A\xEF\xBF\xBD" "B"},  // a bad byte becomes U+FFFD first
  };
  for (const LowerCase& c : cases) {
    EXPECT_EQ(upper_unicode(c.input), c.expected) << c.input;
  }
  std::string ascii;
  for (int c = 0; c < 0x80; ++c) ascii.push_back(static_cast<char>(c));
  const std::string full = upper_unicode(ascii + "é");
  ASSERT_EQ(full.substr(ascii.size()), "É");
  EXPECT_EQ(upper_unicode(ascii), full.substr(0, ascii.size()));
}

TEST(SimpleCaseFolding, FoldsOneCodePointForOneAndRefusesBadBytes) {
  const std::pair<std::string_view, std::string_view> alike[] = {
      {"BepInEx", "bepinex"},
      {"\u03A3\u0391\u03A3", "\u03C3\u03B1\u03C2"},  // capital and final sigma fold alike
      {"\u00C9t\u00E9", "\u00E9T\u00C9"},
      {"\u212A", "k"},                              // the Kelvin sign folds to k
  };
  for (const auto& [a, b] : alike) EXPECT_EQ(fold_case_simple(a), fold_case_simple(b)) << a << " / " << b;
  // One code point for one: the sharp s never becomes "ss", and U+0130 stays apart from i.
  EXPECT_NE(fold_case_simple("Stra\u00DFe"), fold_case_simple("STRASSE"));
  EXPECT_NE(fold_case_simple("\u0130"), fold_case_simple("i"));
  EXPECT_EQ(fold_case_simple("a\xFF" "b"), std::nullopt);
}

TEST(AsciiCase, FoldsOnlyAToZAndLeavesEveryOtherByte) {
  // Unlike lower_unicode: no U+FFFD for bad bytes and no mapping outside A-Z.
  EXPECT_EQ(lower_ascii("MiXeD @[`{ ÄÉ \xFF\xC3"s), "mixed @[`{ ÄÉ \xFF\xC3"s);
  EXPECT_EQ(lower_ascii("A\0Z"s), "a\0z"s);

  struct EqualityCase {
    std::string_view a;
    std::string_view b;
    bool equal;
  };
  const EqualityCase cases[] = {
      {"Manifest.JSON", "manifest.json", true},
      {"", "", true},
      {"mods", "mods/", false},  // a prefix is not equal
      {"mods/", "mods", false},
      {"@", "`", false},         // bytes that differ only in bit 0x20 but are not letters
      {"[", "{", false},
      {"É", "é", false},         // non-ASCII letters must match exactly
      {"\xFF", "\xFF", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equals_ignoring_ascii_case(c.a, c.b), c.equal) << c.a << " / " << c.b;
  }
}

struct Utf8Case {
  std::string bytes;
  bool valid;
  std::string lossy;
};

TEST(Utf8, StrictValidationAndOneReplacementPerMaximalInvalidSubsequence) {
  const Utf8Case cases[] = {
      {"", true, ""},
      {"plain", true, "plain"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true, "é€😀"},
      {"\xED\x9F\xBF\xEE\x80\x80", true, "\xED\x9F\xBF\xEE\x80\x80"},  // U+D7FF, U+E000
      {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},                  // U+10FFFF
      {"\xC0\x80", false, replacements(2)},                            // overlong NUL
      {"\xC1\xBF", false, replacements(2)},
      {"\xE0\x80", false, replacements(2)},
      {"\xE0\x9F\x80", false, replacements(3)},                        // overlong three-byte
      {"\xF0\x8F\xBF\xBF", false, replacements(4)},                    // overlong four-byte
      {"\xED\xA0\x80", false, replacements(3)},                        // surrogate U+D800
      {"\xED\xBF\xBF", false, replacements(3)},                        // surrogate U+DFFF
      {"\xF4\x90\x80\x80", false, replacements(4)},                    // above U+10FFFF
      {"\xF5\x80\x80\x80", false, replacements(4)},
      {"\xFF", false, replacements(1)},
      {"a\xF0\x9F\x98", false, "a" + replacements(1)},                 // truncated at the end
      {"\xE2\x82x", false, replacements(1) + "x"},                     // truncated mid-text
      {"\xC3", false, replacements(1)},
      {"\x80", false, replacements(1)},                                // lone continuation
      {"\x80\xBF", false, replacements(2)},
      {"\xF0\x9F\x98\x80\x80", false, "😀" + replacements(1)},
      {"\xF0\x9F\xC3\xA9", false, replacements(1) + "é"},             // a lead byte ends the stretch
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    EXPECT_EQ(lossy_utf8(c.bytes), c.lossy);
    EXPECT_TRUE(is_valid_utf8(lossy_utf8(c.bytes)));
    // Invalid text is counted as its lossy decoding reads.
    EXPECT_EQ(count_scalar_values(c.bytes), count_scalar_values(c.lossy));
  }
}

TEST(Utf8, DisplayPathDecodesBadBytesLossily) {
  EXPECT_EQ(display_path(std::filesystem::path("/tmp/a\xFF" "b")), "/tmp/a\xEF\xBF\xBD" "b");
}

struct CountCase {
  std::string text;
  size_t scalars;
  size_t utf16_units;
};

TEST(Utf8, CountsScalarValuesAndUtf16Units) {
  const CountCase cases[] = {
      {"", 0, 0},
      {"abc", 3, 3},
      {"é€", 2, 2},
      {"😀", 1, 2},
      {"a😀b", 3, 4},
      {"i\xCC\x87", 2, 2},
      {"\xF4\x8F\xBF\xBF", 1, 2},
      {"\0"s, 1, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(count_scalar_values(c.text), c.scalars) << c.text;
    EXPECT_EQ(count_utf16_units(c.text), c.utf16_units) << c.text;
  }
}

// A name quoted in a message is cut after its first 200 characters, never inside a character.
TEST(Utf8, ShortensTextForMessagesBetweenCharacters) {
  EXPECT_EQ(shortened_for_message(""), "");
  EXPECT_EQ(shortened_for_message(std::string(200, 'a')), std::string(200, 'a'));
  EXPECT_EQ(shortened_for_message(std::string(201, 'a')), std::string(200, 'a') + "\u2026");
  std::string accented;
  for (int i = 0; i < 150; ++i) accented += "é/";  // 300 characters, 450 bytes
  std::string kept;
  for (int i = 0; i < 100; ++i) kept += "é/";
  EXPECT_EQ(shortened_for_message(accented), kept + "\u2026");
  EXPECT_EQ(shortened_for_message("a😀b😀c", 3), "a😀b\u2026");
  EXPECT_EQ(shortened_for_message("a😀b", 3), "a😀b");
  // An ill-formed stretch is one character, shown as U+FFFD.
  EXPECT_EQ(shortened_for_message("a\xFF" "b\xFF" "c", 3), "a\uFFFDb\u2026");
  // 64 KiB of name, as 32,000 levels of an archive entry have it, gives a short message.
  std::string deep;
  for (int i = 0; i < 32'000; ++i) deep += "a/";
  EXPECT_EQ(shortened_for_message(deep), deep.substr(0, 200) + "\u2026");
}

TEST(Whitespace, FollowsTheWhiteSpaceProperty) {
  const char32_t spaces[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20,   0x85,   0xA0,   0x1680,
                             0x2000, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t c : spaces) EXPECT_TRUE(is_unicode_whitespace(c)) << std::hex << static_cast<uint32_t>(c);
  const char32_t others[] = {U'a', 0x00, 0x1C, 0x1F, 0x180E, 0x200B, 0x2060, 0xFEFF, 0x110000, 0xFFFFFFFF};
  for (char32_t c : others) EXPECT_FALSE(is_unicode_whitespace(c)) << std::hex << static_cast<uint32_t>(c);
}

struct TrimCase {
  std::string text;
  std::string expected;
};

TEST(Whitespace, TrimsOnlyWhiteSpaceCharactersAtBothEnds) {
  const TrimCase cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"  a b  ", "a b"},
      {"\xC2\x85x\xC2\xA0", "x"},                      // U+0085, U+00A0
      {"\xE3\x80\x80x y\xE3\x80\x80", "x y"},          // U+3000
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // U+200B is not white space
      {" \xE2\x80\x8B ", "\xE2\x80\x8B"},
      {"\x1Fx\x1F", "\x1Fx\x1F"},
      // Bytes that are not characters are kept, even when they look like the tail of U+00A0.
      {" x\xA0", "x\xA0"},
      {"\xC2 x", "\xC2 x"},
      {"\xFF \xFF", "\xFF \xFF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_unicode_whitespace(c.text), c.expected) << ::testing::PrintToString(c.text);
  }
  std::string text = "\xC2\xA0 inner \xC2\x85";
  std::string_view trimmed = trim_unicode_whitespace(text);
  EXPECT_EQ(trimmed.data(), text.data() + 3);  // a view into the same text
}

TEST(MatchKey, ReplacesBackslashesThenLowerCases) {
  const LowerCase cases[] = {
      {"Mods\\Foo.DLL", "mods/foo.dll"},
      {"Mods\\\\Ünïcode\\ΟΔΟΣ\\ΑΣ.DLL", "mods//ünïcode/οδος/ασ.dll"},
      {"İ\\X", "i\xCC\x87/x"},
      {" ./A/../B. ", " ./a/../b. "},  // no trimming or path clean-up
  };
  for (const auto& c : cases) {
    EXPECT_EQ(match_key(c.input), c.expected) << c.input;
  }
  EXPECT_EQ(match_key("Author-Package"), match_key("author-PACKAGE"));
  EXPECT_EQ(match_key("ẞtraße"), match_key("ßTRAßE"));
}

TEST(PathMatchKey, DecodesBadBytesThenKeysTheText) {
  const LowerCase cases[] = {
      {"Mods/\xFF\xC3Ä.DLL", "mods/\xEF\xBF\xBD\xEF\xBF\xBD" "ä.dll"},
      {"Kestrine\\Mods\\A.dll", "kestrine/mods/a.dll"},
      {"./Mods//A/.", "./mods//a/."},
      {" Trailing. ", " trailing. "},
      {"ΟΔΟΣ", "οδος"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_match_key(std::filesystem::path(c.input)), c.expected) << ::testing::PrintToString(c.input);
  }
}

TEST(PathMatchKey, DigestIsTheSha256OfTheKey) {
  const std::filesystem::path path("Mods\\Foo.DLL");
  EXPECT_EQ(path_key_sha256(path), "8282a8f12d911859ead28f28cd95c7fbd9ad8366a32ce0097d4b7ea5da8cbc17");
  EXPECT_EQ(path_key_sha256(std::filesystem::path("MODS/foo.dll")), path_key_sha256(path));

  const std::filesystem::path unicode("Spiele\\ÜBER\xFF");
  std::string digest = path_key_sha256(unicode);
  EXPECT_TRUE(is_sha256_hex(digest)) << digest;
  EXPECT_EQ(digest, sha256_hex(path_match_key(unicode)));
  EXPECT_NE(digest, path_key_sha256(std::filesystem::path("Spiele\\ÜBER")));
}

}  // namespace
}  // namespace kestrine
