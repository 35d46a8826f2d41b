#include "base/zip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/fault_injection.h"
#include "base/os_error.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace kestrine {

namespace {

ZipError make_error(ZipErrorKind kind, std::string detail) {
  std::string message;
  switch (kind) {
    case ZipErrorKind::InvalidArchive: message = kZipInvalidText; break;
    case ZipErrorKind::UnsupportedArchive: message = kZipUnsupportedText; break;
    case ZipErrorKind::LimitExceeded: message = kZipLimitText; break;
    case ZipErrorKind::SizeMismatch: message = kZipSizeText; break;
    case ZipErrorKind::CrcMismatch: message = kZipCrcText; break;
    case ZipErrorKind::Io:
    case ZipErrorKind::Write: break;  // built by make_os_error()
  }
  return ZipError{kind, std::move(message), std::move(detail), ErrorKind::Plain};
}

ZipError make_os_error(ZipErrorKind kind, int code, std::string detail) {
  return ZipError{kind, os_error_text(code), std::move(detail), kind_of_errno(code)};
}

enum class Phase { Opening, Reading };

// Maps a libzip error to ours. While reading, libzip's "inconsistent" is its check of a stored
// entry's length against the declared size.
ZipError from_libzip(const zip_error_t* error, Phase phase) {
  // zip_error_strerror caches its text in the error it is given, so it gets a copy of its own.
  zip_error_t copy;
  zip_error_init(&copy);
  zip_error_set(&copy, zip_error_code_zip(error), zip_error_code_system(error));
  std::string detail = zip_error_strerror(&copy);
  zip_error_fini(&copy);

  const int system = zip_error_code_system(error);
  switch (zip_error_code_zip(error)) {
    case ZIP_ER_MULTIDISK:
    case ZIP_ER_COMPNOTSUPP:
    case ZIP_ER_ENCRNOTSUPP:
    case ZIP_ER_NOPASSWD:
      return make_error(ZipErrorKind::UnsupportedArchive, std::move(detail));
    case ZIP_ER_READ:
    case ZIP_ER_SEEK:
    case ZIP_ER_TELL:
    case ZIP_ER_OPEN:
      if (system != 0) return make_os_error(ZipErrorKind::Io, system, std::move(detail));
      return make_error(ZipErrorKind::InvalidArchive, std::move(detail));
    case ZIP_ER_MEMORY:
      return make_os_error(ZipErrorKind::Io, ENOMEM, std::move(detail));
    case ZIP_ER_CRC:
      return make_error(ZipErrorKind::CrcMismatch, std::move(detail));
    case ZIP_ER_INCONS:
      if (phase == Phase::Reading) return make_error(ZipErrorKind::SizeMismatch, std::move(detail));
      return make_error(ZipErrorKind::InvalidArchive, std::move(detail));
    default:
      return make_error(ZipErrorKind::InvalidArchive, std::move(detail));
  }
}

// libzip reads the archive through this source: pread on our own duplicate of the descriptor, so
// the caller's file position never moves, and never past the size seen at opening.
struct FdSource {
  UniqueFd fd;
  uint64_t size = 0;
  uint64_t position = 0;
  zip_error_t error;
};

zip_int64_t fd_source(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
  auto* source = static_cast<FdSource*>(state);
  switch (command) {
    case ZIP_SOURCE_OPEN:
      source->position = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      if (source->position >= source->size) return 0;
      size_t want = static_cast<size_t>(std::min<uint64_t>({length, source->size - source->position, 1u << 30}));
      ssize_t n;
      do {
        n = ::pread(source->fd.get(), data, want, static_cast<off_t>(source->position));
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        zip_error_set(&source->error, ZIP_ER_READ, errno);
        return -1;
      }
      source->position += static_cast<uint64_t>(n);
      return n;
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* stat = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &source->error);
      if (stat == nullptr) return -1;
      zip_stat_init(stat);
      stat->size = source->size;
      stat->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&source->error, data, length);
    case ZIP_SOURCE_FREE:
      zip_error_fini(&source->error);
      delete source;
      return 0;
    case ZIP_SOURCE_SEEK: {
      zip_int64_t position = zip_source_seek_compute_offset(source->position, source->size, data, length, &source->error);
      if (position < 0) return -1;
      source->position = static_cast<uint64_t>(position);
      return 0;
    }
    case ZIP_SOURCE_TELL:
      return static_cast<zip_int64_t>(source->position);
    case ZIP_SOURCE_ACCEPT_EMPTY:
      return 0;  // an empty file is no archive (libzip would take it for an empty one)
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                            ZIP_SOURCE_ACCEPT_EMPTY, ZIP_SOURCE_SUPPORTS, -1);
    default:
      zip_error_set(&source->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

struct OpenedArchive {
  zip* archive = nullptr;
  UniqueFd fd;  // a duplicate of libzip's, for reading the stored names
  uint64_t size = 0;
};

ZipResult<OpenedArchive> open_owned(UniqueFd fd) {
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return tl::unexpected(make_os_error(ZipErrorKind::Io, errno, "fstat"));
  if (S_ISDIR(info.st_mode)) return tl::unexpected(make_os_error(ZipErrorKind::Io, EISDIR, "a folder"));
  if (!S_ISREG(info.st_mode)) return tl::unexpected(make_error(ZipErrorKind::InvalidArchive, "not a regular file"));
  UniqueFd own(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!own) return tl::unexpected(make_os_error(ZipErrorKind::Io, errno, "dup"));

  auto* state = new FdSource{std::move(fd), static_cast<uint64_t>(info.st_size), 0, {}};
  zip_error_init(&state->error);
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_function_create(fd_source, state, &error);
  if (source == nullptr) {
    zip_error_fini(&state->error);
    delete state;
    ZipError mapped = from_libzip(&error, Phase::Opening);
    zip_error_fini(&error);
    return tl::unexpected(std::move(mapped));
  }
  zip* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (archive == nullptr) {
    zip_source_free(source);  // frees `state` too
    ZipError mapped = from_libzip(&error, Phase::Opening);
    zip_error_fini(&error);
    return tl::unexpected(std::move(mapped));
  }
  zip_error_fini(&error);
  return OpenedArchive{archive, std::move(own), static_cast<uint64_t>(info.st_size)};
}

ZipError archive_error(zip* archive, Phase phase) { return from_libzip(zip_get_error(archive), phase); }

// What this reader can decode: nothing encrypted, and only the three methods callers accept.
ZipResult<zip_stat_t> supported_stat(zip* archive, uint64_t index) {
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive, index, ZIP_FL_ENC_RAW, &stat) != 0) {
    return tl::unexpected(archive_error(archive, Phase::Opening));
  }
  constexpr zip_uint64_t kNeeded = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC |
                                   ZIP_STAT_ENCRYPTION_METHOD;
  if ((stat.valid & kNeeded) != kNeeded) {
    return tl::unexpected(make_error(ZipErrorKind::InvalidArchive, "incomplete entry record"));
  }
  if (stat.encryption_method != ZIP_EM_NONE) {
    return tl::unexpected(make_error(ZipErrorKind::UnsupportedArchive, "encrypted entry"));
  }
  if (stat.comp_method != ZIP_CM_STORE && stat.comp_method != ZIP_CM_DEFLATE && stat.comp_method != ZIP_CM_BZIP2) {
    return tl::unexpected(
        make_error(ZipErrorKind::UnsupportedArchive, fmt::format("compression method {}", stat.comp_method)));
  }
  return stat;
}

