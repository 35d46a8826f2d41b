// The archive the extraction and install benchmarks share: `files` entries of text that DEFLATE
// keeps about 60% of, different in every file, named by `name_of(index)`.
#pragma once

#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

inline std::string bench_file_bytes(int file, size_t size) {
  std::string bytes(size, '\0');
  uint32_t state = 0x9E3779B9u * static_cast<uint32_t>(file + 1);
  for (char& c : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    c = static_cast<char>("etaoinshrdlu cmfwyp\n"[state % 20]);
  }
  return bytes;
}

// `content_of`, when given, supplies the bytes of the files it answers a value for.
inline bool write_bench_archive(const std::filesystem::path& path, int files, size_t file_size,
                                const std::function<std::string(int)>& name_of,
                                const std::function<std::optional<std::string>(int)>& content_of = nullptr) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) return false;
  // libzip reads the buffers only when the archive is closed.
  std::vector<std::string> contents;
  contents.reserve(static_cast<size_t>(files));
  for (int i = 0; i < files; ++i) {
    std::optional<std::string> given = content_of ? content_of(i) : std::nullopt;
    contents.push_back(given ? std::move(*given) : bench_file_bytes(i, file_size));
    const std::string name = name_of(i);
    zip_source_t* source = zip_source_buffer(archive, contents.back().data(), contents.back().size(), 0);
    if (source == nullptr || zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8) < 0) {
      zip_discard(archive);
      return false;
    }
  }
  return zip_close(archive) == 0;
}
