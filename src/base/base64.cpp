/*
 * Converts between bytes and base64 text, six bits to a character, with one table per alphabet
 * serving both directions. The encoder packs three bytes at a time and treats the last one or two
 * apart. The decoder settles padding and length first, then runs the characters through a bit
 * buffer and gives up at the first misfit.
 */
#include "base/base64.h"

#include <cstdint>

namespace kestrine {

namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string_view characters(Base64Alphabet alphabet) {
  return alphabet == Base64Alphabet::Standard ? kStandard : kUrlSafe;
}

int sextet(char c, std::string_view alphabet) {
  size_t at = alphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

}  // namespace

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet, Base64Padding padding) {
  std::string_view chars = characters(alphabet);
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Without the casts through unsigned char, a byte of 0x80 or more could sign-extend over its
    // neighbours' bits.
    uint32_t group = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                     static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                     static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(chars[group >> 18 & 63]);
    out.push_back(chars[group >> 12 & 63]);
    out.push_back(chars[group >> 6 & 63]);
    out.push_back(chars[group & 63]);
  }
  size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  // One leftover byte makes two characters and two make three, with zeros in the unused low bits:
  // the byte M gives TQ, then == if padded.
  uint32_t group = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
  if (rest == 2) group |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
  out.push_back(chars[group >> 18 & 63]);
  out.push_back(chars[group >> 12 & 63]);
  if (rest == 2) out.push_back(chars[group >> 6 & 63]);
  if (padding == Base64Padding::Canonical) out.append(rest == 1 ? "==" : "=");
  return out;
}

std::optional<std::string> base64_decode(std::string_view text, Base64Alphabet alphabet, Base64Padding padding) {
  std::string_view chars = characters(alphabet);
  if (padding == Base64Padding::Canonical) {
    if (text.size() % 4 != 0) return std::nullopt;
    size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    text.remove_suffix(pad);
    // A third '=' is left in the text and refused below as outside the alphabet.
  }
  // One character over a multiple of four holds only six bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;

  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t bits = 0;
  int held = 0;
  for (char c : text) {
    int value = sextet(c, chars);
    if (value < 0) return std::nullopt;
    // Bits already written out are not cleared but shift off the top; held runs 6, 4, 2, 0 over
    // four characters.
    bits = bits << 6 | static_cast<uint32_t>(value);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<char>(bits >> held & 0xff));
    }
  }
  // The bits left over after the last whole byte must be zero.
  if ((bits & ((1u << held) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace kestrine
