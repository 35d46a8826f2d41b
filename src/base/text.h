// Unicode text helpers. Texts are UTF-8 std::strings; paths are bytes and are shown lossily.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrine {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// Decodes bytes as UTF-8, replacing each maximal invalid sequence with U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// A path separator of either platform: game and archive paths may spell folders with either.
inline bool is_path_separator(char c) { return c == '/' || c == '\\'; }

// Appends the UTF-8 form of a scalar value.
void append_utf8(std::string& out, char32_t c);

// Decodes the scalar at `i` of valid UTF-8 and moves `i` past it.
char32_t next_scalar(std::string_view valid_utf8, size_t& i);

// A path as text for messages: its bytes decoded lossily.
std::string display_path(const std::filesystem::path& path);

// Full Unicode lower-casing (final sigma, multi-character mappings such as U+0130). Input must be
// valid UTF-8; invalid sequences are replaced with U+FFFD first.
std::string lower_unicode(std::string_view text);

// Full Unicode upper-casing (U+00DF becomes "SS"), with invalid sequences replaced as above.
std::string upper_unicode(std::string_view text);

// Unicode simple case folding, one code point for one (as file systems that ignore letter case
// compare names): "Straße" and "STRASSE" stay different, "ΣΑΣ" and "σας" fold alike. None when the
// bytes are not valid UTF-8: such a name only ever equals itself.
std::optional<std::string> fold_case_simple(std::string_view text);

// A-Z as a-z; every other byte, non-ASCII ones too, unchanged.
inline char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The text with A-Z lower-cased byte by byte and everything else kept.
std::string lower_ascii(std::string_view text);

// Same length and equal bytes once A-Z are lower-cased; other bytes must be identical.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

inline constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

// The bytes without one leading UTF-8 byte-order mark.
inline std::string_view strip_utf8_byte_order_mark(std::string_view bytes) {
  if (bytes.starts_with(kUtf8ByteOrderMark)) bytes.remove_prefix(kUtf8ByteOrderMark.size());
  return bytes;
}

// Removes leading and trailing characters with the Unicode White_Space property.
std::string_view trim_unicode_whitespace(std::string_view text);

// True for a character with the Unicode White_Space property.
bool is_unicode_whitespace(char32_t c);

// A C0 or C1 control character: U+0000-U+001F or U+007F-U+009F.
inline bool is_control_character(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// True when a character of valid UTF-8 text is a control character.
bool has_control_character(std::string_view text);

// Valid UTF-8 text that is not empty, has no Unicode white space at either end, at most
// `max_characters` scalar values and no control character: the rule for names and versions.
bool is_trimmed_single_line(std::string_view text, size_t max_characters);

// Number of Unicode scalar values, and of UTF-16 code units, of valid UTF-8 text.
size_t count_scalar_values(std::string_view text);
size_t count_utf16_units(std::string_view text);

// How many characters of a name or path a message quotes at most: enough to tell it, while a
// hostile one can be tens of kilobytes long.
inline constexpr size_t kQuotedCharacters = 200;

// `text` for a message: its first `max_characters` characters, cut between two characters (an
// ill-formed stretch counts as the one U+FFFD that replaces it) and followed by "…" when anything
// was left out; shorter text whole. Ill-formed UTF-8 is shown as U+FFFD.
std::string shortened_for_message(std::string_view text, size_t max_characters = kQuotedCharacters);

// Comparison key of package IDs and relative paths: backslashes become forward slashes, then
// Unicode lower-casing.
std::string match_key(std::string_view text);

// The same key for a path: its bytes decoded lossily first. Nothing else changes: no trimming, no
// removal of "." components, no collapsing of separators.
std::string path_match_key(const std::filesystem::path& path);

// SHA-256 digest text of the path's match key.
std::string path_key_sha256(const std::filesystem::path& path);

}  // namespace kestrine
