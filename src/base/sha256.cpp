#include "base/sha256.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <stdexcept>

#include <openssl/evp.h>

#include "base/nul_byte.h"
#include "base/os_error.h"

namespace kestrine {

namespace {
constexpr size_t kBlockSize = 64 * 1024;

// Fetched once: naming the digest at each start makes the library look it up again under a lock
// that every hashing thread shares.
const EVP_MD* sha256_method() {
  static const EVP_MD* const method = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return method;
}
}  // namespace

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  if (context_ == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), sha256_method(), nullptr) != 1) {
    throw std::bad_alloc();
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }

void Sha256::update(std::string_view bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), bytes.data(), bytes.size());
}

std::string Sha256::finish() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), digest, &length);
  return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string Sha256::finish_hex() { return to_hex(finish()); }

std::string sha256_hex(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.finish_hex();
}

std::string sha256_bytes(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.finish();
}

std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (unsigned char byte : bytes) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0xf]);
  }
  return text;
}

bool is_sha256_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Result<std::string> sha256_file_handle(UniqueFd file) { return sha256_open_file(file.get()); }

Result<std::string> sha256_open_file(int file) {
  Sha256 hash;
  std::array<char, kBlockSize> buffer;
  for (;;) {
    ssize_t n = ::read(file, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    if (n == 0) break;
    hash.update(std::string_view(buffer.data(), static_cast<size_t>(n)));
  }
  return hash.finish_hex();
}

Result<std::string> sha256_file(const std::filesystem::path& path) {
  // O_NONBLOCK keeps a FIFO from stalling the open; reads of regular files ignore it.
  if (has_nul_byte(path)) return fail(os_error(EINVAL));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fail(os_error(errno));
  UniqueFd file(fd);
  // A device or a pipe could be read forever; only files and folders (whose read fails with the
  // system's own text) go on.
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return fail(os_error(errno));
  if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) return fail(os_error(EINVAL));
  return sha256_file_handle(std::move(file));
}

}  // namespace kestrine
