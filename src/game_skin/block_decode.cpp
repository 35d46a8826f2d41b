/*
 * Decodes BC1, BC3 and BC7 texture data into RGBA bytes with the rows flipped.
 * decode_blocks_flipped picks one block decoder, runs it over the blocks in stored order, and
 * copies each 4 by 4 result into place, clipping at the right and bottom edges. Decoders hand over
 * pixels packed by argb, which the copy loop takes apart again, so the two must agree on the
 * layout. BC3 shares its colour half with BC1, while BC7 is driven by a table of field widths and
 * has to take its bits strictly in stored order.
 */
#include "game_skin/block_decode.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace kestrine::game_skin {

namespace {

uint32_t argb(uint32_t r, uint32_t g, uint32_t b, uint32_t a) { return (a << 24) | (r << 16) | (g << 8) | b; }

// Assembling the value from bytes makes it independent of the host's byte order and of the block's
// alignment.
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// ---- BC1 and BC3 ----

struct Rgb {
  uint32_t r, g, b;
};

Rgb expand565(uint16_t c) {
  uint32_t r = (c >> 11) & 31, g = (c >> 5) & 63, b = c & 31;
  // The top bits are repeated at the bottom so that the range reaches both ends: 31 becomes 248 |
  // 7 = 255, where a plain shift would stop at 248.
  return {(r << 3) | (r >> 2), (g << 2) | (g >> 4), (b << 3) | (b >> 2)};
}

// Two parts a and one part b, rounded, so the argument order matters: for 0 and 255 it gives 85,
// and with the arguments exchanged 170.
Rgb third(const Rgb& a, const Rgb& b) {
  return {(2 * a.r + b.r + 1) / 3, (2 * a.g + b.g + 1) / 3, (2 * a.b + b.b + 1) / 3};
}

Rgb half(const Rgb& a, const Rgb& b) { return {(a.r + b.r + 1) / 2, (a.g + b.g + 1) / 2, (a.b + b.b + 1) / 2}; }

// The colour half of a BC1 or BC3 block. BC3 always uses four colours, whatever the endpoint order.
void decode_colour_block(const uint8_t* block, bool four_colours_always, uint32_t pixels[16]) {
  const uint16_t c0 = le16(block), c1 = le16(block + 2);
  const Rgb e0 = expand565(c0), e1 = expand565(c1);
  std::array<uint32_t, 4> palette;
  palette[0] = argb(e0.r, e0.g, e0.b, 255);
  palette[1] = argb(e1.r, e1.g, e1.b, 255);
  // The order of the raw 16-bit endpoints acts as a flag in BC1. Equal endpoints take the second
  // branch, the one with a transparent entry.
  if (four_colours_always || c0 > c1) {
    const Rgb p2 = third(e0, e1), p3 = third(e1, e0);
    palette[2] = argb(p2.r, p2.g, p2.b, 255);
    palette[3] = argb(p3.r, p3.g, p3.b, 255);
  } else {
    const Rgb p2 = half(e0, e1);
    palette[2] = argb(p2.r, p2.g, p2.b, 255);
    palette[3] = 0;  // transparent black
  }
  const uint32_t indices = le32(block + 4);
  // Pixel 0 has the lowest two bits and pixels run row by row; pixel 5, the second of the second
  // row, uses bits 10 and 11.
  for (int i = 0; i < 16; ++i) pixels[i] = palette[(indices >> (2 * i)) & 3];
}

// ---- BC7 ----

struct Bc7Mode {
  // Mostly field widths in bits, where 0 means the block has no such field. subsets is a count,
  // and the two pbits members work as flags: one extra low bit for each endpoint, or one shared by
  // both endpoints of a subset.
  int subsets, partition_bits, rotation_bits, selection_bits, colour_bits, alpha_bits;
  int endpoint_pbits, shared_pbits, index_bits, index2_bits;
};

// The row number is the mode number. The widths of each mode add up to the block's 128 bits, which
// keeps BitReader inside it: mode 6 has 7 mode bits, 42 of colour, 14 of alpha, 2 p-bits and 63 of
// indices.
constexpr std::array<Bc7Mode, 8> kModes = {{
    {3, 4, 0, 0, 4, 0, 1, 0, 3, 0},
    {2, 6, 0, 0, 6, 0, 0, 1, 3, 0},
    {3, 6, 0, 0, 5, 0, 0, 0, 2, 0},
    {2, 6, 0, 0, 7, 0, 1, 0, 2, 0},
    {1, 0, 2, 1, 5, 6, 0, 0, 2, 3},
    {1, 0, 2, 0, 7, 8, 0, 0, 2, 2},
    {1, 0, 0, 0, 7, 7, 1, 0, 4, 0},
    {2, 6, 0, 0, 5, 5, 1, 0, 2, 0},
}};

// The subset of each of the 16 pixels, two bits per pixel (pixel i at bits 2i and 2i + 1).
constexpr uint32_t kTwoSubsets[64] = {
    0x50505050, 0x40404040, 0x54545454, 0x54505040, 0x50404000, 0x55545450, 0x55545040, 0x54504000,
    0x50400000, 0x55555450, 0x55544000, 0x54400000, 0x55555440, 0x55550000, 0x55555500, 0x55000000,
    0x55150100, 0x00004054, 0x15010000, 0x00405054, 0x00004050, 0x15050100, 0x05010000, 0x40505054,
    0x00404050, 0x05010100, 0x14141414, 0x05141450, 0x01155440, 0x00555500, 0x15014054, 0x05414150,
    0x44444444, 0x55005500, 0x11441144, 0x05055050, 0x05500550, 0x11114444, 0x41144114, 0x44111144,
    0x15055054, 0x01055040, 0x05041050, 0x05455150, 0x14414114, 0x50050550, 0x41411414, 0x00141400,
    0x00041504, 0x00105410, 0x10541000, 0x04150400, 0x50410514, 0x41051450, 0x05415014, 0x14054150,
    0x41050514, 0x41505014, 0x40011554, 0x54150140, 0x50505500, 0x00555050, 0x15151010, 0x54540404,
};
// Mode 0 has 4 partition bits, so it reaches the first 16 entries only.
constexpr uint32_t kThreeSubsets[64] = {
    0xaa685050, 0x6a5a5040, 0x5a5a4200, 0x5450a0a8, 0xa5a50000, 0xa0a05050, 0x5555a0a0, 0x5a5a5050,
    0xaa550000, 0xaa555500, 0xaaaa5500, 0x90909090, 0x94949494, 0xa4a4a4a4, 0xa9a59450, 0x2a0a4250,
    0xa5945040, 0x0a425054, 0xa5a5a500, 0x55a0a0a0, 0xa8a85454, 0x6a6a4040, 0xa4a45000, 0x1a1a0500,
    0x0050a4a4, 0xaaa59090, 0x14696914, 0x69691400, 0xa08585a0, 0xaa821414, 0x50a4a450, 0x6a5a0200,
    0xa9a58000, 0x5090a0a8, 0xa8a09050, 0x24242424, 0x00aa5500, 0x24924924, 0x24499224, 0x50a50a50,
    0x500aa550, 0xaaaa4444, 0x66660000, 0xa5a0a5a0, 0x50a050a0, 0x69286928, 0x44aaaa44, 0x66666600,
    0xaa444444, 0x54a854a8, 0x95809580, 0x96969600, 0xa85454a8, 0x80959580, 0xaa141414, 0x96960000,
    0xaaaa1414, 0xa05050a0, 0xa0a5a5a0, 0x96000000, 0x40804080, 0xa9a8a9a8, 0xaaaaaa44, 0x2a4a5254,
};

// The pixel of each further subset whose index is stored one bit shorter (subset 0's is pixel 0).
constexpr uint8_t kAnchorOfTwo[64] = {
    15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 2,  8, 2,  2, 8,
    8,  15, 2,  8,  2,  2,  8,  8,  2,  2,  15, 15, 6,  8,  2,  8,  15, 15, 2, 8,  2, 2,
    2,  15, 15, 6,  6,  2,  6,  8,  15, 15, 2,  2,  15, 15, 15, 15, 15, 2,  2, 15,
};
constexpr uint8_t kSecondAnchorOfThree[64] = {
    3, 3,  15, 15, 8,  3,  15, 15, 8, 8, 6,  6,  6,  5,  3,  3,  3,  3, 8,  15, 3, 3,
    6, 10, 5,  8,  8,  6,  8,  5,  15, 15, 8, 15, 3,  5,  6,  10, 8,  15, 15, 3, 15, 5,
    15, 15, 15, 15, 3, 15, 5,  5,  5,  8,  5,  10, 5,  10, 8,  13, 15, 12, 3,  3,
};
constexpr uint8_t kThirdAnchorOfThree[64] = {
    15, 8,  8,  3,  15, 15, 3,  8,  15, 15, 15, 15, 15, 15, 15, 8,  15, 8,  15, 3,  15, 8,
    15, 8,  3,  15, 6,  10, 15, 15, 10, 8,  15, 3,  15, 10, 10, 8,  9,  10, 6,  15, 8,  15,
    3,  6,  6,  8,  15, 3,  15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 3,  15, 15, 8,
};

// Weights are in 64ths. The first and last entries, 0 and 64, reproduce the two endpoints exactly.
constexpr uint8_t kWeights2[4] = {0, 21, 43, 64};
constexpr uint8_t kWeights3[8] = {0, 9, 18, 27, 37, 46, 55, 64};
constexpr uint8_t kWeights4[16] = {0, 4, 9, 13, 17, 21, 26, 30, 34, 38, 43, 47, 51, 55, 60, 64};

const uint8_t* weights_for(int bits) {
  return bits == 2 ? kWeights2 : bits == 3 ? kWeights3 : kWeights4;
}

// Reads a block's bits from the lowest bit of its first byte upward.
class BitReader {
 public:
  // There is no bounds check: the block must hold 16 bytes, and the widths taken may not exceed
  // 128 bits in total.
  explicit BitReader(const uint8_t* block) : block_(block) {}
  // The first bit read becomes the lowest bit of the value. From a first byte of 0x06, take(2)
  // gives 2 and the next take(2) gives 1. A count of 0 gives 0 and does not move, which is how
  // absent fields are read.
  uint32_t take(int count) {
    uint32_t value = 0;
    for (int i = 0; i < count; ++i, ++position_) {
      value |= static_cast<uint32_t>((block_[position_ >> 3] >> (position_ & 7)) & 1) << i;
    }
    return value;
  }

