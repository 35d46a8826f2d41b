/*
 * Builds small Unity asset files, writes them to temporary folders and checks the reader stage by
 * stage. Opening a file parses its header and metadata into a list of objects, a lookup picks the
 * object for a skin source, and a decoder turns that object into pixels or font bytes. Failures
 * are compared by exact text, so each refusal is tied to its stage. The font test and the final
 * one go through read_skin_source, which joins the stages and keeps opened files in a shared map.
 */
#include "game_skin/asset_file.h"

#include <gtest/gtest.h>

#include <tuple>

#include "fixtures/temp_tree.h"
#include "fixtures/unity_assets.h"

namespace kestrine::game_skin {
namespace {

using testing::AssetBytes;
using testing::TempTree;
using testing::TestAssetFile;
using testing::TestObject;
using testing::TestTexture;

// These refer to table positions, so reordering kSkinSources breaks the tests. The first is the
// texture "Background (400ppu)", expected at path id 1277, the third the font Roboto-Regular; both
// live in resources.assets.
constexpr const SkinSource& kFrame = kSkinSources[0];
constexpr const SkinSource& kFont = kSkinSources[2];
// Failures of open_asset_file name the file. The parser and the texture decoder, called directly
// below, give a bare reason such as kUnreadable.
const std::string kUnreadableFile = "Could not read resources.assets: it is not in a format this Manager can read.";
// The explicit length is needed because the signature starts with a NUL, at which a plain literal
// would end.
const std::string kTrueType = std::string("\0\1\0\0", 4) + "glyphs";

// The defaults give a 4 × 4 BC1 texture without pixel bytes, enough for tests that only look
// objects up. The closing values are an empty stream name, stream offset and size 0, one image and
// dimension 2, the plain two-dimensional kind.
TestTexture named(std::string name, int32_t width = 4, int32_t height = 4, int32_t format = 10, std::string data = {}) {
  return TestTexture{std::move(name), width, height, format, std::move(data), {}, 0, 0, 1, 2};
}

// Flattens pixels into the byte order of the decoder's output, so a slice of that output can be
// compared directly.
std::vector<uint8_t> rgba(std::initializer_list<std::array<uint8_t, 4>> pixels) {
  std::vector<uint8_t> bytes;
  for (const auto& p : pixels) bytes.insert(bytes.end(), p.begin(), p.end());
  return bytes;
}

// One opened asset file in a temporary game data folder.
struct Opened {
  // Declared first because folder is made from it, and therefore destroyed last, after the
  // AssetFile that was opened inside it.
  TempTree tree;
  std::filesystem::path folder = tree.make_dir("Data");
  // Starts as a failure because the asset has to be on disk before it can be opened; the
  // constructor body replaces it.
  Result<AssetFile> file = fail("not opened");

