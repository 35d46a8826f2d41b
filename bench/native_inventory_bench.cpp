// The native mod inventory of a game folder holding 1,000 packages, near the scan's shared entry
// limit (about 16,000 of 16,384 entries), against `find <mods> -name '*.json' -exec cat {} +` on
// the same tree: the least any reader of every manifest must do. The tree lives in tmpfs so both
// sides read from memory.
//
// Half the packages declare their assembly; the other half leave it to the DLL fallback, which
// walks folders that discovery has already listed.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "installations/native_inventory.h"

#include "bench_folder.h"
#include "run_quietly.h"
#include "bench_size.h"

namespace {

namespace fs = std::filesystem;

const int kPackages = kestrine::bench::sized(1000, 10);
constexpr int kAssetsPerPackage = 9;  // with 6 entries of its own: 15 entries per package

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

bool build_game_folder(const fs::path& game) {
  std::error_code error;
  fs::create_directories(game / "Kestrine" / "Mods", error);
  if (error) return false;
  write_file(game / "SonsOfTheForest.exe", "MZ");
  for (int i = 0; i < kPackages; ++i) {
    const std::string id = "Author.Package" + std::to_string(i);
    const fs::path package = game / "Kestrine" / "Mods" / id;
    fs::create_directories(package / "assets", error);
    if (error) return false;
    std::string manifest = "{\n  \"id\": \"" + id + "\",\n  \"name\": \"Package " + std::to_string(i) +
                           "\",\n  \"version\": \"1.2." + std::to_string(i) +
                           "\",\n  \"author\": \"Author\",\n  \"entryType\": \"" + id + ".Plugin\",\n" +
                           "  \"entryMethod\": \"Initialize\",\n  \"dependencies\": [\"Corvane.Core\"],\n";
    if (i % 2 == 0) manifest += "  \"assembly\": \"" + id + "\",\n";
    manifest += "  \"description\": \"" + std::string(160, 'x') + "\"\n}\n";
    write_file(package / "manifest.json", manifest);
    write_file(package / (id + ".dll"), std::string(2048, 'M'));
    write_file(package / "README.md", "readme");
    write_file(package / "LICENSE", "license");
    write_file(package / "config.cfg", "key=value");
    for (int a = 0; a < kAssetsPerPackage; ++a) {
      write_file(package / "assets" / ("asset" + std::to_string(a) + ".bytes"), "asset");
    }
  }
  return true;
}


void BM_ScanOurs(benchmark::State& state, const fs::path& game) {
  for (auto _ : state) {
    auto inventory = kestrine::installations::scan_native_inventory(game);
    if (!inventory || inventory->packages.size() != static_cast<size_t>(kPackages) || !inventory->notices.empty()) {
      state.SkipWithError(inventory ? "unexpected inventory" : inventory.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(inventory);
  }
  state.SetItemsProcessed(state.iterations() * kPackages);
}

void BM_FindCat(benchmark::State& state, const fs::path& mods) {
  for (auto _ : state) {
    if (!kestrine::bench::run_quietly({"find", mods.string(), "-name", "*.json", "-exec", "cat", "{}", "+"})) {
      state.SkipWithError("find failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kPackages);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  const fs::path folder = make_bench_folder("native_inventory_bench");
  if (folder.empty()) return 1;
  const fs::path game = folder / "Game";
  int status = 0;
  if (build_game_folder(game)) {
    benchmark::RegisterBenchmark("BM_ScanOurs/1000packages", BM_ScanOurs, game)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(kestrine::bench::sized(2.0, 0.001));
    benchmark::RegisterBenchmark("BM_FindCat/1000packages", BM_FindCat, game / "Kestrine" / "Mods")
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(kestrine::bench::sized(2.0, 0.001));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  } else {
    std::perror("native_inventory_bench: cannot build the game folder");
    status = 1;
  }
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return status;
}
