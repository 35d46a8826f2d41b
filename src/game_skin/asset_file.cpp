/*
 * Opens a Unity serialized file, reads its header and the metadata behind it, and keeps a table of
 * the texture and font objects together with the open descriptor. read_skin_source drives this: it
 * keeps an opened file in the AssetFiles map for later sources, picks an object by id or by name,
 * and passes both to the caller's processor; decode_texture and read_font_data take that same
 * pair. Object contents are read from disk when asked for, so the descriptor has to stay in
 * AssetFile. Parsing goes through ByteReader, whose failure sticks, so a run of reads can be
 * checked once at its end.
 */
#include "game_skin/asset_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "base/os_error.h"
#include "base/safe_fs.h"
#include "base/text.h"
#include "game_skin/block_decode.h"

namespace kestrine::game_skin {

namespace fs = std::filesystem;

namespace {

// The fields read_asset_file uses end at byte 40, but the metadata starts at byte 48.
constexpr size_t kHeaderSize = 48;
constexpr uint32_t kMinFormatVersion = 22;
// Type entries of this class carry 32 bytes where the others carry 16, see read_type.
constexpr int32_t kMonoBehaviourClass = 114;
constexpr std::string_view kStreamSuffix = ".resS";

tl::unexpected<Error> unreadable() { return fail(std::string(kUnreadable)); }

// Bounds-checked reads from a buffer in one byte order. A failed read leaves the reader failed;
// "align" moves to the next multiple of 4 counted from the start of the buffer.
class ByteReader {
 public:
  ByteReader(std::string_view bytes, bool little_endian) : bytes_(bytes), little_endian_(little_endian) {}

  size_t position() const { return position_; }
  bool ok() const { return ok_; }

  // Comparing against the bytes left, rather than adding count to the position, keeps a huge count
  // from wrapping around. The position can already lie past the end after align, and without the
  // first comparison the subtraction would wrap.
  bool skip(uint64_t count) {
    if (!ok_ || position_ > bytes_.size() || count > bytes_.size() - position_) return ok_ = false;
    position_ += static_cast<size_t>(count);
    return true;
  }

  // Position 5 becomes 8, and 8 stays 8. This may step up to 3 bytes past the end without failing,
  // so data that ends unpadded is accepted if nothing is read after it; the next skip or take then
  // fails, even for 0 bytes.
  void align() { position_ = (position_ + 3) & ~static_cast<size_t>(3); }

  // The view points into the reader's buffer and is valid as long as that buffer is.
  std::optional<std::string_view> take(uint64_t count) {
    const size_t start = position_;
    if (!skip(count)) return std::nullopt;
    return bytes_.substr(start, static_cast<size_t>(count));
  }

  std::optional<uint64_t> number(int width) {
    auto bytes = take(static_cast<uint64_t>(width));
    if (!bytes) return std::nullopt;
    uint64_t value = 0;
    for (int i = 0; i < width; ++i) {
      // The most significant byte is folded in first, so little-endian input is walked from its
      // last byte back. The bytes 01 02 give 258 in big-endian order and 513 in little-endian
      // order.
      const auto byte = static_cast<uint8_t>((*bytes)[static_cast<size_t>(little_endian_ ? width - 1 - i : i)]);
      value = (value << 8) | byte;
    }
    return value;
  }

  std::optional<uint8_t> u8() { return narrow<uint8_t>(number(1)); }
  std::optional<uint32_t> u32() { return narrow<uint32_t>(number(4)); }
  std::optional<int32_t> i32() { return narrow<int32_t>(number(4)); }
  std::optional<uint64_t> u64() { return number(8); }
  std::optional<int64_t> i64() { return narrow<int64_t>(number(8)); }

  // A signed 32-bit count that must not be negative.
  std::optional<uint32_t> count() {
    auto value = i32();
    if (!value || *value < 0) {
      // The four bytes were read, so the reader has to be marked failed by hand for later reads to
      // fail too.
      ok_ = false;
      return std::nullopt;
    }
    return static_cast<uint32_t>(*value);
  }

  // A 32-bit length, that many bytes as text (invalid UTF-8 replaced), then align.
  std::optional<std::string> aligned_string() {
    auto length = count();
    if (!length) return std::nullopt;
    auto bytes = take(*length);
    if (!bytes) return std::nullopt;
    align();
    return lossy_utf8(*bytes);
  }

 private:
  template <class T>
  static std::optional<T> narrow(std::optional<uint64_t> value) {
    if (!value) return std::nullopt;
    // The cast keeps the low bits, so a signed read of FF FF FF FF gives -1.
    return static_cast<T>(*value);
  }