 private:
  const uint8_t* block_;
  int position_ = 0;
};

// A stored endpoint value of `bits` bits (its p-bit already appended) widened to 8 bits by
// repeating its top bits.
uint32_t widen(uint32_t value, int bits) {
  // One repetition fills the gap because the widths that arrive here are 5 to 8. The 5-bit value
  // 16 becomes 128 | 4 = 132, and an 8-bit value is unchanged.
  uint32_t shifted = value << (8 - bits);
  return (shifted | (shifted >> bits)) & 255;
}

// Adding 32 rounds to nearest: 100 and 200 with weight 21 give 8532 >> 6 = 133.
uint32_t interpolate(uint32_t e0, uint32_t e1, uint32_t weight) { return ((64 - weight) * e0 + weight * e1 + 32) >> 6; }

int subset_of(const Bc7Mode& mode, uint32_t partition, int pixel) {
  if (mode.subsets == 2) return static_cast<int>((kTwoSubsets[partition] >> (2 * pixel)) & 3);
  if (mode.subsets == 3) return static_cast<int>((kThreeSubsets[partition] >> (2 * pixel)) & 3);
  return 0;
}

// The top index bit of an anchor pixel is known to be 0 and is not stored, so the caller takes one
// bit less and still gets the right value. Missing an anchor would shift all bits after it.
bool is_anchor(const Bc7Mode& mode, uint32_t partition, int pixel) {
  if (pixel == 0) return true;
  if (mode.subsets == 2) return pixel == kAnchorOfTwo[partition];
  if (mode.subsets == 3) return pixel == kSecondAnchorOfThree[partition] || pixel == kThirdAnchorOfThree[partition];
  return false;
}

}  // namespace