// The entry's name as UTF-8, for an entry without a Unicode path extra field. libzip's strict mode
// hands back the stored bytes unchanged exactly when the name needs no conversion: printable
// ASCII, or marked UTF-8 (general-purpose bit 11). Any other name is code page 437, decoded here
// by the standard table (libzip's own table turns control bytes into pictures).
ZipResult<std::string> libzip_entry_name(zip* archive, uint64_t index) {
  const char* raw = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
  const char* strict = raw ? zip_get_name(archive, index, ZIP_FL_ENC_STRICT) : nullptr;
  if (raw == nullptr || strict == nullptr) return tl::unexpected(archive_error(archive, Phase::Opening));
  std::string name = std::strcmp(raw, strict) == 0 ? std::string(raw) : cp437_to_utf8(raw);
  // libzip checks a flagged name's UTF-8 only loosely (overlong forms and surrogates pass).
  if (!is_valid_utf8(name)) {
    return tl::unexpected(make_error(ZipErrorKind::InvalidArchive, "entry name marked UTF-8 is not valid UTF-8"));
  }
  return name;
}

// libzip reads the local header only when an entry's data is opened.
ZipResult<zip_file*> open_data(zip* archive, uint64_t index) {
  zip_file* file = zip_fopen_index(archive, index, 0);
  if (file == nullptr) return tl::unexpected(archive_error(archive, Phase::Opening));
  return file;
}