  std::string_view bytes_;
  bool little_endian_;
  size_t position_ = 0;
  bool ok_ = true;
};

// Reads exactly `count` bytes at `offset` of an open file, checking the file's size before the
// buffer is made so that a stated size cannot claim memory the file does not back.
std::optional<std::string> read_exactly_at(int fd, uint64_t offset, uint64_t count) {
  struct stat st;
  // A pipe or device has no meaningful st_size to check the range against, so only regular files
  // are read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto size = static_cast<uint64_t>(st.st_size);
  // The first test keeps the subtraction from wrapping. With a size of 100 and an offset of 90, a
  // count of 20 exceeds the 10 bytes left and is refused.
  if (offset > size || count > size - offset) return std::nullopt;
  std::string bytes(static_cast<size_t>(count), '\0');
  size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t n = ::pread(fd, bytes.data() + filled, bytes.size() - filled, static_cast<off_t>(offset + filled));
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 means the file became shorter after fstat; without this exit the loop would
    // never end.
    if (n <= 0) return std::nullopt;
    filled += static_cast<size_t>(n);
  }
  return bytes;
}

// A dotted piece of the engine version: an unsigned 32-bit decimal, else 0.
uint32_t version_piece(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return 0;
  uint64_t value = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Testing after each digit keeps value small enough that the next multiplication by 10 cannot
    // overflow 64 bits.
    if (value > std::numeric_limits<uint32_t>::max()) return 0;
  }
  return static_cast<uint32_t>(value);
}

// "2022.3.7f1" gives 2022 and 3; the third piece is never parsed, so its letter does no harm. Text
// without a dot has minor version 0.
std::pair<uint32_t, uint32_t> engine_version(std::string_view text) {
  const size_t first_dot = text.find('.');
  const std::string_view major = text.substr(0, first_dot);
  if (first_dot == std::string_view::npos) return {version_piece(major), 0};
  const std::string_view rest = text.substr(first_dot + 1);
  return {version_piece(major), version_piece(rest.substr(0, rest.find('.')))};
}

// Skips one entry of the type table and answers its class.
std::optional<int32_t> read_type(ByteReader& reader, bool type_trees) {
  auto class_id = reader.i32();
  // The smallest entry is 4 + 3 + 16 = 23 bytes, the figure parse_asset_metadata counts on to
  // bound its table.
  if (!class_id || !reader.skip(3) || !reader.skip(*class_id == kMonoBehaviourClass ? 32 : 16)) return std::nullopt;
  if (type_trees) {
    auto nodes = reader.count();
    auto strings = reader.count();
    // Both counts are read before either is used, as the 32-byte nodes and the string bytes follow
    // together. The product is made in 64 bits because a large node count times 32 does not fit in
    // 32.
    if (!nodes || !strings || !reader.skip(uint64_t{*nodes} * 32 + *strings)) return std::nullopt;
    auto dependencies = reader.count();
    if (!dependencies || !reader.skip(uint64_t{*dependencies} * 4)) return std::nullopt;
  }
  return class_id;
}

// The stream name comes from the asset file itself. A separator or drive colon could lead out of
// that file's folder, so such names are refused; the suffix has to match in letter case.
bool is_bare_stream_name(std::string_view name) {
  if (name.find_first_of("/\\:") != std::string_view::npos) return false;
  return name.size() >= kStreamSuffix.size() && name.substr(name.size() - kStreamSuffix.size()) == kStreamSuffix;
}

// An unlisted format is not a parse failure: decode_texture answers it with kUndecodedFormat
// instead of kUnreadable.
std::optional<BlockFormat> block_format(int32_t texture_format) {
  switch (texture_format) {
    case 10: return BlockFormat::Bc1;
    case 12: return BlockFormat::Bc3;
    case 25: return BlockFormat::Bc7;
    default: return std::nullopt;
  }
}

// The Texture2D fields that matter, as stored from engine 2022.2 on.
struct TextureFields {
  uint32_t width = 0;
  uint32_t height = 0;
  int32_t format = 0;
  // Views the buffer given to parse_texture, which must outlive these fields. When it is unset,
  // the stream fields below say where the pixel data lies.
  std::optional<std::string_view> inline_data;  // the pixel data when stored in the object
  uint64_t stream_offset = 0;
  uint32_t stream_size = 0;
  std::string stream_name;
};