  explicit Opened(const TestAssetFile& asset, std::string_view name = "resources.assets") {
    tree.write("Data/" + std::string(name), asset.build());
    file = open_asset_file(folder, name);
  }
};

// The parameters are the byte order of metadata and objects, and whether the metadata carries type
// trees that the parser has to skip.
class ByteOrderAndTypeTrees : public ::testing::TestWithParam<std::tuple<bool, bool>> {};

TEST_P(ByteOrderAndTypeTrees, FindsTexturesAndFontAmongOtherObjectsAndDecodesThem) {
  const auto [little_endian, type_trees] = GetParam();
  // 4 × 4: one red BC1 block. 8 × 8: four blocks, red, green / blue, white, as stored.
  TestTexture small{"Small", 4, 4, 10, testing::solid_bc1(0xF800, 1), {}, 0, 0, 1, 2};
  TestTexture large{"Background (400ppu)", 8, 8, 10,
                    testing::solid_bc1(0xF800, 1) + testing::solid_bc1(0x07E0, 1) + testing::solid_bc1(0x001F, 1) +
                        testing::solid_bc1(0xFFFF, 1),
                    {}, 0, 0, 1, 2};
  TestAssetFile asset;
  asset.little_endian = little_endian;
  asset.type_trees = type_trees;
  // Two decoys bear the wanted names under other classes: 114 uses the frame's name and 43 the
  // font's. A lookup that compared names alone could return either of them.
  asset.objects = {
      {5, 114, testing::named_object_data("Background (400ppu)", little_endian)},
      {6, 28, small.object_data(little_endian)},
      {7, 43, testing::named_object_data("Roboto-Regular", little_endian)},
      {1277, 28, large.object_data(little_endian)},
      {16274, 128, testing::font_object_data("Roboto-Regular", kTrueType, little_endian)},
  };
  Opened opened(asset);
  ASSERT_TRUE(opened.file) << opened.file.error().message;
  AssetFile& file = *opened.file;
  EXPECT_EQ(file.little_endian, little_endian);
  EXPECT_EQ(file.engine_major, 2022u);
  EXPECT_EQ(file.engine_minor, 3u);
  ASSERT_EQ(file.objects.size(), 3u);  // only Texture2D and Font are kept, in file order
  // Path id 5 is gone because of its class, so the first object kept is 6.
  EXPECT_EQ(file.objects[0].path_id, 6);
  EXPECT_EQ(file.objects[2].class_id, kFontClass);

  auto frame = find_source_object(file, kFrame);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->path_id, 1277);
  auto decoded = decode_texture(file, *frame);
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(decoded->width, 8u);
  EXPECT_EQ(decoded->height, 8u);
  // The output runs from the last decoded row: blue then white first, red then green last.
  auto at = [&](uint32_t x, uint32_t y) {
    // Four bytes per pixel, eight pixels per row: (3, 4) starts at byte (4 · 8 + 3) · 4 = 140.
    const uint8_t* p = &decoded->pixels[(y * 8 + x) * 4];
    return std::vector<uint8_t>(p, p + 4);
  };
  EXPECT_EQ(at(0, 0), rgba({{0, 0, 255, 255}}));
  EXPECT_EQ(at(7, 3), rgba({{255, 255, 255, 255}}));
  EXPECT_EQ(at(3, 4), rgba({{255, 0, 0, 255}}));
  EXPECT_EQ(at(4, 7), rgba({{0, 255, 0, 255}}));

  auto small_texture = decode_texture(file, file.objects[0]);
  ASSERT_TRUE(small_texture);
  EXPECT_EQ(small_texture->pixels.size(), 4u * 4 * 4);
  EXPECT_EQ(std::vector<uint8_t>(small_texture->pixels.begin(), small_texture->pixels.begin() + 4),
            rgba({{255, 0, 0, 255}}));

  auto font_object = find_source_object(file, kFont);
  ASSERT_TRUE(font_object);
  EXPECT_EQ(read_font_data(file, *font_object), kTrueType);
}

// Two booleans each way give four runs, so a byte order mistake that shows only in the type tree
// branch is caught too.
INSTANTIATE_TEST_SUITE_P(Layouts, ByteOrderAndTypeTrees,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()));

TEST(FindSourceObject, PrefersThePathIdThenTheFirstMatchInFileOrder) {
  const std::string frame = named("Background (400ppu)").object_data(true);
  // This name extends the wanted one, so a prefix comparison would accept it. Its row also uses
  // path id 1277, showing that the id alone is not enough: name and class have to agree as well.
  const std::string other = named("Background (400ppu) 2").object_data(true);
  struct Case {
    std::vector<TestObject> objects;
    // Empty means that the lookup must fail.
    std::optional<int64_t> found;
  } cases[] = {
      {{{9, 28, frame}}, 9},                                         // moved by a game update
      {{{3, 28, frame}, {1277, 28, frame}}, 1277},                   // the wanted path id wins
      {{{3, 28, frame}, {4, 28, frame}}, 3},                         // else the first in file order
      {{{1277, 28, other}}, std::nullopt},                           // a different name is not taken
      {{{1277, 128, testing::font_object_data("Background (400ppu)", kTrueType)}}, std::nullopt},  // nor a class
  };
  for (const Case& c : cases) {
    TestAssetFile asset;
    asset.objects = c.objects;
    Opened opened(asset);
    ASSERT_TRUE(opened.file);
    auto found = find_source_object(*opened.file, kFrame);
    if (c.found) {
      ASSERT_TRUE(found);
      EXPECT_EQ(found->path_id, *c.found);
    } else {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error().message, "resources.assets has no Background (400ppu).");
    }
  }
}

