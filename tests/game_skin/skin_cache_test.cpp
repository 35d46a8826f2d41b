/*
 * Exercises the skin cache against a fake game folder in a temporary tree: build_game_skin turns
 * the asset files into two PNGs, a font and a manifest, and the tests read these back from disk. A
 * skin's revision is computed from the manifest text, which holds the build time, so the fixture's
 * ticking clock gives a rebuild a new revision while a reuse keeps the old one. The tests tell the
 * two apart that way. Others cover the mask arithmetic, the entry point that takes an executable
 * path, and the answers to file requests.
 */
#include "game_skin/skin_cache.h"

#include <png.h>
#include <sys/stat.h>
#include <utime.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "fixtures/temp_tree.h"
#include "fixtures/unity_assets.h"
#include "game_skin/skin_server.h"
#include "installations/installation_identity.h"

namespace kestrine::game_skin {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempTree;

// Stays at 0 × 0 without pixels when the header cannot be read, so a width check in the caller
// catches a missing or broken file.
struct Png {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> pixels;
};

// Reads a PNG back in the layout it was written with (grey-alpha or RGBA).
Png read_png(const std::string& bytes, bool rgba) {
  // libpng's simplified API needs the struct zeroed and the version set before the first call.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  Png png;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return png;
  // The format is set between the two read calls: beginning the read fills in the file's own
  // format, and PNG_IMAGE_SIZE below depends on the chosen one. A 4 × 4 image takes 32 bytes as
  // grey-alpha and 64 as RGBA.
  image.format = rgba ? PNG_FORMAT_RGBA : PNG_FORMAT_GA;
  png.width = image.width;
  png.height = image.height;
  png.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, png.pixels.data(), 0, nullptr)) png.pixels.clear();
  return png;
}

// Sets the access and modification times to the same whole second. ASSERT_EQ needs a void function
// and leaves only this helper, not the calling test.
void set_modified(const fs::path& file, time_t seconds) {
  struct utimbuf times{seconds, seconds};
  ASSERT_EQ(::utime(file.c_str(), &times), 0);
}

// A player installation with the skin's game files, and a clock that moves on every build.
class SkinCacheTest : public ::testing::Test {
 protected:
  // Members are initialised in the order declared: game and cache need the tree, and data needs
  // game.
  TempTree tree;
  fs::path game = tree.make_dir("Games/Sons");
  fs::path data = game / "SonsOfTheForest_Data";
  fs::path cache = tree.path("local/game-skin");
  uint64_t clock = 1'700'000'000'000;
  // Returns the value before the increment, so the first reading is exactly 1700000000000, the
  // build time the manifest test expects.
  MillisecondClock now = [this] { return clock++; };

