// Reading the game skin's three objects out of the game's Unity serialized files ("asset files"):
// the header and object table of an asset file, the object whose name and class match a source,
// and from it a decoded texture (inline or from its ".resS" stream file) or the embedded font.
//
// The files come from the game folder and may be damaged or hostile. Every read is bounded and
// checked against the file's size before anything is allocated by a size the file states, and
// everything not understood is refused with one fixed reason.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"

namespace kestrine::game_skin {

inline constexpr int32_t kTexture2DClass = 28;
inline constexpr int32_t kFontClass = 128;

// The reasons that end "Could not read {object} from {file}: {reason}.".
inline constexpr std::string_view kUnreadable = "it is not in a format this Manager can read";
inline constexpr std::string_view kStreamUnopenable = "its texture data file could not be opened";
inline constexpr std::string_view kUndecodedFormat = "its texture format is one this Manager does not decode";
inline constexpr std::string_view kNoTrueTypeFont = "it holds no TrueType font";

// Metadata, object data and stream data are each read up to this many bytes.
inline constexpr uint64_t kReadLimit = 64 * 1024 * 1024;
// The bytes of an object read to compare its name.
inline constexpr uint64_t kNameReadLimit = 260;
inline constexpr int32_t kMaxTextureSide = 16384;

struct SkinSource {
  std::string_view output_file;
  std::string_view object_name;
  std::string_view asset_file;  // relative to the game data folder
  int64_t path_id;
  int32_t class_id;
};

inline constexpr std::array<SkinSource, 3> kSkinSources = {{
    {"frame-mask.png", "Background (400ppu)", "resources.assets", 1277, kTexture2DClass},
    {"title-backdrop.png", "Blurred Title Screen", "sharedassets1.assets", 14, kTexture2DClass},
    {"roboto.ttf", "Roboto-Regular", "resources.assets", 16274, kFontClass},
}};

// One Texture2D or Font object of an asset file's object table.
struct AssetObject {
  int64_t path_id = 0;
  uint64_t byte_start = 0;  // relative to the file's data offset
  uint32_t byte_size = 0;
  int32_t class_id = 0;

  friend bool operator==(const AssetObject&, const AssetObject&) = default;
};

struct AssetMetadata {
  uint32_t engine_major = 0;
  uint32_t engine_minor = 0;
  std::vector<AssetObject> objects;  // Texture2D and Font objects only, in file order
};

struct AssetFile {
  std::filesystem::path folder;  // where its texture stream files lie
  std::vector<AssetObject> objects;
  UniqueFd file;
  uint32_t engine_major = 0;
  uint32_t engine_minor = 0;
  uint64_t data_offset = 0;
  bool little_endian = true;
};

// The asset files one build has opened, by the name in the source table.
using AssetFiles = std::map<std::string, AssetFile, std::less<>>;

// Pixels as red, green, blue, alpha bytes, the texture's rows last to first.
struct DecodedTexture {
  std::vector<uint8_t> pixels;
  uint32_t width = 0;
  uint32_t height = 0;
};

// Turns a found object into a result; a failure's message is the reason.
using SourceProcessor = std::function<Result<std::string>(AssetFile&, const AssetObject&)>;

// Opens the source's asset file when the build has not yet, finds the object and runs the
// processor. Messages: "Could not open {}: {}", "Could not read {}: {}.", "{} has no {}.",
// "Could not read {} from {}: {}.".
Result<std::string> read_skin_source(AssetFiles& files, const std::filesystem::path& data_folder,
                                     const SkinSource& source, const SourceProcessor& processor);

Result<DecodedTexture> decode_texture(AssetFile& file, const AssetObject& object);
Result<std::string> read_font_data(AssetFile& file, const AssetObject& object);

// The steps below, for the tests and the fuzz target.
Result<AssetFile> open_asset_file(const std::filesystem::path& data_folder, std::string_view name);
// The header and metadata of an open asset file; fails with the reason alone.
Result<AssetFile> read_asset_file(UniqueFd file, std::filesystem::path folder);
Result<AssetMetadata> parse_asset_metadata(std::string_view metadata, bool little_endian);
Result<AssetObject> find_source_object(AssetFile& file, const SkinSource& source);
bool object_matches_source(AssetFile& file, const AssetObject& object, const SkinSource& source);
Result<std::string> read_object_bytes(AssetFile& file, const AssetObject& object, uint64_t limit);
Result<std::string> read_texture_stream(const std::filesystem::path& folder, std::string_view name,
                                        uint64_t offset, uint64_t size);

}  // namespace kestrine::game_skin