TEST(OpenAssetFile, RefusesHeadersAndMetadataItCannotRead) {
  TestAssetFile good;
  good.objects = {{1, 28, named("x").object_data(true)}};
  const std::string built = good.build();
  // Overwrites one 32-bit header field in a copy of the good file. Header numbers are big-endian
  // whatever order the metadata uses, hence the false. Offset 20 holds the metadata size.
  auto with_header = [&](size_t offset, uint32_t value) {
    std::string bytes = built;
    AssetBytes b(false);
    b.u32(value);
    bytes.replace(offset, 4, b.bytes());
    return bytes;
  };
  TestAssetFile old = good;
  old.format_version = 21;
  TestAssetFile no_objects;
  // The header takes 48 bytes, so 47 is one short and 60 leaves only 12 bytes of metadata. The 60
  // MiB row stays under the 64 MiB cap, so the file's real length is what refuses it.
  const std::string cases[] = {
      old.build(),
      built.substr(0, 47),                      // shorter than the header
      with_header(20, 64 * 1024 * 1024 + 1),    // metadata above 64 MiB
      with_header(20, 60 * 1024 * 1024),        // metadata the file does not hold
      built.substr(0, 60),                      // metadata cut short
  };
  for (const std::string& bytes : cases) {
    TempTree tree;
    tree.write("Data/resources.assets", bytes);
    auto file = open_asset_file(tree.path("Data"), "resources.assets");
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().message, kUnreadableFile);
  }
  TempTree tree;
  tree.write("Data/resources.assets", no_objects.build());
  // A file without objects is still a valid file: it opens with an empty list, and failing is left
  // to the lookup.
  auto empty = open_asset_file(tree.path("Data"), "resources.assets");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->objects.empty());
  auto missing = open_asset_file(tree.path("Data"), "sharedassets1.assets");
  ASSERT_FALSE(missing);
  // A file that cannot be opened gives the system's reason, not the format message.
  EXPECT_EQ(missing.error().message, "Could not open sharedassets1.assets: No such file or directory (os error 2)");
}

TEST(ParseAssetMetadata, RefusesHostileCountsWithoutAllocatingForThem) {
  auto metadata = [](auto&& fill) {
    AssetBytes b(true);
    // A valid beginning shared by the cases: version text with its NUL, a 32-bit number, and a
    // zero flag for no type trees. Any failure therefore comes from what fill appends.
    b.raw("2022.3.1f1").u8(0).u32(19).u8(0);
    fill(b);
    return b.bytes();
  };
  // A count of 0x7FFFFFFF with no entries behind it must be refused from the bytes that remain;
  // reserving room for it first would ask for billions of bytes.
  const std::string cases[] = {
      metadata([](AssetBytes& b) { b.i32(0x7FFFFFFF); }),                          // types to 2^31
      metadata([](AssetBytes& b) { b.i32(-1); }),                                  // a negative count
      metadata([](AssetBytes& b) { b.i32(0).i32(0x7FFFFFFF); }),                   // objects to 2^31
      metadata([](AssetBytes& b) { b.i32(1).i32(28).zeros(19).i32(1).u64(1).u64(0).u32(4).i32(1); }),  // type index
      metadata([](AssetBytes& b) { b.i32(1).i32(28).zeros(19).i32(1).u64(1).u64(0).u32(4).i32(-1); }),
  };
  for (const std::string& bytes : cases) {
    auto parsed = parse_asset_metadata(bytes, true);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message, kUnreadable);
  }
  // Type trees: node count and string buffer are skipped with checked arithmetic.
  AssetBytes trees(false);
  // The flag byte is 1 here, so the type entry is followed by a node count and a string buffer
  // size, both at the signed maximum. Multiplied by a record size, such a count no longer fits in
  // 32 bits.
  trees.raw("2022.3.1f1").u8(0).u32(19).u8(1).i32(1).i32(28).zeros(19).i32(0x7FFFFFFF).i32(0x7FFFFFFF);
  EXPECT_FALSE(parse_asset_metadata(trees.bytes(), false));
  EXPECT_FALSE(parse_asset_metadata("2022.3.1f1", true));  // no NUL after the version
}

