// One 256 MiB download over loopback HTTPS into the download cache, by download_to_cache and by
// the `curl` command line writing the same body from the same server to a file. The server is the
// tests' loopback HTTPS server with its own CA; it streams the body in 1 MiB writes with a
// Content-Length. HOME and the XDG folders point into a temporary folder on tmpfs, so both sides
// write to memory and no real user folder is touched. Our side also reports how far the process's
// peak resident memory rose during the download, which shows the body is streamed, not held;
// curl's side shows its whole peak resident size.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "app/downloads.h"
#include "bench_folder.h"
#include "fixtures/https_server.h"
#include "process_memory.h"
#include "bench_size.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

const int64_t kBodySize = kestrine::bench::sized(int64_t{256} << 20, int64_t{4} << 20);
constexpr size_t kWriteSize = size_t{1} << 20;
// An allowed download host of the bench's own (as the tests name theirs), whatever the build's
// outside hosts are.
constexpr const char* kHost = "files.bench.test";
constexpr const char* kUrl = "https://files.bench.test/bench/body.bin";

void BM_DownloadOurs(benchmark::State& state, const kestrine::app::DownloadSettings& settings) {
  kestrine::bench::PeakGrowth peak;
  for (auto _ : state) {
    state.PauseTiming();
    peak.start();
    state.ResumeTiming();

    auto path = kestrine::app::download_to_cache(kUrl, std::nullopt, nullptr, settings);

    state.PauseTiming();
    peak.stop();
    if (!path) {
      state.SkipWithError(path.error().message.c_str());
      break;
    }
    std::error_code ec;
    if (fs::file_size(*path, ec) != static_cast<uintmax_t>(kBodySize)) {
      state.SkipWithError("the cache file does not have the body's size");
      break;
    }
    fs::remove(*path, ec);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kBodySize);
  state.counters["peak_rss_growth"] = benchmark::Counter(static_cast<double>(peak.largest()),
                                                         benchmark::Counter::kDefaults, benchmark::Counter::kIs1024);
}

// Runs curl to completion; its peak resident size goes to `max_rss` (bytes).
bool run_curl(const fs::path& ca_file, uint16_t port, const fs::path& output, int64_t& max_rss) {
  std::vector<std::string> argv = {"curl", "-q", "-s", "-S", "--fail",
                                   "--cacert", ca_file.string(),
                                   "--connect-to", std::string(kHost) + ":443:127.0.0.1:" + std::to_string(port),
                                   "-o", output.string(), kUrl};
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, args.data(), environ) != 0) return false;
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) return false;
  max_rss = int64_t{usage.ru_maxrss} * 1024;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_DownloadCurl(benchmark::State& state, const fs::path& ca_file, uint16_t port, const fs::path& output) {
  int64_t max_rss = 0;
  for (auto _ : state) {
    int64_t run_rss = 0;
    bool ok = run_curl(ca_file, port, output, run_rss);
    state.PauseTiming();
    std::error_code ec;
    if (!ok || fs::file_size(output, ec) != static_cast<uintmax_t>(kBodySize)) {
      state.SkipWithError("curl failed");
      break;
    }
    fs::remove(output, ec);
    max_rss = std::max(max_rss, run_rss);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kBodySize);
  // The CSV output needs every run to carry the same counters, ours and curl's interleaved: curl's
  // process starts from nothing, so its growth is its whole peak.
  state.counters["peak_rss_growth"] = benchmark::Counter(static_cast<double>(max_rss), benchmark::Counter::kDefaults,
                                                         benchmark::Counter::kIs1024);
  state.SetLabel("curl's whole peak RSS");
}

int run(const fs::path& folder) {
  // Both sides reach the loopback server directly.
  for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY", "ALL_PROXY"}) ::unsetenv(name);
  for (const auto& [name, relative] : {std::pair{"HOME", "home"}, std::pair{"XDG_DATA_HOME", "home/.local/share"},
                                       std::pair{"XDG_CONFIG_HOME", "home/.config"}, std::pair{"XDG_CACHE_HOME", "home/.cache"}}) {
    fs::create_directories(folder / relative);
    ::setenv(name, (folder / relative).c_str(), 1);
  }

  kestrine::testing::TestCa ca({kHost});
  const std::string block(kWriteSize, 'k');
  kestrine::testing::HttpsServer server(ca, [&block](const kestrine::testing::SeenRequest&,
                                                     kestrine::testing::ServerConnection& connection) {
    if (!connection.write(kestrine::testing::response_head(200, {{"Content-Length", std::to_string(kBodySize)}}))) return;
    for (int64_t sent = 0; sent < kBodySize; sent += static_cast<int64_t>(block.size())) {
      if (!connection.write(block)) return;
    }
  });

  kestrine::app::DownloadSettings settings;
  settings.sources.mod_catalog_files = kHost;
  settings.client.transport.routes.push_back(kestrine::http::Route{kHost, 443, "127.0.0.1", server.port()});
  settings.client.transport.ca_file = ca.ca_file();

  benchmark::RegisterBenchmark("BM_DownloadOurs/256MiB", BM_DownloadOurs, settings)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(1);
  benchmark::RegisterBenchmark("BM_DownloadCurl/256MiB", BM_DownloadCurl, ca.ca_file(), server.port(), folder / "curl.bin")
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(1);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  const fs::path folder = make_bench_folder("download_bench");
  if (folder.empty()) return 1;
  int status = 0;
  try {
    status = run(folder);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "download_bench: %s\n", e.what());
    status = 1;
  }
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return status;
}