constexpr char16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

}  // namespace

std::string cp437_to_utf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size() * 2);
  for (unsigned char byte : bytes) {
    if (byte < 0x80) {
      text.push_back(static_cast<char>(byte));
      continue;
    }
    char16_t c = kCp437High[byte - 0x80];
    if (c < 0x800) {
      text.push_back(static_cast<char>(0xC0 | (c >> 6)));
    } else {
      text.push_back(static_cast<char>(0xE0 | (c >> 12)));
      text.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    }
    text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  return text;
}

std::optional<uint32_t> ZipEntry::unix_mode() const {
  if (external_attributes == 0) return std::nullopt;
  switch (host_system) {
    case kZipHostUnix:
      return external_attributes >> 16;
    case kZipHostMsDos:
      return (external_attributes & 0x10) != 0 ? 0040000u : 0100000u;
    default:
      return std::nullopt;
  }
}

// ---- ZipEntryReader ----

ZipEntryReader::ZipEntryReader(zip_file* file, uint64_t declared_size, uint64_t limit)
    : file_(file), declared_size_(declared_size), limit_(limit) {}

ZipEntryReader::ZipEntryReader(ZipEntryReader&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)),
      declared_size_(other.declared_size_),
      limit_(other.limit_),
      read_(other.read_),
      ended_(other.ended_),
      failure_(std::move(other.failure_)) {}

ZipEntryReader& ZipEntryReader::operator=(ZipEntryReader&& other) noexcept {
  if (this != &other) {
    if (file_ != nullptr) zip_fclose(file_);
    file_ = std::exchange(other.file_, nullptr);
    declared_size_ = other.declared_size_;
    limit_ = other.limit_;
    read_ = other.read_;
    ended_ = other.ended_;
    failure_ = std::move(other.failure_);
  }
  return *this;
}

ZipEntryReader::~ZipEntryReader() {
  if (file_ != nullptr) zip_fclose(file_);
}

ZipResult<size_t> ZipEntryReader::fail(ZipError error) {
  failure_ = error;
  return tl::unexpected(std::move(error));
}

ZipResult<size_t> ZipEntryReader::read(std::span<char> buffer) {
  if (failure_) return tl::unexpected(*failure_);
  if (ended_) return 0;
  if (buffer.empty()) return fail(make_os_error(ZipErrorKind::Io, EINVAL, "empty buffer"));

  // At the limit, one more byte tells a longer entry from one that ends exactly there. libzip
  // checks the CRC-32 (and a stored entry's length) when it reaches the end of the data, so the
  // data is always read to its end, never stopped at the declared size.
  char probe;
  const uint64_t room = limit_ - read_;
  char* into = room == 0 ? &probe : buffer.data();
  const size_t want = room == 0 ? 1 : static_cast<size_t>(std::min<uint64_t>(buffer.size(), room));

  zip_int64_t n = zip_fread(file_, into, want);
  if (n < 0) return fail(from_libzip(zip_file_get_error(file_), Phase::Reading));
  if (n == 0) {
    if (read_ != declared_size_) {
      return fail(make_error(ZipErrorKind::SizeMismatch,
                            fmt::format("{} bytes of data, {} declared", read_, declared_size_)));
    }
    ended_ = true;
    return 0;
  }
  if (room == 0) return fail(make_error(ZipErrorKind::LimitExceeded, fmt::format("more than {} bytes", limit_)));
  read_ += static_cast<uint64_t>(n);
  return static_cast<size_t>(n);
}

// ---- ZipArchive ----