// An odd version is not a parse failure: a missing or unreadable part counts as 0, and a plus sign
// before a number is tolerated. The outcome matters later, since decode_texture refuses some
// engine versions, 2022.1 and a bare 2022 among them.
TEST(ParseAssetMetadata, ReadsTheEngineVersion) {
  struct Case {
    std::string text;
    uint32_t major, minor;
  } cases[] = {{"2022.3.62f1", 2022, 3}, {"2022", 2022, 0}, {"6000.0.1", 6000, 0}, {"x.y", 0, 0}, {"2023.+2.1", 2023, 2}};
  for (const Case& c : cases) {
    AssetBytes b(true);
    // No types and no objects: the smallest metadata that still parses.
    b.raw(c.text).u8(0).u32(19).u8(0).i32(0).i32(0);
    auto parsed = parse_asset_metadata(b.bytes(), true);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(std::make_pair(parsed->engine_major, parsed->engine_minor), std::make_pair(c.major, c.minor)) << c.text;
  }
}

// A texture object alone in resources.assets, with optional stream files beside it.
Result<DecodedTexture> decode_one(const TestTexture& texture, std::string engine = "2022.3.62f1",
                                  std::vector<std::pair<std::string, std::string>> files = {}) {
  // Lives until the function returns, so the asset and its stream files are on disk during the
  // whole decoding.
  TempTree tree;
  TestAssetFile asset;
  asset.engine_version = std::move(engine);
  asset.objects = {{1277, 28, texture.object_data(true)}};
  tree.write("Data/resources.assets", asset.build());
  // Names are relative to the tree, not to Data, so a case can also place a file outside the data
  // folder.
  for (const auto& [name, bytes] : files) tree.write(name, bytes);
  KS_TRY_ASSIGN(file, open_asset_file(tree.path("Data"), "resources.assets"));
  return decode_texture(file, file.objects.at(0));
}

TEST(DecodeTexture, ReadsStreamedPixelsFromTheStreamFileAtItsOffset) {
  // Offset 5 steps over "12345" and size 8 takes exactly one BC1 block. The blue result shows that
  // neither the leading digits nor "tail" was decoded.
  TestTexture streamed{"t", 4, 4, 10, {}, "resources.assets.resS", 5, 8, 1, 2};
  auto decoded = decode_one(streamed, "2022.3.62f1",
                            {{"Data/resources.assets.resS", "12345" + testing::solid_bc1(0x001F, 1) + "tail"}});
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(std::vector<uint8_t>(decoded->pixels.begin(), decoded->pixels.begin() + 4), rgba({{0, 0, 255, 255}}));

  // Inline data never opens a stream file, even one that is named.
  TestTexture inline_data{"t", 4, 4, 10, testing::solid_bc1(0x001F, 1), "missing.resS", 0, 8, 1, 2};
  EXPECT_TRUE(decode_one(inline_data));
}