size_t block_bytes(BlockFormat format) { return format == BlockFormat::Bc1 ? 8 : 16; }

uint64_t blocks_size(BlockFormat format, uint32_t width, uint32_t height) {
  // A partly covered block is stored whole, so sides round up: a 5 by 3 BC1 image has 2 by 1
  // blocks, 16 bytes. Widening before adding 3 avoids overflow at the top of the 32-bit range.
  return block_bytes(format) * ((static_cast<uint64_t>(width) + 3) / 4) * ((static_cast<uint64_t>(height) + 3) / 4);
}

void decode_bc1_block(const uint8_t* block, uint32_t pixels[16]) { decode_colour_block(block, false, pixels); }

void decode_bc3_block(const uint8_t* block, uint32_t pixels[16]) {
  const uint32_t a0 = block[0], a1 = block[1];
  std::array<uint32_t, 8> alphas;
  alphas[0] = a0;
  alphas[1] = a1;
  // The endpoint order chooses between six steps in between and four steps plus fixed 0 and 255.
  // With 70 and 0, the first step is (6 * 70 + 3) / 7 = 60.
  if (a0 > a1) {
    for (uint32_t k = 1; k < 7; ++k) alphas[k + 1] = ((7 - k) * a0 + k * a1 + 3) / 7;
  } else {
    for (uint32_t k = 1; k < 5; ++k) alphas[k + 1] = ((5 - k) * a0 + k * a1 + 2) / 5;
    alphas[6] = 0;
    alphas[7] = 255;
  }
  uint64_t indices = 0;
  // Six bytes give 48 bits, three for each pixel, with pixel 0 in the lowest.
  for (int i = 0; i < 6; ++i) indices |= static_cast<uint64_t>(block[2 + i]) << (8 * i);

  // This has to run before the loop below, which replaces the alpha of 255 it writes and keeps the
  // colour.
  decode_colour_block(block + 8, true, pixels);
  for (int i = 0; i < 16; ++i) {
    pixels[i] = (pixels[i] & 0x00FFFFFF) | (alphas[(indices >> (3 * i)) & 7] << 24);
  }
}

