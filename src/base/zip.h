// Reading ZIP archives over libzip: each entry's central-directory record, and its data decoded as a
// bounded stream. Stored, DEFLATE and BZip2 entries are read; encrypted entries and every other
// method are refused. Every read stops one byte past the caller's limit, and the data is checked
// against the entry's declared size and CRC-32 when it ends, so a lying archive is caught without
// ever holding or writing more than the limit.
//
// An archive object is used by one thread at a time; reopen() gives another thread its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "base/result.h"
#include "base/unique_fd.h"

struct zip;       // libzip's archive
struct zip_file;  // libzip's open entry

namespace kestrine {

enum class ZipErrorKind {
  InvalidArchive,      // "invalid Zip archive": not a ZIP file, a damaged directory, header or data
  UnsupportedArchive,  // "unsupported Zip archive": multi-disk, an encrypted entry, another method
  LimitExceeded,       // the entry's data goes on past the caller's limit
  SizeMismatch,        // the entry's data ends at another size than the one it declares
  CrcMismatch,         // the entry's data does not match its CRC-32
  Io,                  // reading the archive failed: the message is the system's text
  Write,               // writing the data out failed: the message is the system's (or injected) text
};

inline constexpr std::string_view kZipInvalidText = "invalid Zip archive";
inline constexpr std::string_view kZipUnsupportedText = "unsupported Zip archive";
inline constexpr std::string_view kZipLimitText = "Zip entry exceeds its read limit";
inline constexpr std::string_view kZipSizeText = "Zip entry size does not match its declared size";
inline constexpr std::string_view kZipCrcText = "Zip entry checksum does not match its data";

struct ZipError {
  ZipErrorKind kind = ZipErrorKind::InvalidArchive;
  std::string message;  // the text callers pass on
  std::string detail;   // what exactly was wrong, for tests and diagnostics; never in a message
  ErrorKind error_kind = ErrorKind::Plain;  // for Io and Write: the kind of the underlying failure

  // Callers that only pass the text on can KS_TRY a ZipResult inside a Result function.
  operator Error() const { return Error(message, error_kind); }
};

template <class T>
using ZipResult = tl::expected<T, ZipError>;

// The high byte of an entry's "version made by" field.
inline constexpr uint8_t kZipHostMsDos = 0;
inline constexpr uint8_t kZipHostUnix = 3;

enum class ZipMethod : uint16_t { Stored = 0, Deflate = 8, Bzip2 = 12 };

struct ZipEntry {
  uint64_t index = 0;            // position in the central directory
  std::string name;              // UTF-8: as stored when flagged UTF-8, else decoded from code page 437;
                                 // a NUL byte stays
  bool is_folder = false;        // the name ends in '/' or '\'
  uint8_t host_system = 0;       // kZipHostMsDos, kZipHostUnix, ...
  uint32_t external_attributes = 0;
  uint64_t declared_size = 0;    // uncompressed size, from the central directory
  uint64_t compressed_size = 0;
  ZipMethod method = ZipMethod::Stored;
  uint32_t crc32 = 0;

  // None when the external attributes are 0; for a Unix entry their high 16 bits; for an MS-DOS
  // entry the folder type 0040000 when the directory attribute 0x10 is set, else the regular-file
  // type 0100000 (no permission bits); none for any other host.
  std::optional<uint32_t> unix_mode() const;
};

// One entry's decoded data, pulled in pieces. Lives no longer than its ZipArchive.
class ZipEntryReader {
 public:
  // Fills up to buffer.size() bytes (buffer must not be empty). Returns 0 once the data has ended
  // and matched the declared size and the CRC-32; a failure ends the reader for good.
  ZipResult<size_t> read(std::span<char> buffer);
  uint64_t bytes_read() const { return read_; }

  ZipEntryReader(ZipEntryReader&&) noexcept;
  ZipEntryReader& operator=(ZipEntryReader&&) noexcept;
  ~ZipEntryReader();

 private:
  friend class ZipArchive;
  ZipEntryReader(zip_file* file, uint64_t declared_size, uint64_t limit);
  ZipResult<size_t> fail(ZipError error);

  zip_file* file_ = nullptr;
  uint64_t declared_size_ = 0;
  uint64_t limit_ = 0;
  uint64_t read_ = 0;
  bool ended_ = false;
  std::optional<ZipError> failure_;
};

// The largest entry count an end record in the archive's tail declares (its ZIP64 record's where
// there is one), read from the tail alone; none when no end record is found. Opening an archive
// reads every central-directory record, so a caller with an entry limit checks this first: a few
// bytes of record each, a hostile directory would otherwise cost memory and time before the limit
// applies.
std::optional<uint64_t> zip_declared_entry_count(int fd);
std::optional<uint64_t> zip_declared_entry_count(const std::filesystem::path& path);

// An archive has one central directory: the one named by the end record whose comment ends where
// the file does (failing that, by the last end record in the tail whose directory reads whole, the
// bytes after its comment ignored), read whole. Every entry's name, sizes, CRC-32 and data come
// from that directory (libzip is shown no other), and two end records naming different
// directories, one inside the other's comment, make the archive invalid. Entries whose local headers and data overlap each other or the directory are
// refused ("invalid Zip archive") when their record is read.
class ZipArchive {
 public:
  // Reads the archive behind an open descriptor, which stays the caller's: the archive keeps a
  // duplicate and reads it with pread, so the caller's file position is untouched. The file's
  // size is taken now; anything appended later is not seen.
  static ZipResult<ZipArchive> open(int fd);
  static ZipResult<ZipArchive> open(const std::filesystem::path& path);

  // Another reader of the same archive for another thread: the same file, the same central
  // directory as already read and checked (the file is not searched again), its own decoder state.
  ZipResult<ZipArchive> reopen() const;

  // The number of entries in the central directory.
  uint64_t entry_count() const;

  // Reads entry `index`'s record and checks its local header. Encrypted entries and methods other
  // than stored, DEFLATE and BZip2 are refused here ("unsupported Zip archive"), and so is an
  // entry that overlaps another ("invalid Zip archive").
  ZipResult<ZipEntry> entry(uint64_t index);

  // The entry's data, at most `limit` bytes of it (see ZipEntryReader).
  ZipResult<ZipEntryReader> open_entry(const ZipEntry& entry, uint64_t limit);
  // The whole data of a small entry, at most `limit` bytes.
  ZipResult<std::string> read_entry(const ZipEntry& entry, uint64_t limit);
  // Writes the data to `fd` at its current position; returns the number of bytes written.
  ZipResult<uint64_t> copy_entry(const ZipEntry& entry, uint64_t limit, int fd);

  ZipArchive(ZipArchive&&) noexcept;
  ZipArchive& operator=(ZipArchive&&) noexcept;
  ~ZipArchive();

  struct Record;  // one central-directory record as stored (zip.cpp)

 private:
  ZipArchive(zip* archive, UniqueFd fd, std::vector<Record> records, uint64_t directory_offset,
             uint64_t directory_size);
  ZipResult<std::string> entry_name(uint64_t index) const;
  std::optional<ZipError> overlap(uint64_t index) const;

  zip* archive_ = nullptr;
  UniqueFd fd_;              // another duplicate of the archive's descriptor
  std::vector<Record> records_;        // in directory order
  std::vector<uint64_t> local_offsets_;  // the records' local header offsets, sorted
  uint64_t directory_offset_ = 0;
  uint64_t directory_size_ = 0;
};

// Code page 437 to UTF-8, by the standard table: bytes below 0x80 are ASCII.
std::string cp437_to_utf8(std::string_view bytes);

}  // namespace kestrine
