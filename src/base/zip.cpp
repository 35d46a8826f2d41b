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
// the caller's file position never moves. It reads a view of the file: its bytes up to the end of
// the central directory this reader chose, then `tail`, an end record of our own that names that
// directory behind more zero bytes than libzip searches for one. libzip can then find no other
// end record, so the directory it reads is the one whose names, sizes and offsets this reader
// checks.
struct FdSource {
  UniqueFd fd;
  uint64_t data_end = 0;  // where the file's own bytes end in the view
  std::string tail;
  uint64_t position = 0;
  zip_error_t error;

  uint64_t size() const { return data_end + tail.size(); }
};

zip_int64_t fd_source(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
  auto* source = static_cast<FdSource*>(state);
  switch (command) {
    case ZIP_SOURCE_OPEN:
      source->position = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      if (source->position >= source->size()) return 0;
      if (source->position >= source->data_end) {
        const uint64_t at = source->position - source->data_end;
        const size_t want = static_cast<size_t>(std::min<uint64_t>(length, source->tail.size() - at));
        std::memcpy(data, source->tail.data() + at, want);
        source->position += want;
        return static_cast<zip_int64_t>(want);
      }
      size_t want = static_cast<size_t>(std::min<uint64_t>({length, source->data_end - source->position, 1u << 30}));
      ssize_t n;
      do {
        n = ::pread(source->fd.get(), data, want, static_cast<off_t>(source->position));
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        zip_error_set(&source->error, ZIP_ER_READ, errno);
        return -1;
      }
      if (n == 0) {  // the file shrank since it was measured
        zip_error_set(&source->error, ZIP_ER_READ, EIO);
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
      stat->size = source->size();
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
      zip_int64_t position =
          zip_source_seek_compute_offset(source->position, source->size(), data, length, &source->error);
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

// ---- The central directory, as this reader finds and reads it ----

uint64_t little_endian(const unsigned char* bytes, size_t size) {
  uint64_t value = 0;
  for (size_t i = size; i > 0; --i) value = (value << 8) | bytes[i - 1];
  return value;
}

void put_little_endian(std::string& out, uint64_t value, size_t size) {
  for (size_t i = 0; i < size; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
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

constexpr size_t kEndRecord = 22;
constexpr size_t kLongestComment = 65'535;
constexpr size_t kZip64Locator = 20;
constexpr size_t kZip64EndRecord = 56;
constexpr size_t kCentralRecord = 46;
constexpr size_t kLocalHeader = 30;
constexpr uint16_t kZip64FieldId = 0x0001;
constexpr uint16_t kEncryptedFlag = 0x0001;
constexpr uint16_t kAesMethod = 99;
constexpr uint16_t kUtf8NameFlag = 0x0800;

struct CentralDirectory {
  uint64_t offset = 0;
  uint64_t size = 0;
  uint64_t count = 0;

  friend bool operator==(const CentralDirectory&, const CentralDirectory&) = default;
};

// One end record found in the file's tail, with what its ZIP64 record (when a locator stands right
// before it) says instead.
struct EndRecord {
  CentralDirectory directory;
  uint64_t offset = 0;         // where the record (its ZIP64 record, when used) begins
  uint64_t comment_end = 0;    // where its comment ends: past the end of the file for a stray signature
  bool other_disks = false;    // it names a disk other than the first, or more than one
};

// Every end record in the file's tail, the last one first.
std::vector<EndRecord> find_end_records(int fd, uint64_t size) {
  std::vector<EndRecord> found;
  if (size < kEndRecord) return found;
  const uint64_t tail_start = size - std::min<uint64_t>(size, kEndRecord + kLongestComment);
  std::string tail(static_cast<size_t>(size - tail_start), '\0');
  if (!read_exactly_at(fd, tail.data(), tail.size(), tail_start)) return found;
  const auto* bytes = reinterpret_cast<const unsigned char*>(tail.data());
  for (size_t at = tail.size() - kEndRecord + 1; at-- > 0;) {
    if (std::memcmp(bytes + at, "PK\x05\x06", 4) != 0) continue;
    const unsigned char* record = bytes + at;
    EndRecord end;
    end.directory = {little_endian(record + 16, 4), little_endian(record + 12, 4), little_endian(record + 10, 2)};
    end.comment_end = tail_start + at + kEndRecord + little_endian(record + 20, 2);
    // 0xFFFF in a field means "see the ZIP64 record" when one follows.
    auto names_other_disks = [&](bool zip64) {
      auto field = [&](size_t at) -> std::optional<uint64_t> {
        const uint64_t value = little_endian(record + at, 2);
        if (zip64 && value == 0xFFFF) return std::nullopt;
        return value;
      };
      const auto disk = field(4), directory_disk = field(6), on_disk = field(8), total = field(10);
      return (disk && *disk != 0) || (directory_disk && *directory_disk != 0) || (on_disk && total && *on_disk != *total);
    };
    end.other_disks = names_other_disks(false);
    const uint64_t record_offset = tail_start + at;
    end.offset = record_offset;
    unsigned char locator[kZip64Locator];
    unsigned char zip64[kZip64EndRecord];
    if (record_offset >= kZip64Locator &&
        read_exactly_at(fd, locator, sizeof locator, record_offset - kZip64Locator) &&
        std::memcmp(locator, "PK\x06\x07", 4) == 0) {
      const uint64_t zip64_offset = little_endian(locator + 8, 8);
      if (size >= kZip64EndRecord && zip64_offset <= size - kZip64EndRecord &&
          read_exactly_at(fd, zip64, sizeof zip64, zip64_offset) && std::memcmp(zip64, "PK\x06\x06", 4) == 0) {
        end.directory = {little_endian(zip64 + 48, 8), little_endian(zip64 + 40, 8), little_endian(zip64 + 32, 8)};
        end.offset = std::min(zip64_offset, record_offset);
        end.other_disks = names_other_disks(true) || little_endian(locator + 4, 4) != 0 || little_endian(locator + 16, 4) > 1 ||
                          little_endian(zip64 + 16, 4) != 0 || little_endian(zip64 + 20, 4) != 0 ||
                          little_endian(zip64 + 24, 8) != little_endian(zip64 + 32, 8);
      }
    }
    found.push_back(end);
  }
  return found;
}

ZipError invalid_directory(std::string why) { return make_error(ZipErrorKind::InvalidArchive, std::move(why)); }

}  // namespace

// One central-directory record, as stored.
struct ZipArchive::Record {
  std::string name;  // the stored bytes
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t crc32 = 0;
  uint64_t compressed_size = 0;
  uint64_t size = 0;
  uint64_t local_offset = 0;
};

namespace {

using Record = ZipArchive::Record;

// The records of the directory, read whole; fails when they do not all lie inside it.
ZipResult<std::vector<Record>> read_directory(int fd, const EndRecord& end) {
  const CentralDirectory& directory = end.directory;
  if (directory.offset > end.offset || directory.size > end.offset - directory.offset) {
    return tl::unexpected(invalid_directory("the central directory goes past its end record"));
  }
  // Every record takes its fixed part at least, so the count is bounded before anything is reserved.
  if (directory.count > directory.size / kCentralRecord) {
    return tl::unexpected(invalid_directory("more records declared than the central directory holds"));
  }
  std::string bytes(static_cast<size_t>(directory.size), '\0');
  if (!read_exactly_at(fd, bytes.data(), bytes.size(), directory.offset)) {
    return tl::unexpected(make_os_error(ZipErrorKind::Io, errno == 0 ? EIO : errno, "reading the central directory"));
  }
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());

  std::vector<Record> records;
  records.reserve(static_cast<size_t>(directory.count));
  size_t at = 0;
  for (uint64_t i = 0; i < directory.count; ++i) {
    if (bytes.size() - at < kCentralRecord || std::memcmp(data + at, "PK\x01\x02", 4) != 0) {
      return tl::unexpected(invalid_directory(fmt::format("no central record {}", i)));
    }
    const unsigned char* fixed = data + at;
    const size_t name_length = little_endian(fixed + 28, 2);
    const size_t extra_length = little_endian(fixed + 30, 2);
    const size_t comment_length = little_endian(fixed + 32, 2);
    if (bytes.size() - at - kCentralRecord < name_length + extra_length + comment_length) {
      return tl::unexpected(invalid_directory(fmt::format("central record {} is cut short", i)));
    }
    Record record;
    record.flags = static_cast<uint16_t>(little_endian(fixed + 8, 2));
    record.method = static_cast<uint16_t>(little_endian(fixed + 10, 2));
    record.crc32 = static_cast<uint32_t>(little_endian(fixed + 16, 4));
    record.compressed_size = little_endian(fixed + 20, 4);
    record.size = little_endian(fixed + 24, 4);
    const uint64_t disk = little_endian(fixed + 34, 2);
    record.local_offset = little_endian(fixed + 42, 4);
    record.name.assign(bytes, at + kCentralRecord, name_length);

    // A ZIP64 field holds, in this order, each of the four values its fixed field marks as too large.
    bool zip64_read = false;
    const size_t extra_end = at + kCentralRecord + name_length + extra_length;
    // Fewer than 4 bytes left over (alignment padding) are no field.
    for (size_t field = at + kCentralRecord + name_length; extra_end - field >= 4;) {
      const uint64_t id = little_endian(data + field, 2);
      const size_t length = little_endian(data + field + 2, 2);
      if (extra_end - field - 4 < length) {
        return tl::unexpected(invalid_directory(fmt::format("central record {} has a cut extra field", i)));
      }
      if (id == kZip64FieldId && !zip64_read) {
        zip64_read = true;
        const unsigned char* value = data + field + 4;
        size_t left = length;
        auto take = [&](uint64_t& out, size_t width) {
          if (left < width) return false;
          out = little_endian(value, width);
          value += width;
          left -= width;
          return true;
        };
        bool complete = true;
        if (record.size == 0xFFFFFFFF) complete = complete && take(record.size, 8);
        if (record.compressed_size == 0xFFFFFFFF) complete = complete && take(record.compressed_size, 8);
        if (record.local_offset == 0xFFFFFFFF) complete = complete && take(record.local_offset, 8);
        uint64_t wide_disk = disk;
        if (disk == 0xFFFF) complete = complete && take(wide_disk, 4);
        if (!complete) return tl::unexpected(invalid_directory(fmt::format("central record {} has a short ZIP64 field", i)));
      }
      field += 4 + length;
    }
    records.push_back(std::move(record));
    at = extra_end + comment_length;
  }
  return records;
}

struct ChosenDirectory {
  CentralDirectory directory;
  std::vector<Record> records;
};

// The one central directory the archive has. Its end record is the one whose comment ends where the
// file does; when none does, the last one whose directory reads whole, and the bytes after its
// comment are ignored (some writers pad an archive with zeros). An archive holds other end-record
// signatures at times (an archive stored inside it, a comment), and they are data, but another end
// record that names a different directory, one that reads whole and lists entries, would let
// tools disagree about what the archive holds, whichever of the two this reader took: that is no
// valid archive, wherever the two lie (one in the other's comment, one in the bytes after the
// other, in a comment that runs past the end of the file). A stored archive's own end record names
// its directory by where it lies in that archive, not in this file, so its directory does not read
// whole here; an end record that names no entry (a stray signature, a stored empty archive) gives
// no tool anything to unpack.
ZipResult<ChosenDirectory> choose_directory(int fd, uint64_t size) {
  const std::vector<EndRecord> ends = find_end_records(fd, size);
  const bool one_ends_the_file =
      std::any_of(ends.begin(), ends.end(), [&](const EndRecord& end) { return end.comment_end == size; });
  std::optional<ChosenDirectory> chosen;
  size_t chosen_index = 0;
  std::optional<ZipError> first_problem;
  for (size_t i = 0; i < ends.size() && !chosen; ++i) {  // the last one first
    const EndRecord& end = ends[i];
    if (one_ends_the_file ? end.comment_end != size : end.comment_end > size) continue;
    if (end.other_disks) return tl::unexpected(make_error(ZipErrorKind::UnsupportedArchive, "more than one disk"));
    auto records = read_directory(fd, end);
    if (!records) {
      if (records.error().kind == ZipErrorKind::Io) return tl::unexpected(std::move(records).error());
      if (!first_problem) first_problem = std::move(records).error();
      continue;
    }
    chosen = ChosenDirectory{end.directory, std::move(*records)};
    chosen_index = i;
  }
  if (!chosen) {
    if (first_problem) return tl::unexpected(std::move(*first_problem));
    return tl::unexpected(invalid_directory("no end record names a central directory"));
  }
  // The other end records found not to name a directory that reads whole: one that does not read
  // whole before such a record does not before any record that begins earlier either.
  std::vector<const EndRecord*> unreadable;
  for (size_t i = 0; i < ends.size(); ++i) {
    const EndRecord& other = ends[i];
    if (i == chosen_index || other.directory == chosen->directory || other.directory.count == 0) continue;
    if (std::any_of(unreadable.begin(), unreadable.end(), [&](const EndRecord* known) {
          return known->directory == other.directory && other.offset <= known->offset;
        })) {
      continue;
    }
    auto records = read_directory(fd, other);
    if (records) return tl::unexpected(invalid_directory("two end records name different central directories"));
    if (records.error().kind == ZipErrorKind::Io) return tl::unexpected(std::move(records).error());
    unreadable.push_back(&other);
  }
  return std::move(*chosen);
}

// The tail of libzip's view: zero bytes, more than libzip searches for an end record, then an end
// record (with its ZIP64 record and locator when a value needs them) that names the directory.
std::string view_tail(const CentralDirectory& directory) {
  constexpr size_t kPadding = kEndRecord + kLongestComment + kZip64Locator + kZip64EndRecord;
  std::string tail(kPadding, '\0');
  const uint64_t directory_end = directory.offset + directory.size;
  const bool zip64 = directory.count >= 0xFFFF || directory.size >= 0xFFFFFFFF || directory.offset >= 0xFFFFFFFF;
  if (zip64) {
    const uint64_t record_offset = directory_end + tail.size();
    tail += "PK\x06\x06";
    put_little_endian(tail, kZip64EndRecord - 12, 8);  // the size of the rest of the record
    put_little_endian(tail, 45, 2);                    // made by: version 4.5
    put_little_endian(tail, 45, 2);                    // needed to extract
    put_little_endian(tail, 0, 4);                     // this disk
    put_little_endian(tail, 0, 4);                     // the directory's disk
    put_little_endian(tail, directory.count, 8);
    put_little_endian(tail, directory.count, 8);
    put_little_endian(tail, directory.size, 8);
    put_little_endian(tail, directory.offset, 8);
    tail += "PK\x06\x07";
    put_little_endian(tail, 0, 4);
    put_little_endian(tail, record_offset, 8);
    put_little_endian(tail, 1, 4);
  }
  tail += "PK\x05\x06";
  put_little_endian(tail, 0, 2);
  put_little_endian(tail, 0, 2);
  put_little_endian(tail, std::min<uint64_t>(directory.count, 0xFFFF), 2);
  put_little_endian(tail, std::min<uint64_t>(directory.count, 0xFFFF), 2);
  put_little_endian(tail, std::min<uint64_t>(directory.size, 0xFFFFFFFF), 4);
  put_little_endian(tail, std::min<uint64_t>(directory.offset, 0xFFFFFFFF), 4);
  put_little_endian(tail, 0, 2);  // no comment
  return tail;
}

struct OpenedArchive {
  zip* archive = nullptr;
  UniqueFd fd;  // a duplicate of libzip's, for reading local headers
  ChosenDirectory directory;
};

// libzip's handle on the view of `fd` that ends in the chosen directory. Takes `fd`.
ZipResult<zip*> open_view(UniqueFd fd, const CentralDirectory& directory) {
  auto* state = new FdSource{std::move(fd), directory.offset + directory.size, view_tail(directory), 0, {}};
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
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  if (count < 0 || static_cast<uint64_t>(count) != directory.count) {
    zip_discard(archive);
    return tl::unexpected(invalid_directory("libzip read another number of entries"));
  }
  return archive;
}

ZipResult<OpenedArchive> open_owned(UniqueFd fd) {
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return tl::unexpected(make_os_error(ZipErrorKind::Io, errno, "fstat"));
  if (S_ISDIR(info.st_mode)) return tl::unexpected(make_os_error(ZipErrorKind::Io, EISDIR, "a folder"));
  if (!S_ISREG(info.st_mode)) return tl::unexpected(make_error(ZipErrorKind::InvalidArchive, "not a regular file"));
  const auto size = static_cast<uint64_t>(info.st_size);
  auto chosen = choose_directory(fd.get(), size);
  if (!chosen) return tl::unexpected(std::move(chosen).error());
  UniqueFd own(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!own) return tl::unexpected(make_os_error(ZipErrorKind::Io, errno, "dup"));
  auto archive = open_view(std::move(fd), chosen->directory);
  if (!archive) return tl::unexpected(std::move(archive).error());
  return OpenedArchive{*archive, std::move(own), std::move(*chosen)};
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

std::optional<uint64_t> zip_declared_entry_count(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Every end record in the tail counts, whatever it is worth: the count a limit holds against
  // must be known before any directory is read.
  std::optional<uint64_t> largest;
  for (const EndRecord& end : find_end_records(fd, static_cast<uint64_t>(st.st_size))) {
    largest = std::max(largest.value_or(0), end.directory.count);
  }
  return largest;
}

std::optional<uint64_t> zip_declared_entry_count(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return std::nullopt;
  return zip_declared_entry_count(fd.get());
}

ZipResult<ZipArchive> ZipArchive::open(int fd) {
  UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!copy) return tl::unexpected(make_os_error(ZipErrorKind::Io, errno, "dup"));
  auto opened = open_owned(std::move(copy));
  if (!opened) return tl::unexpected(std::move(opened).error());
  return ZipArchive(opened->archive, std::move(opened->fd), std::move(opened->directory.records),
                    opened->directory.directory.offset, opened->directory.directory.size);
}

ZipResult<ZipArchive> ZipArchive::open(const std::filesystem::path& path) {
  // O_NONBLOCK: a FIFO at the path must not hang the open; it is refused as no regular file.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return tl::unexpected(make_os_error(ZipErrorKind::Io, errno, "open"));
  auto opened = open_owned(std::move(fd));
  if (!opened) return tl::unexpected(std::move(opened).error());
  return ZipArchive(opened->archive, std::move(opened->fd), std::move(opened->directory.records),
                    opened->directory.directory.offset, opened->directory.directory.size);
}

ZipArchive::ZipArchive(zip* archive, UniqueFd fd, std::vector<Record> records, uint64_t directory_offset,
                       uint64_t directory_size)
    : archive_(archive),
      fd_(std::move(fd)),
      records_(std::move(records)),
      directory_offset_(directory_offset),
      directory_size_(directory_size) {
  local_offsets_.reserve(records_.size());
  for (const Record& record : records_) local_offsets_.push_back(record.local_offset);
  std::sort(local_offsets_.begin(), local_offsets_.end());
}

ZipResult<ZipArchive> ZipArchive::reopen() const {
  UniqueFd view(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!view) return tl::unexpected(make_os_error(ZipErrorKind::Io, errno, "dup"));
  UniqueFd own(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!own) return tl::unexpected(make_os_error(ZipErrorKind::Io, errno, "dup"));
  const CentralDirectory directory{directory_offset_, directory_size_, records_.size()};
  auto archive = open_view(std::move(view), directory);
  if (!archive) return tl::unexpected(std::move(archive).error());
  return ZipArchive(*archive, std::move(own), records_, directory_offset_, directory_size_);
}

ZipArchive::ZipArchive(ZipArchive&& other) noexcept
    : archive_(std::exchange(other.archive_, nullptr)),
      fd_(std::move(other.fd_)),
      records_(std::move(other.records_)),
      local_offsets_(std::move(other.local_offsets_)),
      directory_offset_(other.directory_offset_),
      directory_size_(other.directory_size_) {}

ZipArchive& ZipArchive::operator=(ZipArchive&& other) noexcept {
  if (this != &other) {
    if (archive_ != nullptr) zip_discard(archive_);
    archive_ = std::exchange(other.archive_, nullptr);
    fd_ = std::move(other.fd_);
    records_ = std::move(other.records_);
    local_offsets_ = std::move(other.local_offsets_);
    directory_offset_ = other.directory_offset_;
    directory_size_ = other.directory_size_;
  }
  return *this;
}

ZipArchive::~ZipArchive() {
  if (archive_ != nullptr) zip_discard(archive_);
}

uint64_t ZipArchive::entry_count() const { return records_.size(); }

// An entry's name is the one its central record stores, byte for byte (a NUL included, for the
// callers' name checks to see): as UTF-8 when general-purpose bit 11 is set, decoded from code
// page 437 otherwise. A Unicode path extra field is ignored: other tools show the stored name, so
// the archive must mean the same path to us.
ZipResult<std::string> ZipArchive::entry_name(uint64_t index) const {
  const Record& record = records_[index];
  if ((record.flags & kUtf8NameFlag) == 0) return cp437_to_utf8(record.name);
  if (!is_valid_utf8(record.name)) {
    return tl::unexpected(make_error(ZipErrorKind::InvalidArchive, "entry name marked UTF-8 is not valid UTF-8"));
  }
  return record.name;
}

// Each entry's local header and data end before the next entry's local header begins, or before
// the central directory after the last one. Entries that share data are the known way to make a
// small archive expand far beyond its size; no writer makes them.
std::optional<ZipError> ZipArchive::overlap(uint64_t index) const {
  const Record& record = records_[index];
  unsigned char header[kLocalHeader];
  if (!read_exactly_at(fd_.get(), header, sizeof header, record.local_offset) ||
      std::memcmp(header, "PK\x03\x04", 4) != 0) {
    return make_error(ZipErrorKind::InvalidArchive, fmt::format("entry {} has no local header", index));
  }
  const uint64_t data_start = record.local_offset + kLocalHeader + little_endian(header + 26, 2) +
                              little_endian(header + 28, 2);
  const uint64_t data_end =
      record.compressed_size > UINT64_MAX - data_start ? UINT64_MAX : data_start + record.compressed_size;
  const auto [first, next] = std::equal_range(local_offsets_.begin(), local_offsets_.end(), record.local_offset);
  const uint64_t boundary = next == local_offsets_.end() ? directory_offset_ : *next;
  if (next - first > 1 || data_end > boundary) {
    return make_error(ZipErrorKind::InvalidArchive, fmt::format("entry {} overlaps what follows it", index));
  }
  return std::nullopt;
}

ZipResult<ZipEntry> ZipArchive::entry(uint64_t index) {
  if (index >= records_.size()) return tl::unexpected(make_error(ZipErrorKind::InvalidArchive, "no such entry"));
  const Record& record = records_[index];
  // Method 99 is AES encryption whatever the flag says; libzip cannot name the encryption of an
  // entry too short for its salt and authentication code, and would call it damaged.
  if ((record.flags & kEncryptedFlag) != 0 || record.method == kAesMethod) {
    return tl::unexpected(make_error(ZipErrorKind::UnsupportedArchive, "encrypted entry"));
  }
  auto stat = supported_stat(archive_, index);
  if (!stat) return tl::unexpected(std::move(stat).error());
  auto name = entry_name(index);
  if (!name) return tl::unexpected(std::move(name).error());
  if (auto overlapping = overlap(index)) return tl::unexpected(std::move(*overlapping));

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