void decode_bc7_block(const uint8_t* block, uint32_t pixels[16]) {
  // Without a set bit in the first byte there is no valid mode, and __builtin_ctz is undefined for
  // 0. Such a block becomes transparent black.
  if (block[0] == 0) {
    std::fill(pixels, pixels + 16, 0u);
    return;
  }
  // The mode is the number of zero bits below the first set one, so 0x20 means mode 5. Those zeros
  // and the set bit are then consumed together.
  const int mode_number = __builtin_ctz(block[0]);
  const Bc7Mode& mode = kModes[static_cast<size_t>(mode_number)];
  BitReader bits(block);
  bits.take(mode_number + 1);
  const uint32_t partition = bits.take(mode.partition_bits);
  const uint32_t rotation = bits.take(mode.rotation_bits);
  const uint32_t selection = bits.take(mode.selection_bits);

  // endpoints[channel][subset * 2 + end], channels red, green, blue, alpha.
  const int ends = mode.subsets * 2;
  uint32_t endpoints[4][6] = {};
  for (int channel = 0; channel < 3; ++channel) {
    // Values are stored channel by channel: red for all endpoints, then green, then blue, with
    // alpha last.
    for (int e = 0; e < ends; ++e) endpoints[channel][e] = bits.take(mode.colour_bits);
  }
  for (int e = 0; e < ends; ++e) endpoints[3][e] = bits.take(mode.alpha_bits);

  uint32_t pbits[6] = {};
  const bool has_pbits = mode.endpoint_pbits != 0 || mode.shared_pbits != 0;
  if (mode.endpoint_pbits != 0) {
    for (int e = 0; e < ends; ++e) pbits[e] = bits.take(1);
  } else if (mode.shared_pbits != 0) {
    for (int s = 0; s < mode.subsets; ++s) pbits[2 * s] = pbits[2 * s + 1] = bits.take(1);
  }
  for (int e = 0; e < ends; ++e) {
    for (int channel = 0; channel < 4; ++channel) {
      int stored = channel < 3 ? mode.colour_bits : mode.alpha_bits;
      // A mode without alpha bits is opaque. Leaving before the p-bit step matters, as the p-bit
      // would otherwise count as a stored alpha value.
      if (stored == 0) {
        endpoints[channel][e] = 255;
        continue;
      }
      uint32_t value = endpoints[channel][e];
      if (has_pbits) {
        // One p-bit serves all stored channels of its endpoint. In mode 6, a 7-bit 100 with p-bit
        // 1 becomes the 8-bit value 201.
        value = (value << 1) | pbits[e];
        ++stored;
      }
      endpoints[channel][e] = widen(value, stored);
    }
  }

  uint32_t primary[16], secondary[16] = {};
  for (int i = 0; i < 16; ++i) primary[i] = bits.take(mode.index_bits - (is_anchor(mode, partition, i) ? 1 : 0));
  if (mode.index2_bits != 0) {
    // Modes with a second index set have a single subset, so pixel 0 is the one anchor. This set
    // starts only after all 16 primary indices.
    for (int i = 0; i < 16; ++i) secondary[i] = bits.take(mode.index2_bits - (i == 0 ? 1 : 0));
  }

  // Colour and alpha weights: one index for both, or in modes 4 and 5 a second set of indices for
  // alpha (swapped when the index selection bit is set).
  const uint32_t* colour_index = primary;
  const uint32_t* alpha_index = mode.index2_bits != 0 ? secondary : primary;
  int colour_bits = mode.index_bits, alpha_bits = mode.index2_bits != 0 ? mode.index2_bits : mode.index_bits;
  // The widths move along with the indices so that each set keeps its matching weight table. In
  // mode 4 colour then uses the 3-bit set and alpha the 2-bit one.
  if (selection != 0) {
    std::swap(colour_index, alpha_index);
    std::swap(colour_bits, alpha_bits);
  }
  const uint8_t* colour_weights = weights_for(colour_bits);
  const uint8_t* alpha_weights = weights_for(alpha_bits);

  for (int i = 0; i < 16; ++i) {
    const int e0 = subset_of(mode, partition, i) * 2, e1 = e0 + 1;
    uint32_t channel[4];
    for (int c = 0; c < 3; ++c) {
      channel[c] = interpolate(endpoints[c][e0], endpoints[c][e1], colour_weights[colour_index[i]]);
    }
    channel[3] = interpolate(endpoints[3][e0], endpoints[3][e1], alpha_weights[alpha_index[i]]);
    // Rotation 1, 2 or 3 exchanges alpha with red, green or blue. It applies to the interpolated
    // result, as each channel must first use its own indices and weights.
    if (rotation != 0) std::swap(channel[3], channel[rotation - 1]);
    pixels[i] = argb(channel[0], channel[1], channel[2], channel[3]);
  }
}

