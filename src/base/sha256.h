// SHA-256 digests as the 64 lower-case hexadecimal digits the whole program uses.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"

namespace kestrine {

// Incremental SHA-256 (OpenSSL EVP underneath).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // The 32 digest bytes; the object must not be updated afterwards.
  std::string finish();
  // The digest text; the object must not be updated afterwards.
  std::string finish_hex();

 private:
  void* context_;
};

// Digest text of `bytes`. Cannot fail.
std::string sha256_hex(std::string_view bytes);
// The 32 digest bytes of `bytes`.
std::string sha256_bytes(std::string_view bytes);

// Streams an open file in 64 KiB blocks and closes it. Fails with the system error of a read.
Result<std::string> sha256_file_handle(UniqueFd file);
// The same for a file the caller keeps open, read from where it stands to its end.
Result<std::string> sha256_open_file(int file);

// The `sha256_file` command: opens `path` (links followed, no path checks) and hashes it.
// A failed open or read answers the system error text alone.
Result<std::string> sha256_file(const std::filesystem::path& path);

// Lower-case hexadecimal text of arbitrary bytes.
std::string to_hex(std::string_view bytes);

// True for exactly 64 characters, each 0-9 or a-f.
bool is_sha256_hex(std::string_view text);

}  // namespace kestrine