// Walks the object in stored order, so each skip and align matters: dropping one shifts all later
// fields. Success leaves either inline_data or the three stream fields filled.
std::optional<TextureFields> parse_texture(std::string_view bytes, bool little_endian) {
  ByteReader r(bytes, little_endian);
  TextureFields fields;
  if (!r.aligned_string() || !r.skip(4 + 1 + 1)) return std::nullopt;
  r.align();
  auto width = r.i32();
  auto height = r.i32();
  // The upper bound also keeps the later size arithmetic small; the lower one rules out negative
  // sides before they are cast to unsigned.
  auto in_range = [](std::optional<int32_t> side) { return side && *side >= 1 && *side <= kMaxTextureSide; };
  if (!in_range(width) || !in_range(height) || !r.skip(4 + 4)) return std::nullopt;
  fields.width = static_cast<uint32_t>(*width);
  fields.height = static_cast<uint32_t>(*height);
  auto format = r.i32();
  if (!format || !r.skip(4) || !r.skip(3)) return std::nullopt;
  fields.format = *format;
  r.align();
  if (!r.aligned_string() || !r.skip(1)) return std::nullopt;
  r.align();
  if (!r.skip(4)) return std::nullopt;
  auto images = r.i32();
  auto dimension = r.i32();
  // An unset optional compares unequal to a number, so a failed read is refused here as well. Just
  // a single two-dimensional image is accepted.
  if (images != 1 || dimension != 2 || !r.skip(24 + 4 + 4)) return std::nullopt;
  auto blob = r.count();
  if (!blob || !r.skip(*blob)) return std::nullopt;
  r.align();
  auto data_size = r.count();
  if (!data_size) return std::nullopt;
  // A size of 0 means the pixels are in a stream file, whose offset, size and name come next.
  if (*data_size > 0) {
    fields.inline_data = r.take(*data_size);
    if (!fields.inline_data) return std::nullopt;
    return fields;
  }
  auto offset = r.u64();
  auto size = r.u32();
  // Reading the name only after the other two succeeded lets the one test below vouch for all
  // three.
  auto name = offset && size ? r.aligned_string() : std::nullopt;
  if (!name) return std::nullopt;
  fields.stream_offset = *offset;
  fields.stream_size = *size;
  fields.stream_name = std::move(*name);
  return fields;
}

}  // namespace

// Reads, in this order, the NUL-terminated engine version, the platform, the type table and the
// object table. Objects point to their class through an index into the type table, so that table
// is kept in full until the objects are done; whatever follows the object table is left unread.
Result<AssetMetadata> parse_asset_metadata(std::string_view metadata, bool little_endian) {
  const size_t nul = metadata.find('\0');
  if (nul == std::string_view::npos) return unreadable();
  AssetMetadata parsed;
  std::tie(parsed.engine_major, parsed.engine_minor) = engine_version(lossy_utf8(metadata.substr(0, nul)));

  ByteReader r(metadata, little_endian);
  // The results of these skips can be ignored, since a failure makes the reads below fail too.
  r.skip(nul + 1);
  r.skip(4);  // target platform
  auto type_trees = r.u8();
  auto type_count = r.count();
  if (!type_trees || !type_count) return unreadable();
  // Each entry takes at least 23 bytes of the bounded metadata, so the table cannot outgrow it.
  std::vector<int32_t> classes;
  for (uint32_t i = 0; i < *type_count; ++i) {
    auto class_id = read_type(r, *type_trees != 0);
    if (!class_id) return unreadable();
    classes.push_back(*class_id);
  }

  auto object_count = r.count();
  if (!object_count) return unreadable();
  for (uint32_t i = 0; i < *object_count; ++i) {
    // Offsets here count from the start of the metadata. That agrees with alignment in the file
    // because the metadata starts at byte 48, a multiple of 4.
    r.align();
    auto path_id = r.i64();
    auto byte_start = r.u64();
    auto byte_size = r.u32();
    auto type_index = r.i32();
    // type_index is the last of the four reads, so its presence proves the other three and they
    // can be dereferenced below. An overstated object_count ends here once the bytes run out.
    if (!type_index || *type_index < 0 || static_cast<size_t>(*type_index) >= classes.size()) return unreadable();
    const int32_t class_id = classes[static_cast<size_t>(*type_index)];
    if (class_id == kTexture2DClass || class_id == kFontClass) {
      parsed.objects.push_back(AssetObject{*path_id, *byte_start, *byte_size, class_id});
    }
  }
  return parsed;
}

