// Installing a native pack of 20 packages (2,000 files, 100 MiB) into a fresh game folder through
// install_native_pack, against `unzip -o -q` of the same 20 ZIPs into a copy of the same folder
// followed by `sync`.
//
// The pack install is durable at every step: the ZIPs are copied and flushed first, each package
// is its own update transaction with its originals retained for the pack's recovery point, and the
// profile is written (and flushed) before and after each package. unzip flushes nothing and the
// one `sync` writes everything back at once. On disk (TMPDIR) this is the figure; in memory
// (/dev/shm) the same pair shows what the flushes cost.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/json.h"
#include "game_facts/process_record.h"
#include "native_formats/native_pack.h"
#include "native_packages/native_pack_archives.h"
#include "native_packages/native_pack_install.h"
#include "platform/process_list.h"

#include "bench_archive.h"
#include "bench_folder.h"
#include "run_quietly.h"

namespace {

namespace fs = std::filesystem;

constexpr int kPackages = 20;
constexpr int kFilesPerPackage = 100;                                     // manifest and DLL included
constexpr size_t kFileSize = (size_t{100} << 20) / (kPackages * kFilesPerPackage);  // 100 MiB in all

std::string package_id(int i) { return "bench.p" + std::to_string(i); }

// Package i has its manifest, its DLL and 98 data files; every package after the first requires
// the first.
bool write_package(const fs::path& zip, int i) {
  const std::string folder = "Kestrine/Mods/P" + std::to_string(i) + "/";
  std::string manifest = R"({"id":")" + package_id(i) + R"(","name":"Bench )" + std::to_string(i) +
                         R"(","version":"1.0.0","dll":"P)" + std::to_string(i) + R"(.dll","entryType":"Bench.Plugin")";
  if (i > 0) manifest += R"(,"kestrineDependencies":{"schemaVersion":1,"required":[{"id":"bench.p0","version":"1.0.0"}]})";
  manifest += "}";
  return write_bench_archive(
      zip, kFilesPerPackage, kFileSize,
      [&](int file) {
        if (file == 0) return folder + "corvane.mod.json";
        if (file == 1) return folder + "P" + std::to_string(i) + ".dll";
        return folder + "Data/File" + std::to_string(file) + ".bin";
      },
      [&](int file) { return file == 0 ? std::optional<std::string>(manifest) : std::nullopt; });
}

struct Pack {
  fs::path folder;
  std::vector<std::string> zips;
  std::string descriptor;
};

// The ZIPs, their descriptor and an empty game folder, below `base`; none on failure.
std::optional<Pack> prepare(const fs::path& base) {
  Pack pack;
  pack.folder = make_bench_folder("native_pack_bench", base);
  if (pack.folder.empty()) return std::nullopt;
  std::error_code ec;
  fs::create_directories(pack.folder / "zips", ec);
  fs::create_directories(pack.folder / "game", ec);
  if (FILE* exe = std::fopen((pack.folder / "game/SonsOfTheForest.exe").c_str(), "w")) {
    std::fputs("MZ", exe);
    std::fclose(exe);
  }
  for (int i = 0; i < kPackages; ++i) {
    const fs::path zip = pack.folder / "zips" / ("P" + std::to_string(i) + ".zip");
    if (!write_package(zip, i)) return std::nullopt;
    pack.zips.push_back(zip.string());
  }
  auto prepared = kestrine::native_packages::prepare_native_pack("Bench pack", pack.zips, std::nullopt);
  if (!prepared) {
    std::fprintf(stderr, "native_pack_bench: %s\n", prepared.error().message.c_str());
    return std::nullopt;
  }
  kestrine::json::Writer writer(kestrine::json::kPretty);
  kestrine::write_native_pack_document_json(prepared->document, writer);
  pack.descriptor = writer.finish();
  pack.folder = fs::canonical(pack.folder);
  return pack;
}

// A fresh copy of the game folder, written back to disk while the clock stands still.
bool fresh_copy(benchmark::State& state, const Pack& pack, const fs::path& copy) {
  state.PauseTiming();
  std::error_code ec;
  fs::remove_all(copy, ec);
  fs::copy(pack.folder / "game", copy, fs::copy_options::recursive, ec);
  ::sync();
  state.ResumeTiming();
  if (ec) state.SkipWithError("cannot copy the game folder");
  return !ec;
}

void BM_PackInstall(benchmark::State& state, const Pack* pack) {
  const fs::path copy = pack->folder / "installed";
  const kestrine::platform::ProcProcessList processes;
  kestrine::SharedServerProcessRecord server_record;
  for (auto _ : state) {
    if (!fresh_copy(state, *pack, copy)) break;
    auto installed = kestrine::native_packages::install_native_pack(copy.string(), pack->zips, pack->descriptor,
                                                                     std::nullopt, std::nullopt, processes, server_record);
    if (!installed) {
      state.SkipWithError(installed.error().message.c_str());
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * int64_t{kPackages} * kFilesPerPackage * int64_t{kFileSize});
}

void BM_UnzipSync(benchmark::State& state, const Pack* pack) {
  const fs::path copy = pack->folder / "installed";
  for (auto _ : state) {
    if (!fresh_copy(state, *pack, copy)) break;
    for (const std::string& zip : pack->zips) {
      if (!kestrine::bench::run_quietly({"unzip", "-o", "-q", zip, "-d", copy.string()})) {
        state.SkipWithError("unzip failed");
        break;
      }
    }
    if (!kestrine::bench::run_quietly({"sync"})) state.SkipWithError("sync failed");
  }
  state.SetBytesProcessed(state.iterations() * int64_t{kPackages} * kFilesPerPackage * int64_t{kFileSize});
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  // The disk: the temporary folder (TMPDIR), which must not be tmpfs for the figures to mean
  // anything; the memory: /dev/shm.
  const std::optional<Pack> on_disk = prepare(fs::temp_directory_path());
  const std::optional<Pack> in_memory = fs::is_directory("/dev/shm") ? prepare("/dev/shm") : std::nullopt;
  if (!on_disk) {
    std::perror("native_pack_bench: cannot prepare the pack");
    return 1;
  }
  auto add = [](const char* name, auto function, const Pack& pack) {
    benchmark::RegisterBenchmark(name, function, &pack)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
  };
  add("BM_PackInstall/disk/20packages/2000files/100MiB", BM_PackInstall, *on_disk);
  add("BM_UnzipSync/disk/20packages/2000files/100MiB", BM_UnzipSync, *on_disk);
  if (in_memory) {
    add("BM_PackInstall/memory/20packages/2000files/100MiB", BM_PackInstall, *in_memory);
    add("BM_UnzipSync/memory/20packages/2000files/100MiB", BM_UnzipSync, *in_memory);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::error_code ignored;
  fs::remove_all(on_disk->folder, ignored);
  if (in_memory) fs::remove_all(in_memory->folder, ignored);
  return 0;
}
