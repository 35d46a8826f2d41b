#include "base/text.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/sha256.h"

namespace kestrine {

namespace {

// The UTF-8 sequence at `i`: its length and whether it is well-formed (the Unicode standard's
// byte table: no overlongs, no surrogates, nothing above U+10FFFF). An ill-formed one has the
// length of its maximal subpart (at least 1), so that each becomes one U+FFFD as the standard's
// recommended practice says.
struct Sequence {
  size_t length;
  bool valid;
};

Sequence sequence_at(std::string_view s, size_t i) {
  auto byte = [&](size_t k) -> int { return k < s.size() ? static_cast<unsigned char>(s[k]) : -1; };
  auto in = [](int b, int lo, int hi) { return b >= lo && b <= hi; };
  int b0 = byte(i);
  if (b0 < 0x80) return {1, true};
  int lo = 0x80, hi = 0xBF;
  size_t length = 0;
  if (in(b0, 0xC2, 0xDF)) length = 2;
  else if (b0 == 0xE0) { lo = 0xA0; length = 3; }
  else if (in(b0, 0xE1, 0xEC) || in(b0, 0xEE, 0xEF)) length = 3;
  else if (b0 == 0xED) { hi = 0x9F; length = 3; }
  else if (b0 == 0xF0) { lo = 0x90; length = 4; }
  else if (in(b0, 0xF1, 0xF3)) length = 4;
  else if (b0 == 0xF4) { hi = 0x8F; length = 4; }
  else return {1, false};
  if (!in(byte(i + 1), lo, hi)) return {1, false};
  size_t k = 2;
  while (k < length && in(byte(i + k), 0x80, 0xBF)) ++k;
  return {k, k == length};
}

bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// The match key of pure ASCII text in one pass: root-locale lower-casing changes nothing in ASCII
// but A-Z, so this equals ICU's answer. False, with `key` half-written, at the first non-ASCII byte.
bool ascii_match_key(std::string_view text, std::string& key) {
  key.resize(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (static_cast<unsigned char>(c) >= 0x80) return false;
    key[i] = c == '\\' ? '/' : lower_ascii(c);
  }
  return true;
}

// A failing ICU call on valid input means a broken ICU installation. A wrong comparison key would
// let a reserved or foreign path slip through, so stop rather than answer one. `what` and the
// status are for a debugger: the program has no console to print them on.
void require_icu(UErrorCode status, [[maybe_unused]] const char* what) {
  if (U_FAILURE(status)) std::abort();
}

int32_t icu_length(size_t size) {
  // ICU counts in int32_t; no text we compare comes near that.
  if (size > static_cast<size_t>(INT32_MAX)) require_icu(U_INDEX_OUTOFBOUNDS_ERROR, "length");
  return static_cast<int32_t>(size);
}

enum class CaseMapping { Lower, Upper };

// Full case mapping of valid UTF-8 through UTF-16, as ICU's case mapping wants it.
std::string icu_case(std::string_view text, CaseMapping mapping) {
  UErrorCode status = U_ZERO_ERROR;
  // UTF-16 never needs more code units than UTF-8 needs bytes.
  std::vector<UChar> utf16(text.size());
  int32_t utf16_length = 0;
  u_strFromUTF8(utf16.data(), icu_length(utf16.size()), &utf16_length, text.data(),
                icu_length(text.size()), &status);
  require_icu(status, "u_strFromUTF8");

  // Case mapping may grow the text (U+0130 lower-cases, U+00DF upper-cases to two characters);
  // ICU tells how much on overflow.
  std::vector<UChar> mapped(static_cast<size_t>(utf16_length) + 16);
  int32_t mapped_length = 0;
  for (;;) {
    status = U_ZERO_ERROR;
    mapped_length = mapping == CaseMapping::Lower
                        ? u_strToLower(mapped.data(), icu_length(mapped.size()), utf16.data(), utf16_length, "",
                                       &status)
                        : u_strToUpper(mapped.data(), icu_length(mapped.size()), utf16.data(), utf16_length, "",
                                       &status);
    if (status != U_BUFFER_OVERFLOW_ERROR) break;
    mapped.resize(static_cast<size_t>(mapped_length));
  }
  require_icu(status, mapping == CaseMapping::Lower ? "u_strToLower" : "u_strToUpper");

  // Each UTF-16 unit takes at most three UTF-8 bytes.
  std::string out(static_cast<size_t>(mapped_length) * 3, '\0');
  int32_t out_length = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), icu_length(out.size()), &out_length, mapped.data(), mapped_length, &status);
  require_icu(status, "u_strToUTF8");
  out.resize(static_cast<size_t>(out_length));
  return out;
}