// Takes over the descriptor and moves it into the result on success. data_offset is stored as
// stated and is checked later, when read_object_bytes uses it.
Result<AssetFile> read_asset_file(UniqueFd file, fs::path folder) {
  auto header = read_exactly_at(file.get(), 0, kHeaderSize);
  if (!header) return unreadable();
  ByteReader h(*header, false);  // the header is big-endian in every file
  h.skip(8);
  // No test is needed before dereferencing: the buffer holds exactly 48 bytes and the last field
  // read ends at byte 40.
  const uint32_t format_version = *h.u32();
  h.skip(4);
  const uint8_t byte_order = *h.u8();
  h.skip(3);
  const uint32_t metadata_size = *h.u32();
  h.skip(8);
  const uint64_t data_offset = *h.u64();
  // The size is capped before the read, as a large file could otherwise back a very large metadata
  // buffer.
  if (format_version < kMinFormatVersion || metadata_size > kReadLimit) return unreadable();

  auto metadata = read_exactly_at(file.get(), kHeaderSize, metadata_size);
  if (!metadata) return unreadable();
  // Zero means little-endian, for the metadata and the object contents alike.
  const bool little_endian = byte_order == 0;
  KS_TRY_ASSIGN(parsed, parse_asset_metadata(*metadata, little_endian));

  AssetFile asset;
  asset.folder = std::move(folder);
  asset.objects = std::move(parsed.objects);
  asset.file = std::move(file);
  asset.engine_major = parsed.engine_major;
  asset.engine_minor = parsed.engine_minor;
  asset.data_offset = data_offset;
  asset.little_endian = little_endian;
  return asset;
}

Result<AssetFile> open_asset_file(const fs::path& data_folder, std::string_view name) {
  const std::string shown = display_path(fs::path(std::string(name)).filename());
  // Spelled as on disk: the game opens its files ignoring letter case (base/safe_fs.h).
  auto on_disk = resolve_game_path(data_folder, fs::path(std::string(name)));
  if (!on_disk) return fail(fmt::format("Could not open {}: {}", shown, on_disk.error().message));
  const fs::path path = data_folder / *on_disk;
  // O_NONBLOCK: a FIFO put in the game folder does not stall the build waiting for a writer.
  UniqueFd fd(path.native().find('\0') == std::string::npos
                            ? ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)
                            : (errno = EINVAL, -1));
  // errno comes from open or is the EINVAL set above for a path with a NUL byte, which c_str()
  // would cut short into a different name.
  if (!fd) return fail(fmt::format("Could not open {}: {}", shown, os_error_text(errno)));
  // The name may include a subfolder, so stream files are looked for beside the asset file and not
  // in data_folder.
  auto file = read_asset_file(std::move(fd), path.parent_path());
  if (!file) return fail(fmt::format("Could not read {}: {}.", shown, file.error().message));
  return file;
}

// An object longer than limit is cut, not refused: 5000 bytes with a limit of 260 give the first
// 260. Parsers that need the missing part then run out of bytes.
Result<std::string> read_object_bytes(AssetFile& file, const AssetObject& object, uint64_t limit) {
  // Keeps the sum of the two stated offsets below from wrapping to a small, valid-looking one.
  if (object.byte_start > std::numeric_limits<uint64_t>::max() - file.data_offset) return unreadable();
  auto bytes = read_exactly_at(file.file.get(), file.data_offset + object.byte_start,
                               std::min<uint64_t>(object.byte_size, limit));
  if (!bytes) return unreadable();
  return std::move(*bytes);
}

// The class is compared first because it costs no file access. Names are compared as raw bytes;
// 260 bytes less the 4-byte length leave room for names of up to 256.
bool object_matches_source(AssetFile& file, const AssetObject& object, const SkinSource& source) {
  if (object.class_id != source.class_id) return false;
  auto bytes = read_object_bytes(file, object, kNameReadLimit);
  if (!bytes) return false;
  ByteReader r(*bytes, file.little_endian);
  auto length = r.count();
  auto name = length ? r.take(*length) : std::nullopt;
  return name && *name == source.object_name;
}

Result<AssetObject> find_source_object(AssetFile& file, const SkinSource& source) {
  for (const AssetObject& object : file.objects) {
    // The id alone is not enough, since another version of the game may use it for a different
    // object.
    if (object.path_id == source.path_id && object_matches_source(file, object, source)) return object;
  }
  // The game was updated and the object moved: the first one of that class and name.
  for (const AssetObject& object : file.objects) {
    if (object_matches_source(file, object, source)) return object;
  }
  return fail(fmt::format("{} has no {}.", source.asset_file, source.object_name));
}

