// Extraction of a large many-file archive into tmpfs, by the update transaction's unpacking step
// (entries decoded on the elastic pool's threads) and by `unzip -o -q`, so that the figures compare
// the reader and the file writes, not a disk. The archive (2000 DEFLATE files, 200 MiB in all, in
// 20 folders) is written once with libzip. The processor count is printed with the figures.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "updates/update_transaction.h"

#include "bench_archive.h"
#include "bench_folder.h"
#include "bench_size.h"

// Handed to posix_spawnp so that unzip inherits this process's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;

const int kFiles = kestrine::bench::sized(2000, 20);
// The division drops the remainder: 209,715,200 / 2000 gives 104,857 bytes a file, so the full set
// is 1,200 bytes short of 200 MiB.
const size_t kFileSize = kestrine::bench::sized(size_t{200} << 20, size_t{1} << 20) / kFiles;  // 200 MiB in all (1 MiB at the smallest)

bool write_archive(const fs::path& path) {
  // The index modulo 20 picks the folder, so file 21 becomes Mods/pack1/file21.txt and 2000 files
  // make 100 in each folder.
  return write_bench_archive(path, kFiles, kFileSize, [](int i) { return "Mods/pack" + std::to_string(i % 20) + "/file" + std::to_string(i) + ".txt"; });
}

// Opening the archive is part of the timed work, as it is for unzip. On failure the comma
// expression stores the message in failure and then returns false.
bool extract_ours(const fs::path& archive_path, const fs::path& into, std::string& failure) {
  auto archive = kestrine::open_update_archive(archive_path);
  if (!archive) return failure = archive.error().message, false;
  auto extracted = kestrine::extract_archive_to_staging(*archive, into);
  if (!extracted) return failure = extracted.error().message, false;
  return true;
}

// True only when unzip started and exited by itself with status 0; death by a signal counts as
// failure.
bool run_unzip(const fs::path& archive_path, const fs::path& into) {
  std::vector<std::string> argv = {"unzip", "-o", "-q", archive_path.string(), "-d", into.string()};
  std::vector<char*> args;
  // Taken by reference because the pointers must lead into argv's own strings, which have to stay
  // unchanged until the spawn.
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp returns an error number, not -1, and on failure there is no child to wait for.
  if (posix_spawnp(&pid, "unzip", nullptr, nullptr, args.data(), environ) != 0) return false;
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_ExtractOurs(benchmark::State& state, const fs::path& archive, const fs::path& into) {
  for (auto _ : state) {
    // The clock stops while the previous run's tree is removed, so each run times extraction into
    // an empty folder.
    state.PauseTiming();
    fs::remove_all(into);
    fs::create_directories(into);
    state.ResumeTiming();
    std::string failure;
    if (!extract_ours(archive, into, failure)) {
      state.SkipWithError(failure.c_str());
      // SkipWithError does not leave the loop by itself.
      break;
    }
  }
  // Counts the unpacked bytes, not the archive's size; the unzip benchmark uses the same formula,
  // so the two rates compare directly.
  state.SetBytesProcessed(state.iterations() * int64_t{kFiles} * static_cast<int64_t>(kFileSize));
}

void BM_ExtractUnzip(benchmark::State& state, const fs::path& archive, const fs::path& into) {
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(into);
    fs::create_directories(into);
    state.ResumeTiming();
    if (!run_unzip(archive, into)) {
      state.SkipWithError("unzip failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * int64_t{kFiles} * static_cast<int64_t>(kFileSize));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Checked before the folder is made, so a mistyped option leaves nothing behind.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  const fs::path folder = make_bench_folder("zip_bench");
  if (folder.empty()) return 1;
  const fs::path archive = folder / "many.zip";
  // Kept in a variable rather than returned early, so that both outcomes reach the folder's
  // removal at the end.
  int status = 0;
  if (write_archive(archive)) {
    benchmark::AddCustomContext("processors", std::to_string(std::thread::hardware_concurrency()));
    // Each benchmark has its own target folder beside the archive, so clearing one never touches
    // the other or the archive.
    benchmark::RegisterBenchmark("BM_ExtractOurs/2000files/200MiB", BM_ExtractOurs, archive, folder / "ours")
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(kestrine::bench::sized(3.0, 0.001));
    benchmark::RegisterBenchmark("BM_ExtractUnzip/2000files/200MiB", BM_ExtractUnzip, archive, folder / "unzip")
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(kestrine::bench::sized(3.0, 0.001));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  } else {
    std::perror("zip_bench: cannot write the archive");
    status = 1;
  }
  // With an error code remove_all does not throw, and a failed removal leaves the exit status as
  // it was.
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return status;
}
