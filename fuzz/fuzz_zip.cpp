// Feeds arbitrary bytes to the ZIP reader through a memory file, as callers hand it a descriptor:
// lists every entry and reads each with a small limit. Whatever is read must respect the limit,
// and a successful read must match the entry's declared size.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/unique_fd.h"
#include "base/zip.h"

namespace {

constexpr uint64_t kLimit = 1 << 16;
constexpr uint64_t kMostEntries = 256;

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kestrine::UniqueFd fd(::memfd_create("fuzz_zip", MFD_CLOEXEC));
  if (!fd) return 0;
  for (size_t done = 0; done < size;) {
    ssize_t n = ::write(fd.get(), data + done, size - done);
    if (n <= 0) return 0;
    done += static_cast<size_t>(n);
  }

  auto archive = kestrine::ZipArchive::open(fd.get());
  if (!archive) {
    check(!archive.error().message.empty());
    return 0;
  }
  // The end-record count a caller checks its limit against before opening never understates what
  // the reader loads.
  const auto declared = kestrine::zip_declared_entry_count("/proc/self/fd/" + std::to_string(fd.get()));
  check(archive->entry_count() == 0 || (declared && *declared >= archive->entry_count()));
  const uint64_t count = std::min(archive->entry_count(), kMostEntries);
  for (uint64_t i = 0; i < count; ++i) {
    auto entry = archive->entry(i);
    if (!entry) continue;
    check(entry->index == i);
    auto bytes = archive->read_entry(*entry, kLimit);
    if (bytes) {
      check(bytes->size() <= kLimit);
      check(bytes->size() == entry->declared_size);
    } else {
      check(!bytes.error().message.empty());
    }
  }
  return 0;
}