namespace {

uint64_t little_endian(const unsigned char* bytes, size_t size) {
  uint64_t value = 0;
  for (size_t i = size; i > 0; --i) value = (value << 8) | bytes[i - 1];
  return value;
}

bool read_exactly_at(int fd, void* buffer, size_t size, uint64_t offset) {
  auto* out = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    ssize_t n = ::pread(fd, out, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

struct CentralDirectory {
  uint64_t offset = 0;
  uint64_t size = 0;
  uint64_t count = 0;
};

// The central directories the end records in the file's tail declare, the last record first; an
// end record with a ZIP64 locator right before it that points at a ZIP64 end record declares what
// that record says.
std::vector<CentralDirectory> declared_central_directories(int fd, uint64_t size) {
  constexpr size_t kEndRecord = 22;
  constexpr size_t kLongestComment = 65'535;
  constexpr size_t kZip64Locator = 20;
  constexpr size_t kZip64EndRecord = 56;
  std::vector<CentralDirectory> found;
  if (size < kEndRecord) return found;
  const uint64_t tail_start = size - std::min<uint64_t>(size, kEndRecord + kLongestComment);
  std::string tail(static_cast<size_t>(size - tail_start), '\0');
  if (!read_exactly_at(fd, tail.data(), tail.size(), tail_start)) return found;
  const auto* bytes = reinterpret_cast<const unsigned char*>(tail.data());
  for (size_t at = tail.size() - kEndRecord + 1; at-- > 0;) {
    if (std::memcmp(bytes + at, "PK\x05\x06", 4) != 0) continue;
    CentralDirectory directory{little_endian(bytes + at + 16, 4), little_endian(bytes + at + 12, 4),
                               little_endian(bytes + at + 10, 2)};
    const uint64_t record_offset = tail_start + at;
    unsigned char locator[kZip64Locator];
    unsigned char zip64[kZip64EndRecord];
    if (record_offset >= kZip64Locator &&
        read_exactly_at(fd, locator, sizeof locator, record_offset - kZip64Locator) &&
        std::memcmp(locator, "PK\x06\x07", 4) == 0) {
      const uint64_t zip64_offset = little_endian(locator + 8, 8);
      if (size >= kZip64EndRecord && zip64_offset <= size - kZip64EndRecord &&
          read_exactly_at(fd, zip64, sizeof zip64, zip64_offset) && std::memcmp(zip64, "PK\x06\x06", 4) == 0) {
        directory = {little_endian(zip64 + 48, 8), little_endian(zip64 + 40, 8), little_endian(zip64 + 32, 8)};
      }
    }
    found.push_back(directory);
  }
  return found;
}

}  // namespace

std::optional<uint64_t> zip_declared_entry_count(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Every end record in the tail counts: the reader may settle on any of them, so the largest
  // declared count is the one a limit must hold against.
  std::optional<uint64_t> largest;
  const auto directories = declared_central_directories(fd.get(), static_cast<uint64_t>(st.st_size));
  for (const CentralDirectory& directory : directories) largest = std::max(largest.value_or(0), directory.count);
  return largest;
}

namespace {

constexpr uint16_t kUtf8NameFlag = 0x0800;
constexpr uint16_t kUnicodePathFieldId = 0x7075;
constexpr size_t kCentralRecord = 46;



ZipError unmatched_directory(std::string why) {
  return make_error(ZipErrorKind::InvalidArchive, "the central directory could not be matched: " + why);
}

}  // namespace

ZipResult<ZipArchive> ZipArchive::open(int fd) {
  UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!copy) return tl::unexpected(make_os_error(ZipErrorKind::Io, errno, "dup"));
  auto opened = open_owned(std::move(copy));
  if (!opened) return tl::unexpected(std::move(opened).error());
  return ZipArchive(opened->archive, std::move(opened->fd), opened->size);
}

ZipResult<ZipArchive> ZipArchive::open(const std::filesystem::path& path) {
  // O_NONBLOCK: a FIFO at the path must not hang the open; it is refused as no regular file.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return tl::unexpected(make_os_error(ZipErrorKind::Io, errno, "open"));
  auto opened = open_owned(std::move(fd));
  if (!opened) return tl::unexpected(std::move(opened).error());
  return ZipArchive(opened->archive, std::move(opened->fd), opened->size);
}

ZipArchive::ZipArchive(zip* archive, UniqueFd fd, uint64_t size)
    : archive_(archive), fd_(std::move(fd)), size_(size) {}

ZipArchive::ZipArchive(ZipArchive&& other) noexcept
    : archive_(std::exchange(other.archive_, nullptr)),
      fd_(std::move(other.fd_)),
      size_(other.size_),
      stored_names_(std::exchange(other.stored_names_, std::nullopt)) {}

ZipArchive& ZipArchive::operator=(ZipArchive&& other) noexcept {
  if (this != &other) {
    if (archive_ != nullptr) zip_discard(archive_);
    archive_ = std::exchange(other.archive_, nullptr);
    fd_ = std::move(other.fd_);
    size_ = other.size_;
    stored_names_ = std::exchange(other.stored_names_, std::nullopt);
  }
  return *this;
}

ZipArchive::~ZipArchive() {
  if (archive_ != nullptr) zip_discard(archive_);
}

uint64_t ZipArchive::entry_count() const {
  zip_int64_t count = zip_get_num_entries(archive_, 0);
  return count < 0 ? 0 : static_cast<uint64_t>(count);
}

const ZipResult<std::vector<ZipArchive::StoredName>>& ZipArchive::stored_names() {
  if (stored_names_) return *stored_names_;
  stored_names_ = [&]() -> ZipResult<std::vector<StoredName>> {
    // The last end record, as an ordinary reader takes it.
    const auto directories = declared_central_directories(fd_.get(), size_);
    if (directories.empty()) return tl::unexpected(unmatched_directory("no end record"));
    const CentralDirectory* directory = &directories.front();
    if (directory->offset > size_ || directory->size > size_ - directory->offset) {
      return tl::unexpected(unmatched_directory("the directory goes past the end of the file"));
    }
    if (directory->count != entry_count()) {
      return tl::unexpected(unmatched_directory(
          fmt::format("{} records declared, {} read by libzip", directory->count, entry_count())));
    }
    // Every record takes its fixed part at least, so the count is bounded before anything is reserved.
    if (directory->count > directory->size / kCentralRecord) {
      return tl::unexpected(unmatched_directory("more records than the directory holds"));
    }
    std::string bytes(static_cast<size_t>(directory->size), '\0');
    if (!read_exactly_at(fd_.get(), bytes.data(), bytes.size(), directory->offset)) {
      return tl::unexpected(unmatched_directory("the directory could not be read"));
    }
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());

    std::vector<StoredName> names;
    names.reserve(static_cast<size_t>(directory->count));
    size_t at = 0;
    for (uint64_t i = 0; i < directory->count; ++i) {
      if (bytes.size() - at < kCentralRecord || std::memcmp(data + at, "PK\x01\x02", 4) != 0) {
        return tl::unexpected(unmatched_directory(fmt::format("no record {}", i)));
      }
      const size_t name_length = little_endian(data + at + 28, 2);
      const size_t extra_length = little_endian(data + at + 30, 2);
      const size_t comment_length = little_endian(data + at + 32, 2);
      if (bytes.size() - at - kCentralRecord < name_length + extra_length + comment_length) {
        return tl::unexpected(unmatched_directory(fmt::format("record {} is cut short", i)));
      }
      StoredName name;
      name.flags = static_cast<uint16_t>(little_endian(data + at + 8, 2));
      name.bytes.assign(bytes, at + kCentralRecord, name_length);
      // libzip reads a NUL in a name as a space; so does this reading, or the two would not match.
      std::replace(name.bytes.begin(), name.bytes.end(), '\0', ' ');
      const size_t extra_end = at + kCentralRecord + name_length + extra_length;
      // Fewer than 4 bytes left over (alignment padding) are no field, as for libzip.
      for (size_t field = at + kCentralRecord + name_length; extra_end - field >= 4;) {
        const uint64_t id = little_endian(data + field, 2);
        const size_t length = little_endian(data + field + 2, 2);
        if (extra_end - field - 4 < length) {
          return tl::unexpected(unmatched_directory(fmt::format("record {} has a cut extra field", i)));
        }
        if (id == kUnicodePathFieldId) name.unicode_path_field = true;
        field += 4 + length;
      }
      names.push_back(std::move(name));
      at = extra_end + comment_length;
    }

    // The names libzip left alone must be exactly the ones read here, or this is another directory.
    for (uint64_t i = 0; i < names.size(); ++i) {
      if (names[i].unicode_path_field) continue;
      const char* raw = zip_get_name(archive_, i, ZIP_FL_ENC_RAW);
      if (raw == nullptr || names[i].bytes != raw) {
        return tl::unexpected(unmatched_directory(fmt::format("entry {} has another name", i)));
      }
    }
    return names;
  }();
  return *stored_names_;
}