TEST(DecodeTexture, RefusesWhatItCannotRead) {
  const std::string block = testing::solid_bc1(0xFFFF, 1);
  // Starts from a texture that decodes and lets the caller change a copy, so a refusal can be
  // traced to the change.
  auto texture = [&](auto&& change) {
    TestTexture t{"t", 4, 4, 10, block, {}, 0, 0, 1, 2};
    change(t);
    return t;
  };
  // The inline bytes have to be cleared, because a texture that has them never looks at its
  // stream. The default size of 8 is one BC1 block.
  auto streamed = [&](std::string name, uint32_t size = 8) {
    return texture([&](TestTexture& t) {
      t.data.clear();
      t.stream_name = std::move(name);
      t.stream_size = size;
    });
  };
  // Stream files the names below would reach, had they been opened (the data folder's files are
  // found ignoring letter case, so "x.RESS" would reach Data/x.resS).
  const std::vector<std::pair<std::string, std::string>> reachable = {
      {"x.resS", block}, {"Data/sub/x.resS", block}, {"Data/x.resS", block}};
  // The defaults are an engine version that is accepted and the commonest reason, so a row states
  // only what differs.
  struct Case {
    std::string what;
    TestTexture texture;
    std::string engine = "2022.3.62f1";
    std::string_view reason = kUnreadable;
  } cases[] = {
      {"width 0", texture([](TestTexture& t) { t.width = 0; })},
      {"height above 16,384", texture([](TestTexture& t) { t.height = 16385; })},
      {"two images", texture([](TestTexture& t) { t.image_count = 2; })},
      {"a cube map", texture([](TestTexture& t) { t.dimension = 4; })},
      {"engine 2022.1", texture([](TestTexture&) {}), "2022.1.5f1"},
      {"engine without a minor version", texture([](TestTexture&) {}), "2022"},
      {"a parent folder", streamed("../x.resS")},
      {"a sub-folder", streamed("sub/x.resS")},
      {"a backslash", streamed("sub\\x.resS")},
      {"a drive", streamed("C:x.resS")},
      {"another letter case", streamed("x.RESS")},
      {"stream above 64 MiB", streamed("x.resS", 64 * 1024 * 1024 + 1)},
      {"stream past its file", streamed("x.resS", 9)},
      {"missing stream", streamed("gone.resS"), "2022.3.62f1", kStreamUnopenable},
      {"missing stream before the format", [&] {
         // Format 4 alone gives kUndecodedFormat, as the RGBA32 row shows. Getting
         // kStreamUnopenable here proves that the stream is opened before the format is judged.
         TestTexture t = streamed("gone.resS");
         t.format = 4;
         return t;
       }(), "2022.3.62f1", kStreamUnopenable},
      {"RGBA32", texture([](TestTexture& t) { t.format = 4; }), "2022.3.62f1", kUndecodedFormat},
      {"1 × 1 BC1 with 7 bytes", texture([&](TestTexture& t) { t.width = t.height = 1; t.data = block.substr(0, 7); })},
      {"5 × 5 BC3 with 63 bytes", texture([](TestTexture& t) { t.width = t.height = 5; t.format = 12; t.data = std::string(63, '\0'); })},
  };
  for (const Case& c : cases) {
    // The reachable files are present for each case, so a stream name with a folder, drive or
    // different case is refused for its spelling and not because nothing was there.
    auto decoded = decode_one(c.texture, c.engine, reachable);
    ASSERT_FALSE(decoded) << c.what;
    EXPECT_EQ(decoded.error().message, c.reason) << c.what;
  }

  // The smallest sizes that are enough, and the largest side.
  EXPECT_TRUE(decode_one(texture([&](TestTexture& t) { t.width = t.height = 1; t.data = block; })));
  // 5 pixels round up to 2 blocks per side, and 2 · 2 BC3 blocks of 16 bytes make 64; the refused
  // row above is one byte short.
  EXPECT_TRUE(decode_one(texture([](TestTexture& t) { t.width = t.height = 5; t.format = 12; t.data = std::string(64, '\0'); })));
  // 16384 / 4 = 4096 blocks in a single row, which sits exactly on the side limit that 16385
  // exceeds.
  auto wide = decode_one(texture([&](TestTexture& t) { t.width = 16384; t.data = testing::solid_bc1(0xFFFF, 4096); }));
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->pixels.size(), 16384u * 4 * 4);
}