// The caller provides width * height * 4 bytes at rgba; the size of data is checked here, that of
// the output is not.
Status decode_blocks_flipped(BlockFormat format, std::string_view data, uint32_t width, uint32_t height,
                             uint8_t* rgba) {
  if (data.size() < blocks_size(format, width, height)) return fail("the texture data ends before its last block");
  void (*decode)(const uint8_t*, uint32_t*) = format == BlockFormat::Bc1   ? decode_bc1_block
                                              : format == BlockFormat::Bc3 ? decode_bc3_block
                                                                           : decode_bc7_block;
  const size_t step = block_bytes(format);
  const uint32_t columns = (width + 3) / 4, rows = (height + 3) / 4;
  const auto* next = reinterpret_cast<const uint8_t*>(data.data());
  uint32_t pixels[16];
  for (uint32_t by = 0; by < rows; ++by) {
    for (uint32_t bx = 0; bx < columns; ++bx, next += step) {
      decode(next, pixels);
      // Blocks at the edge are decoded in full, and these loop conditions drop the pixels outside
      // the image. At a width of 5, the second block contributes one column.
      for (uint32_t py = 0; py < 4 && by * 4 + py < height; ++py) {
        // Source row 0 goes to the last output row. With a height of 6, the first row of the
        // second block row is source row 4 and lands in row 1. The 64-bit type also carries the
        // offset computation below.
        const uint64_t out_row = height - 1 - (by * 4 + py);
        uint8_t* out = rgba + (out_row * width + bx * 4) * 4;
        for (uint32_t px = 0; px < 4 && bx * 4 + px < width; ++px, out += 4) {
          const uint32_t value = pixels[py * 4 + px];
          out[0] = static_cast<uint8_t>(value >> 16);
          out[1] = static_cast<uint8_t>(value >> 8);
          out[2] = static_cast<uint8_t>(value);
          out[3] = static_cast<uint8_t>(value >> 24);
        }
      }
    }
  }
  return {};
}

}  // namespace kestrine::game_skin
