// Installing native packs into a fresh game folder through install_native_pack, against
// `unzip -o -q` of the same ZIPs into a copy of the same folder followed by `sync`. Two rows:
//   - one pack of 20 packages of 100 files (2,000 files, 100 MiB);
//   - 200 packages of 10 files (2,000 files, 100 MiB), installed as two packs of 100 (a pack holds
//     at most 128), the second beside the first: what each package costs, with hundreds installed.
//
// The pack install is durable at every step: the ZIPs are copied and flushed first, each package
// is its own update transaction with its originals retained for the pack's recovery point, and the
// profile is written (and flushed) before and after each package. unzip flushes nothing and the
// one `sync` writes everything back at once. On disk (TMPDIR) this is the figure; in memory
// (/dev/shm) the same pair shows what the flushes cost.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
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
#include "bench_size.h"
#include "run_quietly.h"

namespace {

namespace fs = std::filesystem;

const size_t kBytes = kestrine::bench::sized(size_t{100} << 20, size_t{1} << 20);  // in every row

// The packages of a row: `packs` packs of `per_pack` packages of `files` files each.
struct Shape {
  int packs;
  int per_pack;
  int files;
  int packages() const { return packs * per_pack; }
  size_t file_size() const { return kBytes / (static_cast<size_t>(packages()) * files); }
};

std::string package_id(int pack, int i) { return "bench.k" + std::to_string(pack) + ".p" + std::to_string(i); }

// Package i of a pack has its manifest, its DLL and data files; every package after the first
// requires the first of its pack.
bool write_package(const fs::path& zip, const Shape& shape, int pack, int i) {
  const std::string name = "K" + std::to_string(pack) + "P" + std::to_string(i);
  const std::string folder = "Kestrine/Mods/" + name + "/";
  std::string manifest = R"({"id":")" + package_id(pack, i) + R"(","name":"Bench )" + name +
                         R"(","version":"1.0.0","dll":")" + name + R"(.dll","entryType":"Bench.Plugin")";
  if (i > 0) {
    manifest += R"(,"kestrineDependencies":{"schemaVersion":1,"required":[{"id":")" + package_id(pack, 0) +
                R"(","version":"1.0.0"}]})";
  }
  manifest += "}";
  return write_bench_archive(
      zip, shape.files, shape.file_size(),
      [&](int file) {
        if (file == 0) return folder + "corvane.mod.json";
        if (file == 1) return folder + name + ".dll";
        return folder + "Data/File" + std::to_string(file) + ".bin";
      },
      [&](int file) { return file == 0 ? std::optional<std::string>(manifest) : std::nullopt; });
}

struct Pack {
  std::vector<std::string> zips;
  std::string descriptor;
};

struct Row {
  Shape shape;
  fs::path folder;
  std::vector<Pack> packs;
};

// The ZIPs of every pack, their descriptors and an empty game folder, below `base`; none on failure.
std::optional<Row> prepare(const fs::path& base, const Shape& shape) {
  Row row{shape, make_bench_folder("native_pack_bench", base), {}};
  if (row.folder.empty()) return std::nullopt;
  std::error_code ec;
  fs::create_directories(row.folder / "zips", ec);
  fs::create_directories(row.folder / "game", ec);
  if (FILE* exe = std::fopen((row.folder / "game/SonsOfTheForest.exe").c_str(), "w")) {
    std::fputs("MZ", exe);
    std::fclose(exe);
  }
  for (int k = 0; k < shape.packs; ++k) {
    Pack pack;
    for (int i = 0; i < shape.per_pack; ++i) {
      const fs::path zip = row.folder / "zips" / ("K" + std::to_string(k) + "P" + std::to_string(i) + ".zip");
      if (!write_package(zip, shape, k, i)) return std::nullopt;
      pack.zips.push_back(zip.string());
    }
    auto prepared = kestrine::native_packages::prepare_native_pack("Bench pack " + std::to_string(k), pack.zips,
                                                                   std::nullopt);
    if (!prepared) {
      std::fprintf(stderr, "native_pack_bench: %s\n", prepared.error().message.c_str());
      return std::nullopt;
    }
    kestrine::json::Writer writer(kestrine::json::kPretty);
    kestrine::write_native_pack_document_json(prepared->document, writer);
    pack.descriptor = writer.finish();
    row.packs.push_back(std::move(pack));
  }
  row.folder = fs::canonical(row.folder);
  return row;
}

