/*
 * Makes the skin files from the game's asset files, or reuses those already in the cache, and
 * answers with a revision that names that state of the cache. read_game_skin settles the cache
 * folder and the installation, then hands over to build_game_skin, which stamps the source files,
 * compares the stamps with the manifest and, on a mismatch, decodes everything into memory before
 * it writes. The manifest is the mark of a complete cache: the other files count only while it is
 * present and matches. The revision is a hash of the manifest's exact bytes, so both the reuse
 * path and the rebuild path must hash what is on disk.
 */
#include "game_skin/skin_cache.h"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include <fmt/format.h>

#include "base/durable_write.h"
#include "base/safe_fs.h"
#include "base/sha256.h"
#include "base/temp_name.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "installations/installation_identity.h"
#include "platform/known_folders.h"

namespace kestrine::game_skin {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEncodeFailure = "the image could not be encoded";
constexpr std::string_view kStagingPrefix = ".tmp";
// "sources.json" is a few hundred bytes; anything far larger is not ours and is rebuilt.
constexpr uint64_t kManifestReadLimit = 1024 * 1024;

// With the error_code overload nothing is thrown: a missing file, a folder and a failed lookup are
// all simply false.
bool is_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

Error save_error(const Error& system_error) {
  return Error(fmt::format("Could not save the Sons of the Forest skin in Manager's data folder: {}",
                           system_error.message));
}

// The cache as it stands, when it still matches the fresh stamps.
std::optional<GameSkin> reusable_cache(const fs::path& cache_folder, const std::vector<Stamp>& stamps) {
  auto bytes = read_cache_file(cache_folder / kManifestName, kManifestReadLimit);
  if (!bytes) return std::nullopt;
  auto manifest = json::from_text<Manifest>(*bytes);
  // The stamps are compared as a whole list, order included, so a source file that appears,
  // disappears or changes its path, size or time forces a rebuild.
  if (!manifest || manifest->format != kManifestFormat || manifest->sources != stamps) return std::nullopt;
  if (!is_file(cache_folder / kFrameMaskName) || !is_file(cache_folder / kBackdropName)) return std::nullopt;
  // The font has to agree both ways: a manifest that says true needs the file, and one that says
  // false needs it absent.
  if (has_cached_font(cache_folder) != manifest->font) return std::nullopt;
  // Hashes the bytes as read, not a manifest written out again, so the revision equals the one
  // returned when they were saved.
  return GameSkin{skin_revision(*bytes), manifest->font};
}

void remove_quietly(const fs::path& file) { (void)::unlink(file.c_str()); }

}  // namespace

// The argument only selects the overload and is not read. The description is built on the first
// call and kept, so the returned reference stays valid.
const json::RecordDesc<Stamp>& json_record(const Stamp&) {
  static const json::RecordDesc<Stamp> desc{"Stamp",
                                            {json::field("path", &Stamp::path), json::field("size", &Stamp::size),
                                             json::field("modified", &Stamp::modified)}};
  return desc;
}

// The text made from these fields is what skin_revision hashes. `built` is among them, so
// rebuilding from unchanged game files at another time still gives a new revision.
const json::RecordDesc<Manifest>& json_record(const Manifest&) {
  static const json::RecordDesc<Manifest> desc{
      "Manifest",
      {json::field("format", &Manifest::format), json::field("sources", &Manifest::sources),
       json::field("font", &Manifest::font), json::field("built", &Manifest::built)}};
  return desc;
}

const json::RecordDesc<GameSkin>& json_record(const GameSkin&) {
  static const json::RecordDesc<GameSkin> desc{
      "GameSkin", {json::field("revision", &GameSkin::revision), json::field("font", &GameSkin::font)}};
  return desc;
}

uint64_t unix_milliseconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives a negative count, which the cast alone would turn into a huge
  // number.
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

std::vector<std::string> source_file_names() {
  std::vector<std::string> names;
  for (const SkinSource& source : kSkinSources) {
    for (std::string name : {std::string(source.asset_file), std::string(source.asset_file) + ".resS"}) {
      // Sources may share an asset file, so a name is added only once: asset files a, b, a give a,
      // a.resS, b, b.resS. The order decides the order of the stamps and must stay stable for the
      // manifest comparison.
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    }
  }
  return names;
}

std::optional<Stamp> stamp_source(const fs::path& data_folder, std::string_view name) {
  auto on_disk = resolve_game_path(data_folder, fs::path(std::string(name)));
  if (!on_disk) return std::nullopt;
  const fs::path path = data_folder / *on_disk;
  struct stat st;
  // A negative time would wrap round in the unsigned field of the stamp. The caller leaves a file
  // without a stamp out of the list.
  if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
  return Stamp{display_path(path), static_cast<uint64_t>(st.st_size), static_cast<uint64_t>(st.st_mtim.tv_sec)};
}

