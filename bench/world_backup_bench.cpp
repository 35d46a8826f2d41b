// Backing up a server world of 1 GiB with create_server_world_backup, durably (every copied file
// flushed before it is moved into place, the backup published by a flushed move), against
// `cp -a <save> <copy>` followed by `sync`: the least any durable copy must do. Ours also scans and
// hashes the live folder before the copy, hashes while copying, rescans the copy and the live
// folder before and after publishing it, and reads the world's state for the answer, as the
// backup's checks require.
//
// Two worlds of 1 GiB: the layout of a long-running server's save slot (34 files, most of the
// bytes in a few large ones, the players' files in their own folders), and 2,000 files of 512 KiB
// in 20 folders, where the cost of each file shows. The trees live on disk (the temporary folder),
// not in tmpfs, so the flushes cost what they cost on the user's machine; the source stays in the
// page cache for both sides.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "fixtures/server_world.h"
#include "bench_size.h"
#include "run_quietly.h"
#include "worlds/world_backup.h"

namespace {

namespace fs = std::filesystem;

const size_t kWorldBytes = kestrine::bench::sized(size_t{1} << 30, size_t{4} << 20);
// A world of kWorldBytes keeps the proportions of one of 1 GiB.
const size_t kKiB = kWorldBytes >> 20;
const size_t kMiB = 1024 * kKiB;

// Relative path and size of each file of a world.
using Layout = std::vector<std::pair<std::string, size_t>>;

// A save slot of a server that has run for a long time: the world's objects, constructions and
// items in a few large files, the players' own files in a folder each. The largest file takes what
// the others leave of 1 GiB.
Layout save_slot_layout() {
  Layout layout = {
      {"WorldObjectLocatorManagerSaveData.json", 0},
      {"ConstructionsSaveData.json", 240 * kMiB},
      {"ScrewStructureNodeInstancesSaveData.json", 160 * kMiB},
      {"WorldItemManagerSaveData.json", 120 * kMiB},
      {"ScrewStructureInstancesSaveData.json", 90 * kMiB},
      {"VailWorldSimulationSaveData.json", 64 * kMiB},
      {"StorageSaveData.json", 32 * kMiB},
      {"WorldObjectChunkManagerSaveData.json", 16 * kMiB},
      {"ZiplineManagerSaveData.json", 2 * kMiB},
      {"SaveDataThumbnail.png", 200 * kKiB},
      {"GameStateSaveData.json", 60 * kKiB},
      {"CaveEntranceManagerSaveData.json", 8 * kKiB},
      {"WeatherSystemSaveData.json", 4 * kKiB},
      {"GameSetupSaveData.json", 2 * kKiB},
      {"SaveData.json", 4 * kKiB},
      {"PlayerStatsSaveData.json", 12 * kKiB},
  };
  for (const char* player : {"76561198000000001", "76561198000000002", "76561198000000003"}) {
    for (const auto& [name, size] : std::vector<std::pair<std::string, size_t>>{{"PlayerInventorySaveData.json", 400 * kKiB},
                                                                               {"PlayerStateSaveData.json", 24 * kKiB},
                                                                               {"PlayerArmourSystemSaveData.json", 6 * kKiB},
                                                                               {"PlayerClothingSystemSaveData.json", 3 * kKiB},
                                                                               {"PlayerBookSaveData.json", 2 * kKiB},
                                                                               {"PlayerStorySaveData.json", 5 * kKiB}}) {
      layout.emplace_back(std::string("Players/") + player + "/" + name, size);
    }
  }
  size_t rest = kWorldBytes;
  for (const auto& file : layout) rest -= file.second;
  layout.front().second = rest;
  return layout;
}

// SaveData.json and 1,999 files in 20 folders, 1 GiB in all (fewer at the smallest).
Layout many_files_layout() {
  const int kFiles = kestrine::bench::sized(2000, 20);
  const size_t kFileBytes = kWorldBytes / kFiles + 1;
  Layout layout{{"SaveData.json", kFileBytes}};
  for (int i = 1; i < kFiles; ++i) {
    layout.emplace_back("Folder" + std::to_string(i % 20) + "/part" + std::to_string(i), kFileBytes);
  }
  return layout;
}

// Writes the world; every file differs from the others in its first bytes.
bool build_world(const fs::path& save, const Layout& layout) {
  std::error_code error;
  fs::remove_all(save, error);
  size_t largest = 0;
  for (const auto& file : layout) largest = std::max(largest, file.second);
  std::string bytes(largest, '\0');
  uint32_t seed = 12345;
  for (char& c : bytes) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  for (size_t i = 0; i < layout.size(); ++i) {
    const auto& [path, size] = layout[i];
    const fs::path file = save / path;
    fs::create_directories(file.parent_path(), error);
    if (error) return false;
    std::string content = bytes.substr(0, size);
    const std::string mark = std::to_string(i);
    content.replace(0, std::min(mark.size(), content.size()), mark.substr(0, content.size()));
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

// One save folder of the server and the world revision the page read of it.
struct World {
  kestrine::testing::ServerWorld* server;
  fs::path save;
  std::string revision;
};

void BM_CreateBackupOurs(benchmark::State& state, const World* world) {
  const kestrine::WorldRequest request = world->server->request_for(world->save.string());
  for (auto _ : state) {
    auto created = kestrine::create_server_world_backup(world->server->server.services, request, world->revision);
    if (!created || created->backups.size() != 1) {
      state.SkipWithError(created ? "unexpected backups" : created.error().message.c_str());
      break;
    }
    state.PauseTiming();
    // The store holds at most 64 backups; each run starts from an empty one, flushed.
    clear_folder(world->server->store() / "backups");
    kestrine::bench::run_quietly({"sync"});
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kWorldBytes));
}

void BM_CpArchiveSync(benchmark::State& state, const World* world) {
  const fs::path copy = world->server->server.data() / "cp-copy";
  for (auto _ : state) {
    if (!kestrine::bench::run_quietly({"cp", "-a", world->save.string(), copy.string()}) ||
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
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kWorldBytes));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  // One server, a save folder for each layout (backups are told apart by their save folder).
  kestrine::testing::ServerWorld server;
  World slot{&server, server.save, {}};
  World many{&server, server.save.parent_path() / "Many", {}};
  for (auto& [world, layout] : {std::pair<World*, Layout>{&slot, save_slot_layout()}, {&many, many_files_layout()}}) {
    if (!build_world(world->save, layout)) {
      std::perror("world_backup_bench: cannot build the save folder");
      return 1;
    }
    world->revision = server.revision_of(world->save);
  }
  kestrine::bench::run_quietly({"sync"});
  auto add = [](const char* name, auto function, const World* world) {
    benchmark::RegisterBenchmark(name, function, world)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
  };
  add("BM_CreateBackupOurs/slot/34files/1GiB", BM_CreateBackupOurs, &slot);
  add("BM_CpArchiveSync/slot/34files/1GiB", BM_CpArchiveSync, &slot);
  add("BM_CreateBackupOurs/many/2000files/1GiB", BM_CreateBackupOurs, &many);
  add("BM_CpArchiveSync/many/2000files/1GiB", BM_CpArchiveSync, &many);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
