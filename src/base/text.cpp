#include "base/text.h"

#include <cstdint>

namespace kestrine {

namespace {

// Length of the valid UTF-8 sequence starting at `i`, or 0 when the bytes there are not one.
// Follows the well-formed byte table of the Unicode standard (no overlongs, no surrogates).
size_t valid_sequence_length(std::string_view s, size_t i) {
  auto byte = [&](size_t k) -> int { return k < s.size() ? static_cast<unsigned char>(s[k]) : -1; };
  int b0 = byte(i);
  if (b0 < 0x80) return 1;
  auto in = [](int b, int lo, int hi) { return b >= lo && b <= hi; };
  int b1 = byte(i + 1);
  if (in(b0, 0xC2, 0xDF)) return in(b1, 0x80, 0xBF) ? 2 : 0;
  int lo = 0x80, hi = 0xBF;
  size_t length = 0;
  if (b0 == 0xE0) { lo = 0xA0; length = 3; }
  else if (in(b0, 0xE1, 0xEC) || in(b0, 0xEE, 0xEF)) length = 3;
  else if (b0 == 0xED) { hi = 0x9F; length = 3; }
  else if (b0 == 0xF0) { lo = 0x90; length = 4; }
  else if (in(b0, 0xF1, 0xF3)) length = 4;
  else if (b0 == 0xF4) { hi = 0x8F; length = 4; }
  else return 0;
  if (!in(b1, lo, hi)) return 0;
  for (size_t k = 2; k < length; ++k) {
    if (!in(byte(i + k), 0x80, 0xBF)) return 0;
  }
  return length;
}

// Length of the maximal prefix of an ill-formed sequence at `i` (at least 1), so that each such
// prefix becomes one U+FFFD, as the standard's recommended practice says.
size_t invalid_prefix_length(std::string_view s, size_t i) {
  auto byte = [&](size_t k) -> int { return k < s.size() ? static_cast<unsigned char>(s[k]) : -1; };
  auto in = [](int b, int lo, int hi) { return b >= lo && b <= hi; };
  int b0 = byte(i);
  int lo = 0x80, hi = 0xBF;
  size_t length = 0;
  if (in(b0, 0xC2, 0xDF)) length = 2;
  else if (b0 == 0xE0) { lo = 0xA0; length = 3; }
  else if (in(b0, 0xE1, 0xEC) || in(b0, 0xEE, 0xEF)) length = 3;
  else if (b0 == 0xED) { hi = 0x9F; length = 3; }
  else if (b0 == 0xF0) { lo = 0x90; length = 4; }
  else if (in(b0, 0xF1, 0xF3)) length = 4;
  else if (b0 == 0xF4) { hi = 0x8F; length = 4; }
  else return 1;
  size_t k = 1;
  if (!in(byte(i + 1), lo, hi)) return 1;
  for (k = 2; k < length && in(byte(i + k), 0x80, 0xBF); ++k) {
  }
  return k;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    size_t n = valid_sequence_length(bytes, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    size_t n = valid_sequence_length(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      i += invalid_prefix_length(bytes, i);
    }
  }
  return out;
}

std::string display_path(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

}  // namespace kestrine