// The decision rests on the first four bytes: 0 1 0 0, "OTTO" and "true" pass, while a collection
// and a WOFF file do not. The three-byte font is too short to hold a signature and must be refused
// without reading past its end.
TEST(ReadFontData, AcceptsTrueTypeAndOpenTypeOnly) {
  struct Case {
    std::string font;
    bool accepted;
  } cases[] = {{kTrueType, true}, {"OTTOcff", true}, {"true-apple", true}, {"ttcf-collection", false},
               {std::string("\0\1\0", 3), false}, {"wOFF....", false}};
  for (const Case& c : cases) {
    TempTree tree;
    TestAssetFile asset;
    asset.objects = {{16274, 128, testing::font_object_data("Roboto-Regular", c.font)}};
    tree.write("Data/resources.assets", asset.build());
    AssetFiles files;
    // Goes through read_skin_source so that the message also shows the object and file names it
    // puts around the reader's reason.
    auto font = read_skin_source(files, tree.path("Data"), kFont, read_font_data);
    if (c.accepted) {
      EXPECT_EQ(font, c.font);
    } else {
      ASSERT_FALSE(font);
      EXPECT_EQ(font.error().message, "Could not read Roboto-Regular from resources.assets: it holds no TrueType font.");
    }
  }
}

TEST(ReadSkinSource, OpensEachFileOnceAndNamesTheObjectInItsFailures) {
  TempTree tree;
  TestAssetFile asset;
  // 64 bytes are exactly 4 · 4 pixels of 4 bytes, so the texture is complete and its format is the
  // only ground for refusal.
  asset.objects = {{1277, 28, named("Background (400ppu)", 4, 4, 4, std::string(64, '\0')).object_data(true)},
                   {16274, 128, testing::font_object_data("Roboto-Regular", kTrueType)},
                   {99, 28, named("Huge").object_data(true)}};
  tree.write("Data/resources.assets", asset.build());
  AssetFiles files;
  // The reader handed in decides what a source becomes. A decoding failure leaves through KS_TRY,
  // so "png" is returned only for a texture that decodes.
  auto frame = read_skin_source(files, tree.path("Data"), kFrame, [](AssetFile& f, const AssetObject& o) -> Result<std::string> {
    KS_TRY(decode_texture(f, o));
    return std::string("png");
  });
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().message,
            "Could not read Background (400ppu) from resources.assets: its texture format is one this Manager does not decode.");
  // The second source of the same file is served by the opening the first one made.
  std::filesystem::remove(tree.path("Data/resources.assets"));
  // With the name gone from the folder, a second opening would fail, so this success depends on
  // the entry kept in files.
  EXPECT_EQ(read_skin_source(files, tree.path("Data"), kFont, read_font_data), kTrueType);
  EXPECT_EQ(files.size(), 1u);

  // An object whose stated range lies past the end of the file, or overflows, is unreadable.
  AssetFile& file = files.begin()->second;
  // The start is the largest 64-bit value, and adding 16 wraps round to 15. A check on the sum
  // alone would therefore accept it.
  EXPECT_FALSE(read_object_bytes(file, AssetObject{1, ~uint64_t{0}, 16, 28}, kReadLimit));
  // Here the start is harmless but the length, just under 4 GiB, runs far past the end of this
  // small file.
  EXPECT_FALSE(read_object_bytes(file, AssetObject{1, 0, 0xFFFFFFFF, 28}, kReadLimit));
}

}  // namespace
}  // namespace kestrine::game_skin
