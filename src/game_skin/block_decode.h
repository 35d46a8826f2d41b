// Decoders of the GPU block-compressed texture formats the game's skin textures use: BC1 (DXT1),
// BC3 (DXT5) and BC7. Each 4 × 4 block decodes to 16 pixels of 0xAARRGGBB, row by row.
//
// BC1 and BC3 rounding, fixed here so every decode of a block gives the same bytes: 5- and 6-bit
// endpoint channels widen to 8 bits by repeating their top bits; a colour a third of the way
// between two endpoints is (2a + b + 1) / 3 and a halfway colour (a + b + 1) / 2 (integer
// division, so the nearest value, halves upward); an interpolated BC3 alpha is the nearest whole
// value of its weighted mean. BC7 follows its format's exact 6-bit interpolation weights.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/result.h"

namespace kestrine::game_skin {

enum class BlockFormat { Bc1, Bc3, Bc7 };

// Bytes of one 4 × 4 block: 8 for BC1, 16 for BC3 and BC7.
size_t block_bytes(BlockFormat format);

// Bytes of the blocks that cover width × height pixels: block_bytes × ceil(w / 4) × ceil(h / 4).
uint64_t blocks_size(BlockFormat format, uint32_t width, uint32_t height);

void decode_bc1_block(const uint8_t* block, uint32_t pixels[16]);
void decode_bc3_block(const uint8_t* block, uint32_t pixels[16]);
// A block whose first byte is 0 uses the reserved mode and decodes as transparent black.
void decode_bc7_block(const uint8_t* block, uint32_t pixels[16]);

// Decodes the first width × height pixels of `data` into `rgba` (width × height × 4 bytes: red,
// green, blue, alpha), writing the rows last to first, so the image comes out flipped vertically.
// Fails when `data` holds fewer than blocks_size() bytes.
Status decode_blocks_flipped(BlockFormat format, std::string_view data, uint32_t width, uint32_t height,
                             uint8_t* rgba);

}  // namespace kestrine::game_skin
