// Reads an asset file from the fuzzer's bytes: header, metadata and object table, then every kept
// object as a texture and as a font, as the skin build would.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "game_skin/asset_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrine::game_skin;
  int fd = ::memfd_create("asset", MFD_CLOEXEC);
  if (fd < 0) return 0;
  kestrine::UniqueFd file(fd);
  size_t written = 0;
  while (written < size) {
    ssize_t n = ::write(fd, data + written, size - written);
    if (n <= 0) return 0;
    written += static_cast<size_t>(n);
  }
  // Stream files are looked for in a folder that does not exist.
  auto asset = read_asset_file(std::move(file), "/nonexistent-kestrine-fuzz");
  if (!asset) return 0;
  for (const AssetObject& object : asset->objects) {
    for (const SkinSource& source : kSkinSources) (void)object_matches_source(*asset, object, source);
    (void)decode_texture(*asset, object);
    (void)read_font_data(*asset, object);
  }
  return 0;
}
