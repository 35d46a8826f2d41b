/*
 * Indexes the built-in page files by key and unpacks one when asked. The index holds pointers and
 * views into the span it was built from, so that table must outlive it.
 */
#include "shell/embedded_files.h"

#include <brotli/decode.h>

namespace kestrine::shell {

EmbeddedFiles::EmbeddedFiles(std::span<const EmbeddedFile> files) {
  by_key_.reserve(files.size());
  // With duplicate keys the first file wins, since emplace leaves an existing entry alone.
  for (const EmbeddedFile& file : files) by_key_.emplace(file.key, &file);
}

const EmbeddedFile* EmbeddedFiles::find(std::string_view key) const {
  auto it = by_key_.find(key);
  return it == by_key_.end() ? nullptr : it->second;
}

Result<std::string> decompress(const EmbeddedFile& file) {
  std::string bytes(file.size, '\0');
  // One spare byte: a stream longer than recorded then fails instead of being cut to size.
  bytes.push_back('\0');
  // Goes in as the room available and comes back as the bytes written. For a recorded size of 10,
  // a stream of 11 bytes decodes but fails the comparison, and one of 12 fails in the decoder.
  size_t decoded = bytes.size();
  auto result = BrotliDecoderDecompress(file.compressed.size(),
                                        reinterpret_cast<const uint8_t*>(file.compressed.data()),
                                        &decoded, reinterpret_cast<uint8_t*>(bytes.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != file.size) {
    return fail("The embedded page file " + std::string(file.key) + " is damaged.");
  }
  bytes.resize(decoded);
  return bytes;
}

std::string_view content_type_for(std::string_view key) {
  auto ends_with = [key](std::string_view suffix) { return key.ends_with(suffix); };
  if (ends_with(".html")) return "text/html";
  if (ends_with(".js")) return "text/javascript";
  if (ends_with(".css")) return "text/css";
  if (ends_with(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

}  // namespace kestrine::shell
