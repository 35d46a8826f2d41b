#include "base/base64.h"

#include <openssl/evp.h>

#include <algorithm>

namespace kestrine {

std::string base64_encode(std::string_view bytes) {
  std::string text;
  // Encoded in blocks, so no single call of the library sees a length beyond its int.
  constexpr size_t kBlock = 3 * 64 * 1024;
  text.resize(4 * ((bytes.size() + 2) / 3) + 1);
  size_t written = 0;
  for (size_t at = 0; at < bytes.size(); at += kBlock) {
    const size_t length = std::min(kBlock, bytes.size() - at);
    written += static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data() + written),
                                                   reinterpret_cast<const unsigned char*>(bytes.data() + at),
                                                   static_cast<int>(length)));
  }
  text.resize(written);
  return text;
}

}  // namespace kestrine
