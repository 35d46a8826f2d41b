// Backing up a server world of 1 GiB in 2,000 files with create_server_world_backup, durably (every
// copied file flushed before it is moved into place, the backup published by a flushed move),
// against `cp -a <save> <copy>` followed by `sync`: the least any durable copy must do. Ours also
// scans and hashes the live folder before the copy, hashes while copying, and rescans the copy and
// the live folder before and after publishing it, as the backup's checks require.
//
// The tree lives on disk (the temporary folder), not in tmpfs, so the flushes cost what they cost
// on the user's machine; the source stays in the page cache for both sides.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "fixtures/server_world.h"
#include "run_quietly.h"
#include "worlds/world_backup.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 2000;  // SaveData.json and 1,999 in the folders
constexpr int kFolders = 20;
constexpr size_t kFileBytes = (1ull << 30) / kFiles + 1;  // 1 GiB in all

bool build_world(const fs::path& save) {
  std::error_code error;
  fs::remove_all(save, error);
  std::string bytes(kFileBytes, '\0');
  uint32_t seed = 12345;
  for (char& c : bytes) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  for (int f = 0; f < kFolders; ++f) {
    fs::create_directories(save / ("Folder" + std::to_string(f)), error);
    if (error) return false;
  }
  for (int i = 0; i < kFiles; ++i) {
    const fs::path file = i == 0 ? save / "SaveData.json"
                                 : save / ("Folder" + std::to_string(i % kFolders)) / ("part" + std::to_string(i));
    // Each file differs from the others in its first bytes.
    std::string content = bytes;
    const std::string mark = std::to_string(i);
    content.replace(0, mark.size(), mark);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) return false;
  }
  return true;
}

void clear_folder(const fs::path& folder) {
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(folder, ignored)) fs::remove_all(entry.path(), ignored);
}

void BM_CreateBackupOurs(benchmark::State& state, kestrine::testing::ServerWorld* world, const std::string* revision) {
  for (auto _ : state) {
    auto created = kestrine::create_server_world_backup(world->server.services, world->request(), *revision);
    if (!created || created->backups.size() != 1) {
      state.SkipWithError(created ? "unexpected backups" : created.error().message.c_str());
      break;
    }
    state.PauseTiming();
    // The store holds at most 64 backups; each run starts from an empty one, flushed.
    clear_folder(world->store() / "backups");
    kestrine::bench::run_quietly({"sync"});
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kFileBytes) * kFiles);
}

void BM_CpArchiveSync(benchmark::State& state, const fs::path& save, const fs::path& copy) {
  for (auto _ : state) {
    if (!kestrine::bench::run_quietly({"cp", "-a", save.string(), copy.string()}) ||
        !kestrine::bench::run_quietly({"sync"})) {
      state.SkipWithError("cp -a or sync failed");
      break;
    }
    state.PauseTiming();
    std::error_code ignored;
    fs::remove_all(copy, ignored);
    kestrine::bench::run_quietly({"sync"});
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kFileBytes) * kFiles);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  kestrine::testing::ServerWorld world;
  if (!build_world(world.save)) {
    std::perror("world_backup_bench: cannot build the save folder");
    return 1;
  }
  const std::string revision = world.world_revision();
  const fs::path copy = world.server.data() / "cp-copy";
  kestrine::bench::run_quietly({"sync"});
  benchmark::RegisterBenchmark("BM_CreateBackupOurs/1GiB_2000files", BM_CreateBackupOurs, &world, &revision)
      ->Unit(benchmark::kSecond)
      ->UseRealTime()
      ->Iterations(3);
  benchmark::RegisterBenchmark("BM_CpArchiveSync/1GiB_2000files", BM_CpArchiveSync, world.save, copy)
      ->Unit(benchmark::kSecond)
      ->UseRealTime()
      ->Iterations(3);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
