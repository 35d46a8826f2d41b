// Installing a package of 2000 files (100 MiB) into a game folder through an update transaction,
// against `unzip -o -q` of the same archive into a copy of the same folder followed by `sync`.
//
// The transaction makes every change durable in order: the staged files, then the record, then an
// intent marker for each target, then the moves' folders, then the commit marker, each phase's
// flushes issued at once. unzip flushes nothing, and the one `sync` after it writes everything
// back at once. To show what those flushes cost, both are also measured in memory (/dev/shm),
// where a flush is almost free; the difference between the two transaction times is the price of
// durability.
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <zip.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "updates/update_transaction.h"

#include "bench_archive.h"
#include "bench_folder.h"
#include "run_quietly.h"
#include "bench_size.h"

namespace {

namespace fs = std::filesystem;

const int kFiles = kestrine::bench::sized(2000, 20);
const size_t kFileSize = kestrine::bench::sized(size_t{100} << 20, size_t{1} << 20) / kFiles;  // 100 MiB in all (1 MiB at the smallest)

bool write_archive(const fs::path& path) {
  return write_bench_archive(path, kFiles, kFileSize, [](int i) { return "BepInEx/plugins/Pack" + std::to_string(i % 20) + "/File" + std::to_string(i) + ".dll"; });
}

// The installation the package goes into: a few files of the game and the user's settings.
bool write_game_folder(const fs::path& game) {
  std::error_code ec;
  fs::create_directories(game / "BepInEx/config", ec);
  fs::create_directories(game / "SonsOfTheForest_Data", ec);
  for (const char* name : {"SonsOfTheForest.exe", "BepInEx/config/BepInEx.cfg", "SonsOfTheForest_Data/app.info"}) {
    FILE* file = std::fopen((game / name).c_str(), "w");
    if (file == nullptr) return false;
    std::fputs(name, file);
    std::fclose(file);
  }
  return true;
}

// A fresh copy of the game folder, written back to disk before the clock starts.
bool fresh_copy(const fs::path& game, const fs::path& copy) {
  std::error_code ec;
  fs::remove_all(copy, ec);
  fs::copy(game, copy, fs::copy_options::recursive, ec);
  ::sync();
  return !ec;
}

void BM_Transaction(benchmark::State& state, const fs::path& folder) {
  const fs::path game = folder / "game";
  const fs::path copy = folder / "installed";
  for (auto _ : state) {
    state.PauseTiming();
    if (!fresh_copy(game, copy)) {
      state.SkipWithError("cannot copy the game folder");
      break;
    }
    state.ResumeTiming();
    auto installed = kestrine::run_update_transaction(folder / "package.zip", copy, std::nullopt, nullptr,
                                                      kestrine::skip_pre_apply);
    if (!installed) {
      state.SkipWithError(installed.error().message.c_str());
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * int64_t{kFiles} * static_cast<int64_t>(kFileSize));
}

void BM_UnzipSync(benchmark::State& state, const fs::path& folder) {
  const fs::path game = folder / "game";
  const fs::path copy = folder / "installed";
  for (auto _ : state) {
    state.PauseTiming();
    if (!fresh_copy(game, copy)) {
      state.SkipWithError("cannot copy the game folder");
      break;
    }
    state.ResumeTiming();
    if (!kestrine::bench::run_quietly({"unzip", "-o", "-q", (folder / "package.zip").string(), "-d", copy.string()}) ||
        !kestrine::bench::run_quietly({"sync"})) {
      state.SkipWithError("unzip or sync failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * int64_t{kFiles} * static_cast<int64_t>(kFileSize));
}

// A folder with the archive and the game folder in it, below `base`; empty on failure.
fs::path prepare(const fs::path& base) {
  const fs::path folder = make_bench_folder("update_transaction_bench", base);
  if (folder.empty()) return {};
  if (!write_archive(folder / "package.zip") || !write_game_folder(folder / "game")) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return {};
  }
  return fs::canonical(folder);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  // The disk: the temporary folder (TMPDIR), which must not be tmpfs for the figures to mean
  // anything; the memory: /dev/shm.
  const fs::path on_disk = prepare(fs::temp_directory_path());
  const fs::path in_memory = fs::is_directory("/dev/shm") ? prepare("/dev/shm") : fs::path();
  if (on_disk.empty()) {
    std::perror("update_transaction_bench: cannot prepare the package");
    return 1;
  }
  auto add = [](const char* name, auto function, const fs::path& folder) {
    benchmark::RegisterBenchmark(name, function, folder)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
  };
  add("BM_Transaction/disk/2000files/100MiB", BM_Transaction, on_disk);
  add("BM_UnzipSync/disk/2000files/100MiB", BM_UnzipSync, on_disk);
  if (!in_memory.empty()) {
    add("BM_Transaction/memory/2000files/100MiB", BM_Transaction, in_memory);
    add("BM_UnzipSync/memory/2000files/100MiB", BM_UnzipSync, in_memory);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::error_code ignored;
  fs::remove_all(on_disk, ignored);
  if (!in_memory.empty()) fs::remove_all(in_memory, ignored);
  return 0;
}