// A fresh copy of the game folder, written back to disk while the clock stands still.
bool fresh_copy(benchmark::State& state, const Row& row, const fs::path& copy) {
  state.PauseTiming();
  std::error_code ec;
  fs::remove_all(copy, ec);
  fs::copy(row.folder / "game", copy, fs::copy_options::recursive, ec);
  ::sync();
  state.ResumeTiming();
  if (ec) state.SkipWithError("cannot copy the game folder");
  return !ec;
}

// Each pack's own time, the first and the last (the same pack in a row of one): with the cost of a
// package independent of how many are installed, a pack installed beside another takes as long as
// the first. Every run of both sides carries both counters, set before anything can fail: the CSV
// output needs the same counters in every run, whatever order the interleaved runs come in.
struct PackTimes {
  benchmark::State& state;
  explicit PackTimes(benchmark::State& s) : state(s) {
    state.counters["first_pack_ms"] = 0;
    state.counters["last_pack_ms"] = 0;
  }
  void record(size_t index, std::chrono::steady_clock::time_point started) {
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    state.counters[index == 0 ? "first_pack_ms" : "last_pack_ms"] = ms;
    if (index == 0) state.counters["last_pack_ms"] = ms;
  }
};

void BM_PackInstall(benchmark::State& state, const Row* row) {
  PackTimes times(state);
  const fs::path copy = row->folder / "installed";
  const kestrine::platform::ProcProcessList processes;
  kestrine::SharedServerProcessRecord server_record;
  for (auto _ : state) {
    if (!fresh_copy(state, *row, copy)) break;
    // Each pack after the first is installed with the profile the one before it wrote.
    std::optional<std::string> revision;
    for (size_t index = 0; index < row->packs.size(); ++index) {
      const Pack& pack = row->packs[index];
      const auto started = std::chrono::steady_clock::now();
      auto installed = kestrine::native_packages::install_native_pack(copy.string(), pack.zips, pack.descriptor,
                                                                       revision, std::nullopt, processes, server_record);
      if (!installed) {
        state.SkipWithError(installed.error().message.c_str());
        return;
      }
      revision = installed->revision;
      times.record(index, started);
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBytes));
}

void BM_UnzipSync(benchmark::State& state, const Row* row) {
  PackTimes times(state);
  const fs::path copy = row->folder / "installed";
  for (auto _ : state) {
    if (!fresh_copy(state, *row, copy)) break;
    for (size_t index = 0; index < row->packs.size(); ++index) {
      const auto started = std::chrono::steady_clock::now();
      for (const std::string& zip : row->packs[index].zips) {
        if (!kestrine::bench::run_quietly({"unzip", "-o", "-q", zip, "-d", copy.string()})) {
          state.SkipWithError("unzip failed");
          return;
        }
      }
      times.record(index, started);
    }
    if (!kestrine::bench::run_quietly({"sync"})) state.SkipWithError("sync failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBytes));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  // The disk: the temporary folder (TMPDIR), which must not be tmpfs for the figures to mean
  // anything; the memory: /dev/shm.
  const bool memory = fs::is_directory("/dev/shm");
  // At the smallest, still one pack and two, so that both rows' work is done.
  const Shape twenty = kestrine::bench::sized(Shape{1, 20, 100}, Shape{1, 2, 3});
  const Shape two_hundred = kestrine::bench::sized(Shape{2, 100, 10}, Shape{2, 2, 3});
  std::vector<std::optional<Row>> rows;
  rows.push_back(prepare(fs::temp_directory_path(), twenty));
  rows.push_back(memory ? prepare("/dev/shm", twenty) : std::nullopt);
  rows.push_back(prepare(fs::temp_directory_path(), two_hundred));
  rows.push_back(memory ? prepare("/dev/shm", two_hundred) : std::nullopt);
  if (!rows[0] || !rows[2]) {
    std::perror("native_pack_bench: cannot prepare the packs");
    return 1;
  }
  auto add = [](const std::string& name, auto function, const std::optional<Row>& row) {
    if (!row) return;
    benchmark::RegisterBenchmark(name.c_str(), function, &*row)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
  };
  const std::string names[] = {"disk/20packages/2000files/100MiB", "memory/20packages/2000files/100MiB",
                               "disk/200packages/2000files/100MiB", "memory/200packages/2000files/100MiB"};
  for (size_t i = 0; i < rows.size(); ++i) {
    add("BM_PackInstall/" + names[i], BM_PackInstall, rows[i]);
    add("BM_UnzipSync/" + names[i], BM_UnzipSync, rows[i]);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::error_code ignored;
  for (const auto& row : rows) {
    if (row) fs::remove_all(row->folder, ignored);
  }
  return 0;
}
