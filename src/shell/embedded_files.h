// The page's files, stored Brotli-compressed in the executable and found by exact key.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/result.h"

namespace kestrine::shell {

struct EmbeddedFile {
  std::string_view key;         // absolute path under the page origin: "/index.html"
  std::string_view compressed;  // Brotli stream
  std::size_t size = 0;         // bytes once decompressed
};

class EmbeddedFiles {
 public:
  EmbeddedFiles() = default;
  explicit EmbeddedFiles(std::span<const EmbeddedFile> files);

  // Exact key: no decoding, no index fallback. Null when absent.
  const EmbeddedFile* find(std::string_view key) const;
  std::size_t size() const { return by_key_.size(); }

 private:
  std::unordered_map<std::string_view, const EmbeddedFile*> by_key_;
};

// The file's bytes; fails when the stream is damaged or not of the recorded size.
Result<std::string> decompress(const EmbeddedFile& file);

// "text/html", "text/javascript", "text/css", "image/svg+xml" by extension, else
// "application/octet-stream".
std::string_view content_type_for(std::string_view key);

}  // namespace kestrine::shell
