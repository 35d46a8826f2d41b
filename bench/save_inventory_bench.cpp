// The inventory of a save folder at the walk's file limit: 4,096 files of 16 KiB (64 MiB) in 64
// folders, each file opened without links, streamed through SHA-256 and listed, against
// `find <save> -type f -exec sha256sum {} +` on the same tree: the least any hashing walk must do.
// The tree lives in tmpfs so both sides read from memory.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "worlds/save_inventory.h"
#include "bench_folder.h"
#include "run_quietly.h"
#include "bench_size.h"

namespace {

namespace fs = std::filesystem;

const int kFolders = kestrine::bench::sized(64, 4);
const int kFiles = kestrine::bench::sized(4096, 16);  // SaveData.json and the rest in the folders
constexpr size_t kFileBytes = 16 * 1024;

bool build_save_folder(const fs::path& save) {
  std::error_code error;
  std::string bytes(kFileBytes, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
  auto write = [&](const fs::path& file) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
    return static_cast<bool>(out);
  };
  for (int f = 0; f < kFolders; ++f) {
    fs::create_directories(save / ("Folder" + std::to_string(f)), error);
    if (error) return false;
  }
  if (!write(save / "SaveData.json")) return false;
  for (int i = 1; i < kFiles; ++i) {
    if (!write(save / ("Folder" + std::to_string(i % kFolders)) / ("file" + std::to_string(i) + ".json"))) {
      return false;
    }
  }
  return true;
}


void BM_ScanOurs(benchmark::State& state, const fs::path& save) {
  for (auto _ : state) {
    auto inventory = kestrine::scan_save_inventory(save);
    if (!inventory || inventory->files.size() != static_cast<size_t>(kFiles)) {
      state.SkipWithError(inventory ? "unexpected inventory" : inventory.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(inventory);
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
  state.SetBytesProcessed(state.iterations() * kFiles * static_cast<int64_t>(kFileBytes));
}

void BM_FindSha256sum(benchmark::State& state, const fs::path& save) {
  for (auto _ : state) {
    if (!kestrine::bench::run_quietly({"find", save.string(), "-type", "f", "-exec", "sha256sum", "{}", "+"})) {
      state.SkipWithError("find failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
  state.SetBytesProcessed(state.iterations() * kFiles * static_cast<int64_t>(kFileBytes));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  const fs::path folder = make_bench_folder("save_inventory_bench");
  if (folder.empty()) return 1;
  std::error_code ignored;
  const fs::path save = folder / "World";
  if (!build_save_folder(save)) {
    std::perror("save_inventory_bench: cannot build the save folder");
    fs::remove_all(folder, ignored);
    return 1;
  }
  benchmark::RegisterBenchmark("BM_ScanOurs/4096files", BM_ScanOurs, save)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->MinTime(kestrine::bench::sized(2.0, 0.001));
  benchmark::RegisterBenchmark("BM_FindSha256sum/4096files", BM_FindSha256sum, save)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->MinTime(kestrine::bench::sized(2.0, 0.001));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(folder, ignored);
  return 0;
}