// An entry's name is the one its central record stores, decoded as UTF-8 when general-purpose bit
// 11 is set and as code page 437 otherwise. A Unicode path extra field is ignored: other tools show
// the stored name, so the archive must mean the same path to us. libzip would put the field's name
// in the stored name's place (and hide the field), so an entry carrying one is named from the
// directory as read here.
ZipResult<std::string> ZipArchive::entry_name(uint64_t index) {
  const auto& names = stored_names();
  if (!names) return tl::unexpected(names.error());
  if (index >= names->size() || !(*names)[index].unicode_path_field) return libzip_entry_name(archive_, index);
  const StoredName& stored = (*names)[index];
  if ((stored.flags & kUtf8NameFlag) == 0) return cp437_to_utf8(stored.bytes);
  if (!is_valid_utf8(stored.bytes)) {
    return tl::unexpected(make_error(ZipErrorKind::InvalidArchive, "entry name marked UTF-8 is not valid UTF-8"));
  }
  return stored.bytes;
}

ZipResult<ZipEntry> ZipArchive::entry(uint64_t index) {
  auto stat = supported_stat(archive_, index);
  if (!stat) return tl::unexpected(std::move(stat).error());
  auto name = entry_name(index);
  if (!name) return tl::unexpected(std::move(name).error());

  ZipEntry entry;
  entry.index = index;
  entry.name = std::move(*name);
  entry.is_folder = !entry.name.empty() && (entry.name.back() == '/' || entry.name.back() == '\\');
  zip_uint8_t host = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive_, index, 0, &host, &attributes) != 0) {
    return tl::unexpected(archive_error(archive_, Phase::Opening));
  }
  entry.host_system = host;
  entry.external_attributes = attributes;
  entry.declared_size = stat->size;
  entry.compressed_size = stat->comp_size;
  entry.method = static_cast<ZipMethod>(stat->comp_method);
  entry.crc32 = stat->crc;

  auto file = open_data(archive_, index);
  if (!file) return tl::unexpected(std::move(file).error());
  zip_fclose(*file);
  return entry;
}