Result<std::string> read_skin_source(AssetFiles& files, const fs::path& data_folder, const SkinSource& source,
                                     const SourceProcessor& processor) {
  auto open = files.find(source.asset_file);
  if (open == files.end()) {
    KS_TRY_ASSIGN(file, open_asset_file(data_folder, source.asset_file));
    // A file that failed to open is not stored, so the next source naming it tries again. Sources
    // that share a file reuse the stored entry.
    open = files.emplace(std::string(source.asset_file), std::move(file)).first;
  }
  AssetFile& file = open->second;
  KS_TRY_ASSIGN(object, find_source_object(file, source));
  auto result = processor(file, object);
  // Processor messages are bare reasons and get wrapped here, while those from opening and finding
  // are already whole messages and pass through unchanged.
  if (!result) {
    return fail(fmt::format("Could not read {} from {}: {}.", source.object_name, source.asset_file,
                            result.error().message));
  }
  return result;
}

Result<std::string> read_texture_stream(const fs::path& folder, std::string_view name, uint64_t offset,
                                        uint64_t size) {
  // The NUL test is needed because open takes a C string and would stop at that byte.
  if (!is_bare_stream_name(name) || name.find('\0') != std::string_view::npos || size > kReadLimit) {
    return unreadable();
  }
  auto on_disk = resolve_game_path(folder, fs::path(std::string(name)));
  if (!on_disk) return fail(std::string(kStreamUnopenable));
  const fs::path path = folder / *on_disk;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return fail(std::string(kStreamUnopenable));
  auto bytes = read_exactly_at(fd.get(), offset, size);
  // A stream file that opens but is too short for the stated range gets the general reason, not
  // kStreamUnopenable.
  if (!bytes) return unreadable();
  return std::move(*bytes);
}

Result<DecodedTexture> decode_texture(AssetFile& file, const AssetObject& object) {
  // The layout parse_texture walks holds from 2022.2 on, so 2022.1 is refused and 2023.1 accepted.
  // A version that could not be parsed is 0 and is refused too.
  if (file.engine_major < 2022 || (file.engine_major == 2022 && file.engine_minor < 2)) return unreadable();
  KS_TRY_ASSIGN(bytes, read_object_bytes(file, object, kReadLimit));
  auto fields = parse_texture(bytes, file.little_endian);
  if (!fields) return unreadable();

  // Owns the stream bytes that data views, so it has to live outside the branch; inline data views
  // bytes instead.
  std::string streamed;
  std::string_view data;
  if (fields->inline_data) {
    data = *fields->inline_data;
  } else {
    KS_TRY_ASSIGN(stream, read_texture_stream(file.folder, fields->stream_name, fields->stream_offset,
                                              fields->stream_size));
    streamed = std::move(stream);
    data = streamed;
  }

  auto format = block_format(fields->format);
  if (!format) return fail(std::string(kUndecodedFormat));
  // Only the first, largest mip level is decoded; the rest of the data is ignored.
  if (data.size() < blocks_size(*format, fields->width, fields->height)) return unreadable();

  DecodedTexture texture;
  texture.width = fields->width;
  texture.height = fields->height;
  // By now the size test has passed on at most 64 MiB of data. The densest format, BC1, turns 8
  // bytes into 64, so this buffer stays within 512 MiB.
  texture.pixels.resize(uint64_t{texture.width} * texture.height * 4);
  KS_TRY(decode_blocks_flipped(*format, data, texture.width, texture.height, texture.pixels.data()));
  return texture;
}

// The font file lies behind two variable-length tables, with entries of 44 and 8 bytes, whose
// counts have to be read to get past them. The products are made in 64 bits so that a large count
// cannot wrap to a short skip.
Result<std::string> read_font_data(AssetFile& file, const AssetObject& object) {
  KS_TRY_ASSIGN(bytes, read_object_bytes(file, object, kReadLimit));
  ByteReader r(bytes, file.little_endian);
  if (!r.aligned_string() || !r.skip(52)) return unreadable();
  auto rectangles = r.count();
  if (!rectangles || !r.skip(uint64_t{*rectangles} * 44)) return unreadable();
  auto kerning = r.count();
  if (!kerning || !r.skip(uint64_t{*kerning} * 8) || !r.skip(4)) return unreadable();
  auto size = r.count();
  auto font = size ? r.take(*size) : std::nullopt;
  if (!font) return unreadable();

  auto starts_with = [&](std::string_view signature) { return font->substr(0, 4) == signature; };
  // The last signature contains NUL bytes, so its length is given explicitly; taken as a plain C
  // string it would be empty and match nothing. Fonts under 4 bytes, an empty one included, get
  // the same refusal.
  if (font->size() <= 3 || !(starts_with("true") || starts_with("OTTO") || starts_with(std::string_view("\0\1\0\0", 4)))) {
    return fail(std::string(kNoTrueTypeFont));
  }
  return std::string(*font);
}

}  // namespace kestrine::game_skin