  // The modification times are pinned because the manifest records them; without this its text
  // could not be predicted. The fake game starts without a resources.assets.resS, which a later
  // test adds and removes.
  void SetUp() override {
    tree.write("Games/Sons/SonsOfTheForest.exe", "MZ");
    testing::SkinGame{}.write(data);
    for (const char* name : {"resources.assets", "sharedassets1.assets", "sharedassets1.assets.resS"}) {
      set_modified(data / name, 1'600'000'000);
    }
  }

  // Reads the data member at each call, so a test can point it at another folder between builds.
  Result<GameSkin> build() { return build_game_skin(cache, data, now); }
  std::string manifest() { return read_file(cache / "sources.json"); }
};

TEST_F(SkinCacheTest, BuildsTheMaskTheBackdropAndTheFontWithAManifest) {
  auto skin = build();
  ASSERT_TRUE(skin) << skin.error().message;
  EXPECT_TRUE(skin->font);
  EXPECT_EQ(skin->revision, skin_revision(manifest()));
  EXPECT_EQ(skin->revision.size(), 16u);

  // The doubled braces are fmt's escape for literal JSON braces. The pattern reaches the lambda as
  // an ordinary string view, hence fmt::runtime in place of a format string checked at compile
  // time.
  constexpr std::string_view stamp = R"({{"path":"{}","size":{},"modified":1600000000}})";
  auto stamp_of = [&](const char* name) { return fmt::format(fmt::runtime(stamp), (data / name).string(), fs::file_size(data / name)); };
  // Compares the whole text, so key order, spacing and source order are all fixed. The absent
  // resources.assets.resS gets no entry, and the modification times are in seconds while the build
  // time is in milliseconds.
  EXPECT_EQ(manifest(), fmt::format(R"({{"format":2,"sources":[{},{},{}],"font":true,"built":1700000000000}})",
                                    stamp_of("resources.assets"), stamp_of("sharedassets1.assets"),
                                    stamp_of("sharedassets1.assets.resS")));

  // The 8 × 8 frame's first stored block (the bottom-left of the flipped image) is transparent:
  // the 4 × 4 mask is grey 255 throughout, alpha 0 in its bottom-left quarter.
  Png mask = read_png(read_file(cache / "frame-mask.png"), false);
  // These sizes must hold before the loop indexes the pixels.
  ASSERT_EQ(mask.width, 4u);
  ASSERT_EQ(mask.height, 4u);
  for (uint32_t y = 0; y < 4; ++y) {
    for (uint32_t x = 0; x < 4; ++x) {
      EXPECT_EQ(mask.pixels[(y * 4 + x) * 2], 255);
      // Two bytes per pixel, row 0 at the top: pixel x 1, y 3 has its grey at byte 26 and its
      // alpha at 27, which must be 0. Its neighbour at x 2 must have 255.
      EXPECT_EQ(mask.pixels[(y * 4 + x) * 2 + 1], y >= 2 && x < 2 ? 0 : 255) << x << "," << y;
    }
  }
  Png backdrop = read_png(read_file(cache / "title-backdrop.png"), true);
  ASSERT_EQ(backdrop.width, 4u);
  // Steps one RGBA pixel at a time; the whole picture must be a single colour.
  for (size_t i = 0; i < backdrop.pixels.size(); i += 4) {
    EXPECT_EQ(std::vector<uint8_t>(backdrop.pixels.begin() + i, backdrop.pixels.begin() + i + 4),
              (std::vector<uint8_t>{64, 128, 192, 254}));
  }
  // The font is copied byte for byte. The folder then holds four entries: the two pictures, the
  // font and the manifest.
  EXPECT_EQ(read_file(cache / "roboto.ttf"), testing::SkinGame{}.font);
  // No staging file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(cache), fs::directory_iterator()), 4);
}

TEST_F(SkinCacheTest, ReusesAnUnchangedCacheWithoutWriting) {
  auto first = build();
  ASSERT_TRUE(first);
  // The game's files may even be unreadable now: a reuse does not open them.
  fs::permissions(data / "resources.assets", fs::perms::none);
  // Taken after the first build, so a manifest written again by the second call would show as a
  // later time.
  const auto written = fs::last_write_time(cache / "sources.json");
  auto second = build();
  ASSERT_TRUE(second) << second.error().message;
  // A rebuild would have read a later clock value and got another revision, so equality means the
  // first skin was returned.
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(fs::last_write_time(cache / "sources.json"), written);
  fs::permissions(data / "resources.assets", fs::perms::owner_all);
}

// The cases share one fixture and run in order: the removed stream file is the one added by the
// case before it.
TEST_F(SkinCacheTest, RebuildsWhenTheGameFilesOrTheCacheChange) {
  struct Case {
    std::string what;
    std::function<void()> change;
  } cases[] = {
      {"a newer backdrop file", [&] { set_modified(data / "sharedassets1.assets", 1'600'000'001); }},
      {"an added stream file", [&] { tree.write("Games/Sons/SonsOfTheForest_Data/resources.assets.resS", "x"); }},
      {"a removed stream file", [&] { fs::remove(data / "resources.assets.resS"); }},
      {"a deleted font", [&] { fs::remove(cache / "roboto.ttf"); }},
      {"a deleted mask", [&] { fs::remove(cache / "frame-mask.png"); }},
      {"a manifest with another key", [&] {
         // Position 1 is just after the opening brace, so the text is still valid JSON. An unknown
         // key alone must make the manifest unusable.
         std::string text = manifest();
         text.insert(1, R"("extra":1,)");
         tree.write("local/game-skin/sources.json", text);
       }},
      {"a manifest of format 1", [&] {
         std::string text = manifest();
         // The replaced text, key, colon and digit together, is 10 characters long.
         text.replace(text.find(R"("format":2)"), 10, R"("format":1)");
         tree.write("local/game-skin/sources.json", text);
       }},
      {"a manifest with trailing text", [&] { tree.write("local/game-skin/sources.json", manifest() + " x"); }},
  };
  for (const Case& c : cases) {
    // Settles whatever the previous case left behind, so that the change below is the sole reason
    // for the next rebuild.
    auto before = build();
    ASSERT_TRUE(before) << c.what;
    c.change();
    auto after = build();
    ASSERT_TRUE(after) << c.what << ": " << after.error().message;
    // Where only the cache was damaged, the sources are the same as before and the build time is
    // what makes the revision differ.
    EXPECT_NE(after->revision, before->revision) << c.what;
    EXPECT_EQ(after->revision, skin_revision(manifest())) << c.what;
    EXPECT_TRUE(fs::exists(cache / "roboto.ttf")) << c.what;
  }

  // Moving the installation changes every path.
  auto before = build();
  // A rename keeps sizes and modification times, so only the paths in the manifest can show that
  // the sources are different ones.
  fs::rename(tree.path("Games/Sons"), tree.path("Games/Moved"));
  data = tree.path("Games/Moved/SonsOfTheForest_Data");
  auto moved = build();
  ASSERT_TRUE(moved);
  EXPECT_NE(moved->revision, before->revision);
  EXPECT_NE(manifest().find("Games/Moved/"), std::string::npos);
}

TEST_F(SkinCacheTest, AGameWithoutAReadableFontStillHasASkin) {
  ASSERT_TRUE(build());
  // This variant of the fake game yields no font. The first build left a roboto.ttf in the cache,
  // which the second must delete and not merely omit from the manifest.
  testing::SkinGame{false}.write(data);
  auto skin = build();
  ASSERT_TRUE(skin) << skin.error().message;
  EXPECT_FALSE(skin->font);
  EXPECT_FALSE(fs::exists(cache / "roboto.ttf"));  // the old font is gone
  EXPECT_NE(manifest().find(R"("font":false)"), std::string::npos);

  // A stray font while the manifest says none: rebuilt, and deleted again.
  tree.write("local/game-skin/roboto.ttf", "stray");
  auto again = build();
  ASSERT_TRUE(again);
  // Sources and font flag match the previous manifest; the new build time alone changes the
  // revision.
  EXPECT_NE(again->revision, skin->revision);
  EXPECT_FALSE(fs::exists(cache / "roboto.ttf"));
}

TEST_F(SkinCacheTest, AFailedWriteLeavesNoManifestSoTheNextCallRebuilds) {
  ASSERT_TRUE(build());
  const std::string old_mask = read_file(cache / "frame-mask.png");
  // A folder in the backdrop's place: the move over it fails after the new mask is in place.
  fs::remove(cache / "title-backdrop.png");
  // Writing a file beneath it turns title-backdrop.png into a folder, and a file cannot be renamed
  // over a folder: the system answers EISDIR, error 21.
  tree.write("local/game-skin/title-backdrop.png/keep", "");
  // A new modification time makes the existing manifest stale as well.
  set_modified(data / "resources.assets", 1'600'000'005);
  auto failed = build();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message,
            "Could not save the Sons of the Forest skin in Manager's data folder: Is a directory (os error 21)");
  // The first build's manifest must be gone too, or it would vouch for a mixture of new and old
  // files.
  EXPECT_FALSE(fs::exists(cache / "sources.json"));
  EXPECT_TRUE(fs::exists(cache / "frame-mask.png"));
  // Searching backwards from position 0 can match only at the start, so this tests for the prefix
  // ".tmp".
  for (const auto& entry : fs::directory_iterator(cache)) EXPECT_NE(entry.path().filename().string().rfind(".tmp", 0), 0u);

  // The folder holds a file, so a plain remove would fail.
  fs::remove_all(cache / "title-backdrop.png");
  auto rebuilt = build();
  ASSERT_TRUE(rebuilt) << rebuilt.error().message;
  EXPECT_TRUE(fs::is_regular_file(cache / "title-backdrop.png"));
}

TEST_F(SkinCacheTest, SourceFailuresEndTheBuildWithTheirMessage) {
  fs::remove(data / "sharedassets1.assets.resS");
  auto no_stream = build();
  ASSERT_FALSE(no_stream);
  EXPECT_EQ(no_stream.error().message,
            "Could not read Blurred Title Screen from sharedassets1.assets: its texture data file could not be opened.");
  // Both files are missing now, and the message names resources.assets, so that one is reported
  // before the missing stream file.
  fs::remove(data / "resources.assets");
  auto no_file = build();
  ASSERT_FALSE(no_file);
  EXPECT_EQ(no_file.error().message, "Could not open resources.assets: No such file or directory (os error 2)");
  // Neither failed build may create even the cache folder: the sources are read before anything is
  // written.
  EXPECT_FALSE(fs::exists(cache));
}

// Each output alpha is the sum of a 2 × 2 block plus 2, divided by 4. For 0, 0, 0, 255 that is 257
// / 4 = 64; for 255, 255, 255, 254 it is 1021 / 4 = 255. In the 3 × 5 case (0 + 4 + 8 + 12 + 2) /
// 4 = 6 and (16 + 20 + 24 + 28 + 2) / 4 = 22, while the odd last column and row are dropped. A
// side of 1 stays 1.
TEST(FrameMask, HalvesTheAlphaWithARoundedMean) {
  auto texture = [](uint32_t w, uint32_t h, std::vector<uint8_t> alphas) {
    DecodedTexture t{{}, w, h};
    // The colour 1, 2, 3 is a marker that must not reach the mask, whose grey is 255 throughout.
    for (uint8_t a : alphas) t.pixels.insert(t.pixels.end(), {1, 2, 3, a});
    return t;
  };
  struct Case {
    DecodedTexture texture;
    uint32_t width, height;
    std::vector<uint8_t> alphas;
  } cases[] = {
      {texture(2, 2, {0, 0, 0, 255}), 1, 1, {64}},
      {texture(2, 2, {255, 255, 255, 254}), 1, 1, {255}},
      {texture(1, 1, {77}), 1, 1, {77}},
      // 3 × 5: one column (columns 0 and 1), two rows; the last row averages rows 2 and 3.
      {texture(3, 5, {0, 4, 100, 8, 12, 100, 16, 20, 100, 24, 28, 100, 200, 200, 200}), 1, 2, {6, 22}},
  };
  for (const Case& c : cases) {
    // Both are outputs of frame_mask_pixels.
    uint32_t w = 0, h = 0;
    std::vector<uint8_t> mask = frame_mask_pixels(c.texture, w, h);
    EXPECT_EQ(w, c.width);
    EXPECT_EQ(h, c.height);
    std::vector<uint8_t> alphas, greys;
    for (size_t i = 0; i < mask.size(); i += 2) {
      greys.push_back(mask[i]);
      alphas.push_back(mask[i + 1]);
    }
    EXPECT_EQ(alphas, c.alphas);
    EXPECT_EQ(greys, std::vector<uint8_t>(c.alphas.size(), 255));
  }
}

TEST_F(SkinCacheTest, TheCommandReadsOnlyAPlayerInstallation) {
  const fs::path local = tree.path("local-app");
  auto skin = read_game_skin((game / "SonsOfTheForest.exe").string(), local, now);
  ASSERT_TRUE(skin) << skin.error().message;
  EXPECT_TRUE(fs::exists(local / "game-skin/sources.json"));

  // The server executable exists on disk, so its refusal comes from its kind and not from a
  // missing file.
  tree.write("Servers/DS/SonsOfTheForestDS.exe", "MZ");
  const fs::path other = tree.path("other-local");
  struct Case {
    std::string executable, message;
  } cases[] = {
      {tree.path("Servers/DS/SonsOfTheForestDS.exe").string(),
       "The Sons of the Forest skin is read from the game, not from a dedicated server."},
      {tree.path("Games/Sons/Game.exe").string(), "Select SonsOfTheForest.exe or SonsOfTheForestDS.exe."},
      {"relative/SonsOfTheForest.exe", "Select an ordinary absolute path to the game or dedicated-server executable."},
  };
  for (const Case& c : cases) {
    auto refused = read_game_skin(c.executable, other, now);
    ASSERT_FALSE(refused) << c.executable;
    EXPECT_EQ(refused.error().message, c.message);
  }
  // An installation that does not resolve gives the inspection's problem.
  const std::string gone = tree.path("Games/Sons/Gone/SonsOfTheForest.exe").string();
  auto missing = read_game_skin(gone, other, now);
  ASSERT_FALSE(missing);
  // Takes the expected text from the inspection itself, so both callers must report the same
  // problem.
  EXPECT_EQ(missing.error().message, installations::inspect_installation(gone)->problem.value());
  EXPECT_FALSE(fs::exists(other));  // refused before anything was written
}

// The game opens its files ignoring letter case, and so does the skin: a data folder and files
// spelled otherwise (a copy made on a case-insensitive disk) still give the skin.
TEST_F(SkinCacheTest, ReadsTheGameFilesWhateverTheirLetterCase) {
  // The files are renamed first, because data names a folder that no longer exists once the folder
  // itself is renamed.
  fs::rename(data / "resources.assets", data / "RESOURCES.ASSETS");
  fs::rename(data / "sharedassets1.assets.resS", data / "SharedAssets1.Assets.RESS");
  fs::rename(data, game / "sonsoftheforest_data");
  auto skin = read_game_skin((game / "SonsOfTheForest.exe").string(), tree.path("local-app"), now);
  ASSERT_TRUE(skin) << skin.error().message;
  EXPECT_TRUE(skin->font);
  // The manifest records the spelling found on disk, not the one the code asks for.
  EXPECT_NE(read_file(tree.path("local-app/game-skin/sources.json")).find("RESOURCES.ASSETS"), std::string::npos);
}

TEST_F(SkinCacheTest, TheSchemeServesExactlyTheThreeFiles) {
  EXPECT_EQ(skin_file_answer(cache, "/frame-mask.png").status, 404);  // before the first build
  ASSERT_TRUE(build());
  // The query does not take part in finding the file, and this made-up value need not match the
  // current revision.
  auto served = skin_file_answer(cache, "/frame-mask.png?v=0123456789abcdef");
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.content_type, "image/png");
  EXPECT_EQ(served.body, read_file(cache / "frame-mask.png"));
  EXPECT_EQ(skin_file_answer(cache, "//title-backdrop.png").content_type, "image/png");
  auto font = skin_file_answer(cache, "/roboto.ttf");
  EXPECT_EQ(font.content_type, "font/ttf");
  EXPECT_EQ(font.body, testing::SkinGame{}.font);

  // Names must match exactly: letter case counts, percent escapes are not decoded and parent
  // segments are not resolved. The manifest lies in the same folder but is not served.
  for (const char* path : {"/Frame-Mask.png", "/sources.json", "/", "", "/sub/frame-mask.png", "/frame%2Dmask.png",
                           "/../game-skin/frame-mask.png"}) {
    auto refused = skin_file_answer(cache, path);
    EXPECT_EQ(refused.status, 404) << path;
    EXPECT_TRUE(refused.body.empty());
    EXPECT_TRUE(refused.content_type.empty());
  }
  // Without a cache folder the answer is the same 404.
  EXPECT_EQ(skin_file_answer(std::nullopt, "/frame-mask.png").status, 404);
  // The font was served a moment ago; once deleted it must give 404, so no copy of it may be kept
  // in memory.
  fs::remove(cache / "roboto.ttf");
  EXPECT_EQ(skin_file_answer(cache, "/roboto.ttf").status, 404);
}

}  // namespace
}  // namespace kestrine::game_skin