// Averages boxes of 2 × 2 pixels. The texture must be at least 1 × 1 with four bytes a pixel,
// because rows and columns are clamped to h - 1 and w - 1.
std::vector<uint8_t> frame_mask_pixels(const DecodedTexture& texture, uint32_t& mask_width, uint32_t& mask_height) {
  const uint32_t w = texture.width, h = texture.height;
  mask_width = std::max<uint32_t>(1, w / 2);
  mask_height = std::max<uint32_t>(1, h / 2);
  std::vector<uint8_t> mask(uint64_t{mask_width} * mask_height * 2);
  auto alpha = [&](uint32_t row, uint32_t column) -> uint32_t {
    return texture.pixels[(uint64_t{row} * w + column) * 4 + 3];
  };
  uint8_t* out = mask.data();
  for (uint32_t y = 0; y < mask_height; ++y) {
    // The clamp matters for a side of one pixel, where index 1 falls back to 0 and that pixel
    // counts twice. An odd side loses its last line: width 5 gives two mask columns, made from
    // columns 0 to 3.
    const uint32_t r0 = std::min(2 * y, h - 1), r1 = std::min(2 * y + 1, h - 1);
    for (uint32_t x = 0; x < mask_width; ++x) {
      const uint32_t c0 = std::min(2 * x, w - 1), c1 = std::min(2 * x + 1, w - 1);
      // Adding 2 before the division rounds to the nearest value: alphas 0, 0, 255, 255 sum to 510
      // and give 512 / 4 = 128. The largest sum, 1020, gives 255, so the result fits a byte.
      const uint32_t sum = alpha(r0, c0) + alpha(r0, c1) + alpha(r1, c0) + alpha(r1, c1);
      *out++ = 255;
      *out++ = static_cast<uint8_t>((sum + 2) / 4);
    }
  }
  return mask;
}

Result<std::string> encode_png(uint32_t width, uint32_t height, PngColour colour, const std::vector<uint8_t>& pixels) {
  const uint32_t channels = colour == PngColour::Rgba ? 4 : 2;
  // libpng gets only a pointer to the pixels and would read past the end of a buffer shorter than
  // the dimensions promise.
  if (width == 0 || height == 0 || pixels.size() != uint64_t{width} * height * channels) {
    return fail(std::string(kEncodeFailure));
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = colour == PngColour::Rgba ? PNG_FORMAT_RGBA : PNG_FORMAT_GA;

  // One pass into memory: the stream grows as the encoder writes.
  char* memory = nullptr;
  size_t size = 0;
  FILE* stream = ::open_memstream(&memory, &size);
  if (stream == nullptr) return fail(std::string(kEncodeFailure));
  // The samples are already 8-bit, so no conversion is asked for. Row stride 0 means rows without
  // gaps, as the size check above requires, and there is no colour map.
  const int written = png_image_write_to_stdio(&image, stream, 0, pixels.data(), 0, nullptr);
  // The stream must be closed before `memory` and `size` are read, since they are only brought up
  // to date by a flush or a close.
  const bool closed = std::fclose(stream) == 0;
  std::string bytes;
  if (written != 0 && closed && memory != nullptr) bytes.assign(memory, size);
  // Closing the stream does not free its buffer; that is left to the caller, on failure too.
  std::free(memory);
  png_image_free(&image);
  if (bytes.empty()) return fail(std::string(kEncodeFailure));
  return bytes;
}

Result<std::string> make_frame_mask(AssetFile& file, const AssetObject& object) {
  KS_TRY_ASSIGN(texture, decode_texture(file, object));
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> mask = frame_mask_pixels(texture, width, height);
  texture.pixels = {};  // the decoded texture can be large; only the mask is needed now
  return encode_png(width, height, PngColour::GreyAlpha, mask);
}

Result<std::string> make_title_backdrop(AssetFile& file, const AssetObject& object) {
  KS_TRY_ASSIGN(texture, decode_texture(file, object));
  return encode_png(texture.width, texture.height, PngColour::Rgba, texture.pixels);
}

Status write_cache_file(const fs::path& cache_folder, std::string_view name, std::string_view bytes) {
  auto staging = StagingFile::create(cache_folder, kStagingPrefix);
  if (!staging) return fail(staging.error());
  KS_TRY(write_and_flush(*staging, bytes));
  // Until the move succeeds the staging file is deleted again when it goes out of scope.
  return replace_with_staging_file(*staging, fs::path(std::string(name)));
}

std::optional<std::string> read_cache_file(const fs::path& file, uint64_t limit) {
  // Without O_NONBLOCK, opening a named pipe could wait for a writer before the file type is even
  // looked at. The type is then taken from the open descriptor, so the file examined is the file
  // read.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<size_t>(n));
    // Checked after each chunk, so memory exceeds the limit by at most one buffer, and a file of
    // exactly `limit` bytes is accepted.
    if (bytes.size() > limit) return std::nullopt;
  }
}