ZipResult<ZipEntryReader> ZipArchive::open_entry(const ZipEntry& entry, uint64_t limit) {
  auto stat = supported_stat(archive_, entry.index);
  if (!stat) return tl::unexpected(std::move(stat).error());
  auto file = open_data(archive_, entry.index);
  if (!file) return tl::unexpected(std::move(file).error());
  return ZipEntryReader(*file, stat->size, limit);
}

ZipResult<std::string> ZipArchive::read_entry(const ZipEntry& entry, uint64_t limit) {
  auto reader = open_entry(entry, limit);
  if (!reader) return tl::unexpected(std::move(reader).error());
  // The declared size may lie: the buffer starts at most at 16 MiB and never grows past the limit
  // plus the byte that finds the end.
  const uint64_t cap = std::min<uint64_t>(limit, UINT64_MAX - 1) + 1;
  std::string data(static_cast<size_t>(std::min<uint64_t>({entry.declared_size, cap - 1, uint64_t{1} << 24}) + 1), '\0');
  size_t filled = 0;
  for (;;) {
    if (filled == data.size()) data.resize(static_cast<size_t>(std::min<uint64_t>(data.size() * uint64_t{2}, cap)));
    auto n = reader->read(std::span<char>(data.data() + filled, data.size() - filled));
    if (!n) return tl::unexpected(std::move(n).error());
    if (*n == 0) break;
    filled += *n;
  }
  data.resize(filled);
  return data;
}

ZipResult<uint64_t> ZipArchive::copy_entry(const ZipEntry& entry, uint64_t limit, int fd) {
  auto reader = open_entry(entry, limit);
  if (!reader) return tl::unexpected(std::move(reader).error());
  if (auto injected = fault_point("write"); !injected) {
    return tl::unexpected(ZipError{ZipErrorKind::Write, injected.error().message, "injected", injected.error().kind});
  }
  constexpr size_t kBlock = size_t{256} << 10;
  auto block = std::make_unique_for_overwrite<char[]>(kBlock);
  for (;;) {
    auto n = reader->read(std::span<char>(block.get(), kBlock));
    if (!n) return tl::unexpected(std::move(n).error());
    if (*n == 0) break;
    for (size_t done = 0; done < *n;) {
      ssize_t written = ::write(fd, block.get() + done, *n - done);
      if (written < 0) {
        if (errno == EINTR) continue;
        return tl::unexpected(make_os_error(ZipErrorKind::Write, errno, "write"));
      }
      done += static_cast<size_t>(written);
    }
  }
  return reader->bytes_read();
}

}  // namespace kestrine
