// The game skin cache and the `read_game_skin` command: the frame mask, the title backdrop and the
// game's font, made from the game's asset files and kept in the folder "game-skin" of the local
// application folder with a manifest, "sources.json", of the game files they were made from. While
// those files and the cache are unchanged the cache is reused without opening the game's files.
//
// No lock guards the cache: each file is replaced whole by a move, so a reader always sees one
// complete version, and "sources.json" is removed before a rebuild and written last, so a rebuild
// that stops part-way is rebuilt on the next call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "base/result.h"
#include "game_skin/asset_file.h"

namespace kestrine::game_skin {

inline constexpr std::string_view kCacheFolderName = "game-skin";
inline constexpr std::string_view kManifestName = "sources.json";
inline constexpr std::string_view kFrameMaskName = "frame-mask.png";
inline constexpr std::string_view kBackdropName = "title-backdrop.png";
inline constexpr std::string_view kFontName = "roboto.ttf";
inline constexpr std::string_view kGameDataFolderName = "SonsOfTheForest_Data";
inline constexpr uint32_t kManifestFormat = 2;

// One game file the skin was made from, as found.
struct Stamp {
  std::string path;       // the full path as text
  uint64_t size = 0;      // bytes
  uint64_t modified = 0;  // last write, whole seconds since 1970

  friend bool operator==(const Stamp&, const Stamp&) = default;
};

struct Manifest {
  uint32_t format = kManifestFormat;
  std::vector<Stamp> sources;
  bool font = false;
  uint64_t built = 0;  // milliseconds since 1970

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// The answer of `read_game_skin`.
struct GameSkin {
  std::string revision;  // the first 16 hexadecimal digits of the SHA-256 of "sources.json"
  bool font = false;

  friend bool operator==(const GameSkin&, const GameSkin&) = default;
};

const json::RecordDesc<Stamp>& json_record(const Stamp&);
const json::RecordDesc<Manifest>& json_record(const Manifest&);
const json::RecordDesc<GameSkin>& json_record(const GameSkin&);

// The current time in milliseconds since 1970, 0 before it.
using MillisecondClock = std::function<uint64_t()>;
uint64_t unix_milliseconds();

// The game files a skin is made from, relative to the game data folder: each source's asset file
// and its ".resS" stream file, each once, in source order.
std::vector<std::string> source_file_names();

// The stamp of a game file, none when it cannot be examined or its time lies before 1970.
std::optional<Stamp> stamp_source(const std::filesystem::path& data_folder, std::string_view name);

// Reuses the cache when its manifest matches the game files and its files are all there, else
// rebuilds it. Failures: a skin source's message, or "Could not save the Sons of the Forest skin in
// Manager's data folder: {}".
Result<GameSkin> build_game_skin(const std::filesystem::path& cache_folder, const std::filesystem::path& data_folder,
                                 const MillisecondClock& now = unix_milliseconds);

// Processors for read_skin_source: the PNG of the frame mask (the texture's alpha, halved in each
// direction, as grey 255 with alpha) and of the backdrop (the texture as it is).
Result<std::string> make_frame_mask(AssetFile& file, const AssetObject& object);
Result<std::string> make_title_backdrop(AssetFile& file, const AssetObject& object);

// The mask of a decoded texture: max(1, w / 2) × max(1, h / 2) grey-and-alpha pixel pairs, each
// alpha the rounded mean of the four source alphas it covers.
std::vector<uint8_t> frame_mask_pixels(const DecodedTexture& texture, uint32_t& mask_width, uint32_t& mask_height);

enum class PngColour { GreyAlpha = 4, Rgba = 6 };
// An 8-bit PNG; fails with "the image could not be encoded".
Result<std::string> encode_png(uint32_t width, uint32_t height, PngColour colour, const std::vector<uint8_t>& pixels);

// Writes the file through a staging file ".tmp" + 6 characters in the folder, flushed and moved
// over the file. Fails with the system error.
Status write_cache_file(const std::filesystem::path& cache_folder, std::string_view name, std::string_view bytes);

// The whole file, none when it is no ordinary file, cannot be read or holds more than `limit` bytes.
std::optional<std::string> read_cache_file(const std::filesystem::path& file, uint64_t limit);

bool has_cached_font(const std::filesystem::path& cache_folder);

std::string skin_revision(std::string_view manifest_bytes);

// The `read_game_skin` command for the installation of `executable`, with the cache in
// `local_folder`/game-skin (the application's local folder when none is given).
Result<GameSkin> read_game_skin(std::string_view executable,
                                const std::optional<std::filesystem::path>& local_folder = std::nullopt,
                                const MillisecondClock& now = unix_milliseconds);

}  // namespace kestrine::game_skin
