// Inspecting a native package ZIP of 2000 entries and about 100 MiB (one package folder: its
// manifest, its DLL and 1998 DEFLATE files in 20 folders) against `unzip -t -q`, which also
// decodes every entry and checks its CRC-32. The inspection does more: it hashes the whole file,
// hashes every entry with SHA-256 and checks every path. The archive lies in tmpfs, so both read
// memory, not a disk. The ratio is inspection time / `unzip -t` time.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "native_packages/native_archive.h"

#include "bench_archive.h"
#include "bench_folder.h"
#include "run_quietly.h"
#include "bench_size.h"

namespace {

namespace fs = std::filesystem;

const int kFiles = kestrine::bench::sized(2000, 20);
// DEFLATE keeps about 60% of the bench text, so 168 MiB of data make an archive of about 100 MiB.
const size_t kFileSize = kestrine::bench::sized(size_t{168} << 20, size_t{1} << 20) / kFiles;

const std::string kManifest =
    R"({"id":"kestrine.bench","version":"1.0.0","dll":"Bench.dll","entryType":"Bench.Plugin"})";

bool write_archive(const fs::path& path) {
  return write_bench_archive(
      path, kFiles, kFileSize,
      [](int i) -> std::string {
        if (i == 0) return "Kestrine/Mods/Bench/corvane.mod.json";
        if (i == 1) return "Kestrine/Mods/Bench/Bench.dll";
        return "Kestrine/Mods/Bench/data" + std::to_string(i % 20) + "/file" + std::to_string(i) + ".bin";
      },
      [](int i) -> std::optional<std::string> {
        if (i == 0) return kManifest;
        return std::nullopt;
      });
}

void BM_InspectNativeArchive(benchmark::State& state, const fs::path& archive) {
  for (auto _ : state) {
    auto inspected = kestrine::native_packages::inspect_native_archive(archive.string(), "Kestrine");
    if (!inspected) {
      state.SkipWithError(inspected.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(inspected->sha256);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fs::file_size(archive)));
}

void BM_UnzipTest(benchmark::State& state, const fs::path& archive) {
  for (auto _ : state) {
    if (!kestrine::bench::run_quietly({"unzip", "-t", "-q", archive.string()})) {
      state.SkipWithError("unzip -t failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fs::file_size(archive)));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  const fs::path folder = make_bench_folder("native_archive_bench");
  if (folder.empty()) return 1;
  const fs::path archive = folder / "package.zip";
  int status = 0;
  if (write_archive(archive)) {
    std::printf("archive: %d entries, %.1f MiB on disk, %.1f MiB decoded\n", kFiles,
                static_cast<double>(fs::file_size(archive)) / (1 << 20),
                static_cast<double>(kFileSize * (kFiles - 1) + kManifest.size()) / (1 << 20));
    benchmark::RegisterBenchmark("BM_InspectNativeArchive/2000entries", BM_InspectNativeArchive, archive)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(kestrine::bench::sized(3.0, 0.001));
    benchmark::RegisterBenchmark("BM_UnzipTest/2000entries", BM_UnzipTest, archive)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(kestrine::bench::sized(3.0, 0.001));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  } else {
    std::perror("native_archive_bench: cannot write the archive");
    status = 1;
  }
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return status;
}
