// Throughput of sha256_file on a large file, the work done for every downloaded archive and every
// file an update transaction checks. The file is written once into a temporary folder and read
// from the page cache, so the figure is the hashing and read loop, not the disk.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "base/sha256.h"

#include "bench_folder.h"
#include "bench_size.h"

namespace {

const int64_t kFileSize = kestrine::bench::sized(int64_t{256} << 20, int64_t{1} << 20);

bool write_pattern_file(const std::filesystem::path& file, int64_t size) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::string block(1 << 20, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
  bool ok = true;
  for (int64_t written = 0; ok && written < size;) {
    // Vary each block so no layer below can shortcut repeated data.
    block[0] = static_cast<char>(written >> 20);
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(block.size()), size - written));
    ssize_t n = ::write(fd, block.data(), want);
    ok = n > 0;
    if (ok) written += n;
  }
  return ::close(fd) == 0 && ok;
}

void BM_Sha256File(benchmark::State& state, const std::filesystem::path& file) {
  for (auto _ : state) {
    auto digest = kestrine::sha256_file(file);
    if (!digest) {
      state.SkipWithError(digest.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(digest->data());
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  const std::filesystem::path folder = make_bench_folder("hash_bench", std::filesystem::temp_directory_path());
  if (folder.empty()) return 1;
  const std::filesystem::path file = folder / "data.bin";
  int status = 0;
  if (write_pattern_file(file, kFileSize)) {
    benchmark::RegisterBenchmark("BM_Sha256File/256MiB", BM_Sha256File, file)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(kestrine::bench::sized(2.0, 0.001));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  } else {
    std::perror("hash_bench: cannot write the test file");
    status = 1;
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return status;
}