bool has_cached_font(const fs::path& cache_folder) { return is_file(cache_folder / kFontName); }

std::string skin_revision(std::string_view manifest_bytes) { return sha256_hex(manifest_bytes).substr(0, 16); }

Result<GameSkin> build_game_skin(const fs::path& cache_folder, const fs::path& data_folder,
                                 const MillisecondClock& now) {
  std::vector<Stamp> stamps;
  // The stamps are taken before the game's files are read. If one changes during the build, the
  // manifest holds the older stamp and the next call rebuilds.
  for (const std::string& name : source_file_names()) {
    if (auto stamp = stamp_source(data_folder, name)) stamps.push_back(std::move(*stamp));
  }
  if (auto reused = reusable_cache(cache_folder, stamps)) return *reused;

  AssetFiles files;
  // Both images must decode before the cache folder is touched, so a failure here leaves the
  // earlier files in place. The indexes rely on the order of kSkinSources.
  KS_TRY_ASSIGN(frame_mask, read_skin_source(files, data_folder, kSkinSources[0], make_frame_mask));
  KS_TRY_ASSIGN(backdrop, read_skin_source(files, data_folder, kSkinSources[1], make_title_backdrop));
  // A game without a readable font still has a skin; the page keeps its own font then.
  auto font = read_skin_source(files, data_folder, kSkinSources[2], read_font_data);
  files.clear();

  Manifest manifest{kManifestFormat, std::move(stamps), font.has_value(), now()};

  if (auto folder = walk_to_folder_saying_why(cache_folder, "keep the skin", MissingFolders::Create); !folder) {
    return fail(save_error(folder.error()));
  }
  // Without a manifest an interrupted rebuild is never taken for a complete cache.
  remove_quietly(cache_folder / kManifestName);
  if (auto written = write_cache_file(cache_folder, kFrameMaskName, frame_mask); !written) {
    return fail(save_error(written.error()));
  }
  if (auto written = write_cache_file(cache_folder, kBackdropName, backdrop); !written) {
    return fail(save_error(written.error()));
  }
  if (font) {
    if (auto written = write_cache_file(cache_folder, kFontName, *font); !written) {
      return fail(save_error(written.error()));
    }
  } else {
    // A font left by an earlier build would contradict `font` = false in the manifest, and
    // reusable_cache would then reject the cache on every call.
    remove_quietly(cache_folder / kFontName);
  }
  const std::string bytes = json::to_text(manifest);
  if (auto written = write_cache_file(cache_folder, kManifestName, bytes); !written) {
    return fail(save_error(written.error()));
  }
  return GameSkin{skin_revision(bytes), manifest.font};
}

Result<GameSkin> read_game_skin(std::string_view executable, const std::optional<fs::path>& local_folder,
                                const MillisecondClock& now) {
  fs::path local;
  if (local_folder) {
    local = *local_folder;
  } else {
    auto resolved = platform::local_folder();
    if (!resolved) return fail(fmt::format("Could not find Manager's data folder: {}", resolved.error().message));
    local = std::move(*resolved);
  }
  const fs::path cache_folder = local / kCacheFolderName;
  try {
    KS_TRY_ASSIGN(inspection, installations::inspect_installation(executable));
    // The kind follows from the file name and is set even when the path does not resolve, so a
    // server gets this message first.
    if (inspection.target.kind == installations::TargetKind::Server) {
      return fail("The Sons of the Forest skin is read from the game, not from a dedicated server.");
    }
    if (!inspection.root) return fail(inspection.problem.value_or("The game installation is unavailable."));
    const fs::path root(*inspection.root);
    KS_TRY_ASSIGN(data_folder, resolve_game_path(root, fs::path(kGameDataFolderName)));
    return build_game_skin(cache_folder, root / data_folder, now);
  } catch (const std::exception& error) {
    return fail(fmt::format("Could not read the Sons of the Forest skin: {}", error.what()));
  }
}

}  // namespace kestrine::game_skin