std::string icu_lower(std::string_view text) { return icu_case(text, CaseMapping::Lower); }

std::string with_forward_slashes(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

// Calls `visit(utf8_length)` for each character of `text` as lossy decoding reads it: an
// ill-formed stretch counts as the one U+FFFD (three bytes) that replaces it.
template <typename Visit>
void for_each_lossy_char(std::string_view text, Visit visit) {
  for (size_t i = 0; i < text.size();) {
    Sequence seq = sequence_at(text, i);
    visit(seq.valid ? seq.length : size_t{3});
    i += seq.length;
  }
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    // Runs of ASCII, most of what the program checks, eight bytes at a time.
    for (uint64_t word; i + sizeof word <= bytes.size(); i += sizeof word) {
      std::memcpy(&word, bytes.data() + i, sizeof word);
      if ((word & 0x8080808080808080ull) != 0) break;
    }
    if (i == bytes.size()) break;
    Sequence seq = sequence_at(bytes, i);
    if (!seq.valid) return false;
    i += seq.length;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    Sequence seq = sequence_at(bytes, i);
    if (seq.valid) {
      out.append(bytes.substr(i, seq.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += seq.length;
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

char32_t next_scalar(std::string_view s, size_t& i) {
  unsigned char b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int length = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
  char32_t c = b0 & (0x7F >> length);
  for (int k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += static_cast<size_t>(length);
  return c;
}

std::string display_path(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower_ascii(c);
  return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  }
  return true;
}

std::optional<std::string> fold_case_simple(std::string_view text) {
  if (is_ascii(text)) return lower_ascii(text);
  if (!is_valid_utf8(text)) return std::nullopt;
  std::string folded;
  folded.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    append_utf8(folded, static_cast<char32_t>(u_foldCase(static_cast<UChar32>(next_scalar(text, i)), U_FOLD_CASE_DEFAULT)));
  }
  return folded;
}

std::string lower_unicode(std::string_view text) {
  if (is_ascii(text)) return lower_ascii(text);
  if (is_valid_utf8(text)) return icu_lower(text);
  return icu_lower(lossy_utf8(text));
}

std::string upper_unicode(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
  }
  if (is_valid_utf8(text)) return icu_case(text, CaseMapping::Upper);
  return icu_case(lossy_utf8(text), CaseMapping::Upper);
}

bool is_unicode_whitespace(char32_t c) {
  return c <= 0x10FFFF && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  const auto* data = reinterpret_cast<const uint8_t*>(text.data());
  int32_t length = icu_length(text.size());
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c = 0;
    U8_NEXT(data, next, length, c);
    // An ill-formed sequence decodes to a negative value, which is not white space.
    if (c < 0 || !is_unicode_whitespace(static_cast<char32_t>(c))) break;
    begin = next;
  }
  int32_t end = length;
  while (end > begin) {
    int32_t previous = end;
    UChar32 c = 0;
    U8_PREV(data, begin, previous, c);
    if (c < 0 || !is_unicode_whitespace(static_cast<char32_t>(c))) break;
    end = previous;
  }
  return text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

size_t count_scalar_values(std::string_view text) {
  size_t count = 0;
  for_each_lossy_char(text, [&](size_t) { ++count; });
  return count;
}

std::string shortened_for_message(std::string_view text, size_t max_characters) {
  size_t kept = 0;
  size_t characters = 0;
  for (; kept < text.size() && characters < max_characters; ++characters) kept += sequence_at(text, kept).length;
  if (kept == text.size()) return lossy_utf8(text);
  return lossy_utf8(text.substr(0, kept)) + "\u2026";
}

size_t count_utf16_units(std::string_view text) {
  size_t count = 0;
  // Only four-byte sequences lie outside the Basic Multilingual Plane and need a surrogate pair.
  for_each_lossy_char(text, [&](size_t n) { count += n == 4 ? 2 : 1; });
  return count;
}

std::string match_key(std::string_view text) {
  std::string key;
  if (ascii_match_key(text, key)) return key;
  return lower_unicode(with_forward_slashes(text));
}

std::string path_match_key(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  std::string key;
  if (ascii_match_key(bytes, key)) return key;
  return icu_lower(with_forward_slashes(lossy_utf8(bytes)));
}

std::string path_key_sha256(const std::filesystem::path& path) {
  return sha256_hex(path_match_key(path));
}

bool has_control_character(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    if (is_control_character(next_scalar(text, i))) return true;
  }
  return false;
}

bool is_trimmed_single_line(std::string_view text, size_t max_characters) {
  return !text.empty() && trim_unicode_whitespace(text).size() == text.size() &&
         count_scalar_values(text) <= max_characters && !has_control_character(text);
}

}  // namespace kestrine
