/*
 * Checks the BC1, BC3 and BC7 block decoders against blocks packed by hand, then the routine that
 * assembles blocks into an image. Small writers turn endpoints and indices into the bytes of one
 * block, decode() runs a decoder over them, and the sixteen resulting pixels are compared as
 * 0xAARRGGBB words. The BC7 cases are parameters: bc7_block packs each one by the widths in
 * kLayout for its mode. The final test moves from words to RGBA bytes, with rows flipped and
 * partial blocks cropped.
 */
#include "game_skin/block_decode.h"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <vector>

#include "fixtures/unity_assets.h"

namespace kestrine::game_skin {
namespace {

using testing::bc1_block;
using testing::Bc7Writer;

// The decoders receive bare pointers and no length, so the block must be complete: 8 bytes for
// BC1, 16 for BC3 and BC7. Pixels come back row by row from the block's first one.
std::array<uint32_t, 16> decode(void (*decoder)(const uint8_t*, uint32_t*), const std::string& block) {
  std::array<uint32_t, 16> pixels{};
  decoder(reinterpret_cast<const uint8_t*>(block.data()), pixels.data());
  return pixels;
}

TEST(Bc1, FourColourBlockWidensEndpointsAndRoundsThirdsToNearest) {
  // Red and blue endpoints; pixels 0-3 take indices 0-3.
  auto pixels = decode(decode_bc1_block, bc1_block(0xF800, 0x001F, {0, 1, 2, 3, 2}));
  EXPECT_EQ(pixels[0], 0xFFFF0000u);
  EXPECT_EQ(pixels[1], 0xFF0000FFu);
  EXPECT_EQ(pixels[2], 0xFFAA0055u);  // (2·255 + 0 + 1) / 3 = 170, (0 + 255 + 1) / 3 = 85
  EXPECT_EQ(pixels[3], 0xFF5500AAu);
  EXPECT_EQ(pixels[4], 0xFFAA0055u);
  EXPECT_EQ(pixels[5], 0xFFFF0000u);  // unset indices are 0

  // 5 and 6 bits widen by repeating their top bits: red 16 → 132, green 33 → 134, blue 1 → 8.
  auto widened = decode(decode_bc1_block, bc1_block((16 << 11) | (33 << 5) | 1, 0, {}));
  EXPECT_EQ(widened[0], 0xFF848608u);
}

TEST(Bc1, ThreeColourBlockHasAHalfwayColourAndTransparentBlack) {
  // c0 <= c1 chooses three colours and transparency.
  auto pixels = decode(decode_bc1_block, bc1_block(0x001F, 0xF800, {0, 1, 2, 3}));
  EXPECT_EQ(pixels[0], 0xFF0000FFu);
  EXPECT_EQ(pixels[1], 0xFFFF0000u);
  EXPECT_EQ(pixels[2], 0xFF800080u);  // (0 + 255 + 1) / 2 = 128
  EXPECT_EQ(pixels[3], 0x00000000u);
  // Equal endpoints fall on the three-colour side, so index 3 is transparent black even though
  // both endpoints are white.
  auto equal = decode(decode_bc1_block, bc1_block(0xFFFF, 0xFFFF, {3}));
  EXPECT_EQ(equal[0], 0x00000000u);
}

// Lays out a BC3 block: two alpha endpoints, six bytes of alpha indices, then a complete BC1 block
// for the colour. Pixels beyond the given list get index 0.
std::string bc3_block(uint8_t a0, uint8_t a1, const std::vector<int>& alpha_indices, const std::string& colour) {
  testing::AssetBytes b(true);
  b.u8(a0).u8(a1);
  uint64_t packed = 0;
  // Three bits per pixel, the first pixel lowest. The indices 0, 1, 2, 7, 4 give 8 + 128 + 3584 +
  // 16384 = 20104, or 0x4E88, stored as the bytes 0x88 and 0x4E.
  for (size_t i = 0; i < alpha_indices.size(); ++i) packed |= static_cast<uint64_t>(alpha_indices[i] & 7) << (3 * i);
  for (int i = 0; i < 6; ++i) b.u8(static_cast<uint8_t>(packed >> (8 * i)));
  return b.bytes() + colour;
}

TEST(Bc3, EightAndSixValueAlphaAndAlwaysFourColours) {
  // a0 > a1: six interpolated alphas, sevenths rounded to nearest.
  auto eight = decode(decode_bc3_block, bc3_block(255, 0, {0, 1, 2, 7, 4}, bc1_block(0x001F, 0xF800, {0, 1, 2, 3, 3})));
  EXPECT_EQ(eight[0], 0xFF0000FFu);
  EXPECT_EQ(eight[1], 0x00FF0000u);
  EXPECT_EQ(eight[2], 0xDB5500AAu);  // alpha (6·255 + 3) / 7 = 219; the colour block keeps four colours
  EXPECT_EQ(eight[3], 0x24AA0055u);  // alpha (255 + 3) / 7 = 36
  EXPECT_EQ(eight[4], 0x92AA0055u);  // alpha (4·255 + 3) / 7 = 146

  // a0 <= a1: four interpolated alphas, then 0 and 255.
  auto six = decode(decode_bc3_block, bc3_block(0, 255, {2, 5, 6, 7, 3}, bc1_block(0xFFFF, 0, {})));
  EXPECT_EQ(six[0] >> 24, 51u);  // (4·0 + 255 + 2) / 5
  EXPECT_EQ(six[1] >> 24, 204u);  // (0 + 4·255 + 2) / 5
  EXPECT_EQ(six[2] >> 24, 0u);
  EXPECT_EQ(six[3] >> 24, 255u);
  // Index 3 lies two fifths of the way: (3·0 + 2·255 + 2) / 5 = 102.
  EXPECT_EQ(six[4] >> 24, 102u);
  EXPECT_EQ(six[0] & 0xFFFFFF, 0xFFFFFFu);
}

// One BC7 block spelled out field by field, with the pixels it must decode to. Values are the raw
// ones stored in the block, before p-bits and widening.
struct Bc7Case {
  int mode;
  uint32_t partition, rotation, selection;
  std::vector<std::vector<uint32_t>> colour;  // red, green, blue: one value per endpoint
  // primary needs sixteen entries in every case, and secondary in modes with a second index width,
  // because bc7_block reads them by position without a check.
  std::vector<uint32_t> alpha, pbits, primary, secondary;
  // The missing bit is the highest one and is taken as 0, so the index at an anchor must stay in
  // the lower half: at most 3 in a 3-bit mode.
  std::set<int> anchors;  // pixels whose primary index is one bit shorter
  std::array<uint32_t, 16> expected;
};

// Field widths per mode: partition, rotation, selection, colour, alpha, endpoint p-bits, shared
// p-bits, index bits, second index bits.
constexpr int kLayout[8][9] = {
    {4, 0, 0, 4, 0, 1, 0, 3, 0}, {6, 0, 0, 6, 0, 0, 1, 3, 0}, {6, 0, 0, 5, 0, 0, 0, 2, 0},
    {6, 0, 0, 7, 0, 1, 0, 2, 0}, {0, 2, 1, 5, 6, 0, 0, 2, 3}, {0, 2, 0, 7, 8, 0, 0, 2, 2},
    {0, 0, 0, 7, 7, 1, 0, 4, 0}, {6, 0, 0, 5, 5, 1, 0, 2, 0},
};

std::string bc7_block(const Bc7Case& c) {
  const int* l = kLayout[c.mode];
  Bc7Writer w;
  // The mode is written as that many zeros followed by a one, lowest bit first; mode 4 is the
  // value 16 in 5 bits. Fields whose width is 0 in the mode add nothing.
  w.bits(1u << c.mode, c.mode + 1).bits(c.partition, l[0]).bits(c.rotation, l[1]).bits(c.selection, l[2]);
  // The stored order is by channel: the reds of all endpoints, then the greens, then the blues,
  // with alpha after them.
  for (const auto& channel : c.colour) {
    for (uint32_t value : channel) w.bits(value, l[3]);
  }
  for (uint32_t value : c.alpha) w.bits(value, l[4]);
  // How many p-bits are written follows from the case's own list, so that list must fit the mode:
  // one per endpoint, or one per subset in mode 1.
  for (uint32_t p : c.pbits) w.bits(p, 1);
  // The widths must add up to 128 bits. For mode 6 that is 7 for the mode, 42 colour, 14 alpha, 2
  // p-bits and 16 · 4 - 1 = 63 index bits.
  for (int i = 0; i < 16; ++i) w.bits(c.primary[i], l[7] - (c.anchors.count(i) ? 1 : 0));
  // Only modes 4 and 5 have second indices. They use a single subset, so pixel 0 is the only
  // anchor; in other modes the loop never runs and secondary may be empty.
  for (int i = 0; i < 16 && l[8] != 0; ++i) w.bits(c.secondary[i], l[8] - (i == 0 ? 1 : 0));
  return w.block();
}

class Bc7Modes : public ::testing::TestWithParam<Bc7Case> {};

TEST_P(Bc7Modes, DecodesEveryPixel) {
  const Bc7Case& c = GetParam();
  EXPECT_EQ(decode(decode_bc7_block, bc7_block(c)), c.expected) << "mode " << c.mode;
}

// Expected pixels worked out from the format's description: endpoints with their p-bits widened
// to 8 bits, the 6-bit weights of 2-, 3- and 4-bit indices, the subset tables and rotations.
INSTANTIATE_TEST_SUITE_P(
    EveryMode, Bc7Modes,
    ::testing::Values(
        Bc7Case{0, 13, 0, 0, {{11, 5, 13, 9, 15, 4}, {12, 12, 10, 2, 14, 5}, {8, 13, 2, 15, 4, 15}}, {}, {0, 0, 1, 0, 1, 0},
                {0, 5, 2, 7, 4, 1, 6, 3, 0, 5, 2, 7, 4, 1, 6, 3}, {}, {0, 5, 15},
                {0xFFB5C684, 0xFFA948BD, 0xFFCAC37B, 0xFF4252F7, 0xFF7CC6B3, 0xFFD49946, 0xFF5D68DF, 0xFFAFAD93,
                 0xFFB5C684, 0xFFA948BD, 0xFFCAC37B, 0xFF4252F7, 0xFF7CC6B3, 0xFFD49946, 0xFF5D68DF, 0xFFAFAD93}},
        Bc7Case{1, 35, 0, 0, {{0, 30, 6, 18}, {41, 12, 33, 6}, {3, 40, 35, 38}}, {}, {0, 1},
                {1, 6, 3, 0, 5, 2, 7, 4, 1, 6, 3, 0, 5, 2, 7, 4}, {}, {0, 8},
                {0xFF119521, 0xFF67408C, 0xFF2E5994, 0xFF1A878F, 0xFF565177, 0xFF228436, 0xFF4A1A9B, 0xFF364896,
                 0xFF217891, 0xFF432999, 0xFF33744B, 0xFF00A50C, 0xFF3D3998, 0xFF286892, 0xFF7830A1, 0xFF456162}},
        Bc7Case{2, 60, 0, 0, {{5, 23, 15, 12, 3, 20}, {6, 0, 13, 30, 23, 24}, {16, 18, 15, 15, 24, 12}}, {}, {},
                {0, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1}, {}, {0, 3, 15},
                {0xFF293184, 0xFFBD0094, 0xFF293184, 0xFF46C0A6, 0xFF8C108F, 0xFFBD0094, 0xFF293184, 0xFF73997B,
                 0xFF8C108F, 0xFFBD0094, 0xFF293184, 0xFF46C0A6, 0xFF8C108F, 0xFFBD0094, 0xFF293184, 0xFF73997B}},
        Bc7Case{3, 21, 0, 0, {{10, 16, 88, 5}, {92, 91, 43, 58}, {22, 84, 11, 73}}, {}, {0, 1, 1, 1},
                {1, 0, 1, 2, 3, 0, 1, 2, 1, 0, 1, 2, 3, 0, 1, 2}, {}, {0, 8},
                {0xFF18B855, 0xFF14B82C, 0xFF18B855, 0xFF1DB780, 0xFF0B7593, 0xFF14B82C, 0xFF18B855, 0xFF1DB780,
                 0xFF7B6140, 0xFFB15717, 0xFF18B855, 0xFF1DB780, 0xFF0B7593, 0xFFB15717, 0xFF7B6140, 0xFF1DB780}},
        Bc7Case{4, 0, 1, 0, {{15, 9}, {1, 31}, {22, 3}}, {48, 20}, {},
                {0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3}, {1, 4, 7, 2, 5, 0, 3, 6, 1, 4, 7, 2, 5, 0, 3, 6}, {0},
                {0x7BB308B5, 0x6B815981, 0x5A51AE4C, 0x4AA3FF18, 0x7B7108B5, 0x6BC35981, 0x5A93AE4C, 0x4A61FF18,
                 0x7BB308B5, 0x6B815981, 0x5A51AE4C, 0x4AA3FF18, 0x7B7108B5, 0x6BC35981, 0x5A93AE4C, 0x4A61FF18}},
        // The index selection bit gives colour the 3-bit indices and alpha the 2-bit ones.
        Bc7Case{4, 0, 3, 1, {{15, 9}, {1, 31}, {22, 3}}, {48, 20}, {},
                {0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3}, {1, 4, 7, 2, 5, 0, 3, 6, 1, 4, 7, 2, 5, 0, 3, 6}, {0},
                {0x9F742BC3, 0x5A5F979E, 0x184AFF76, 0x896D4D51, 0x4458BAC3, 0xB57B089E, 0x73667076, 0x2E51DC51,
                 0x9F742BC3, 0x5A5F979E, 0x184AFF76, 0x896D4D51, 0x4458BAC3, 0xB57B089E, 0x73667076, 0x2E51DC51}},
        Bc7Case{5, 0, 2, 0, {{84, 2}, {42, 120}, {80, 43}}, {181, 237}, {},
                {1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0}, {1, 0, 3, 2, 1, 0, 3, 2, 1, 0, 3, 2, 1, 0, 3, 2}, {0},
                {0x8873C788, 0xBD3AB56F, 0xF104ED56, 0x54A9DBA1, 0x8873C788, 0xBD3AB56F, 0xF104ED56, 0x54A9DBA1,
                 0x8873C788, 0xBD3AB56F, 0xF104ED56, 0x54A9DBA1, 0x8873C788, 0xBD3AB56F, 0xF104ED56, 0x54A9DBA1}},
        Bc7Case{6, 0, 0, 0, {{121, 58}, {83, 114}, {73, 19}}, {122, 7}, {0, 1},
                {6, 11, 0, 5, 10, 15, 4, 9, 14, 3, 8, 13, 2, 7, 12, 1}, {}, {0},
                {0x97BFC067, 0x4C96D443, 0xF4F2A692, 0xA9C9BB6F, 0x5A9ED04A, 0x0F75E527, 0xB7D1B776, 0x6CA8CB52,
                 0x1D7DE12E, 0xC5D9B37C, 0x7AB0C759, 0x2F87DC36, 0xD4E0AF83, 0x89B7C460, 0x3E8ED83D, 0xE6EAAA8B}},
        Bc7Case{7, 63, 0, 0, {{30, 19, 28, 11}, {3, 27, 31, 1}, {28, 11, 29, 14}}, {4, 15, 15, 30}, {0, 1, 0, 0},
                {1, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 0}, {}, {0, 15},
                {0x3FD759B7, 0x79E3FBEB, 0x3FD759B7, 0x5EBA9E89, 0x7D9EDF5D, 0x79E3FBEB, 0x3FD759B7, 0x5EBA9E89,
                 0x7D9EDF5D, 0x79E3FBEB, 0xA1B6ABC3, 0xCB865899, 0x7D9EDF5D, 0x79E3FBEB, 0xA1B6ABC3, 0x79E3FBEB}}));

TEST(Bc7, EndpointsComeOutExactly) {
  // Mode 6 with all indices 0 and all 15: the two endpoints, p-bit appended as the lowest bit.
  Bc7Case c{6, 0, 0, 0, {{0x7F, 0x00}, {0x40, 0x01}, {0x00, 0x7F}}, {0x7F, 0x00}, {1, 0}, std::vector<uint32_t>(16, 0), {}, {0}, {}};
  // The p-bit of 1 turns 0x7F into 0xFF, 0x40 into 0x81 and 0x00 into 0x01. Pixel 5 is used
  // because it is no anchor and can also hold index 15 below.
  EXPECT_EQ(decode(decode_bc7_block, bc7_block(c))[5], 0xFFFF8101u);
  c.primary.assign(16, 15);
  c.primary[0] = 7;  // the anchor index has only three bits
  auto pixels = decode(decode_bc7_block, bc7_block(c));
  // The second endpoint has p-bit 0, so its values are simply doubled: green 0x01 gives 0x02 and
  // blue 0x7F gives 0xFE.
  EXPECT_EQ(pixels[5], 0x000002FEu);
  // For red, (34·255 + 30·0 + 32) / 64 = 135, which is 0x87.
  EXPECT_EQ(pixels[0], 0x87874578u);  // weight 30 of 64 toward the second
}

TEST(Bc7, ReservedModeIsTransparentBlack) {
  std::string block(16, '\xFF');
  // The mode is found from the lowest set bit of the first byte, and a zero byte has none. The
  // other bytes stay 0xFF, so reading them as ordinary fields would give visible pixels.
  block[0] = '\0';
  auto pixels = decode(decode_bc7_block, block);
  for (uint32_t pixel : pixels) EXPECT_EQ(pixel, 0u);
}

TEST(DecodeBlocks, FlipsRowsAndCropsPartialBlocks) {
  // A 5 × 5 image covers 2 × 2 BC1 blocks: red, green / blue, white; the last row of blocks is
  // the first output row.
  std::string data = testing::solid_bc1(0xF800, 1) + testing::solid_bc1(0x07E0, 1) + testing::solid_bc1(0x001F, 1) +
                     testing::solid_bc1(0xFFFF, 1);
  ASSERT_EQ(blocks_size(BlockFormat::Bc1, 5, 5), 32u);
  // Room for exactly 100 bytes, although the four blocks cover 8 × 8 pixels; the three surplus
  // columns and rows must be dropped, not written.
  std::vector<uint8_t> rgba(5 * 5 * 4);
  ASSERT_TRUE(decode_blocks_flipped(BlockFormat::Bc1, data, 5, 5, rgba.data()));
  // Output row y holds decoded row 4 - y, so the fifth row, the only one taken from the lower
  // blocks, comes first.
  auto at = [&](int x, int y) {
    const uint8_t* p = &rgba[(y * 5 + x) * 4];
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(at(0, 0), (std::array<int, 4>{0, 0, 255, 255}));    // decoded row 4: the blue block
  EXPECT_EQ(at(4, 0), (std::array<int, 4>{255, 255, 255, 255}));
  EXPECT_EQ(at(0, 1), (std::array<int, 4>{255, 0, 0, 255}));    // decoded row 3: red
  EXPECT_EQ(at(4, 4), (std::array<int, 4>{0, 255, 0, 255}));    // decoded row 0: green

  // One byte less than the 32 that the size calls for, so the call must report failure.
  EXPECT_FALSE(decode_blocks_flipped(BlockFormat::Bc1, data.substr(0, 31), 5, 5, rgba.data()));
}

}  // namespace
}  // namespace kestrine::game_skin
