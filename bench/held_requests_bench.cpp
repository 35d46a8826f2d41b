// How long a small file command waits while many community-directory requests are held by a host
// that never answers: 300 `list_community_servers` calls go to the tests' loopback HTTPS server,
// which holds every request it gets; once it holds them (or after 5 seconds, when the program
// sends fewer), a `sha256_file` of a 3-byte file is dispatched and timed until it answers. The
// directory client keeps its production time limits (15 seconds for the whole exchange), so a
// command stuck behind the held requests shows as a delay of seconds.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/dispatcher.h"
#include "bench_folder.h"
#include "fixtures/https_server.h"
#include "bench_size.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const int kHeldRequests = kestrine::bench::sized(300, 10);
constexpr const char* kHost = "directory.bench.test";

struct Call {
  std::shared_ptr<std::promise<void>> answered = std::make_shared<std::promise<void>>();
  kestrine::shell::Invocation invocation;

  Call(std::string command, std::string args_json) {
    invocation.command = std::move(command);
    invocation.args_json = std::move(args_json);
    invocation.responder = std::make_shared<kestrine::shell::Responder>(
        [answered = answered](kestrine::shell::CommandAnswer) { answered->set_value(); });
  }
};

// Holds every request until released, counting those it holds.
struct Holder {
  std::mutex mutex;
  std::condition_variable changed;
  int held = 0;
  bool released = false;

  void hold(kestrine::testing::ServerConnection& connection) {
    std::unique_lock lock(mutex);
    ++held;
    changed.notify_all();
    while (!released) {
      lock.unlock();
      bool open = connection.wait(50ms);
      lock.lock();
      if (!open) break;
    }
  }
};

void BM_FastCommandWhileRequestsAreHeld(benchmark::State& state, const fs::path& folder) {
  kestrine::testing::TestCa ca({kHost});
  auto holder = std::make_shared<Holder>();
  kestrine::testing::HttpsServer server(ca, [holder](const kestrine::testing::SeenRequest&,
                                                     kestrine::testing::ServerConnection& connection) {
    holder->hold(connection);
  });
  kestrine::CurrentSettings<kestrine::community::DirectorySettings> directory([&] {
    auto settings = kestrine::community::DirectorySettings::for_host(kHost);
    settings.client.transport = kestrine::testing::loopback_transport({kHost}, server, ca);
    return settings;
  }());
  kestrine::app::Dispatcher dispatcher(kestrine::app::Services{.directory = &directory});
  const fs::path file = folder / "small.bin";
  std::ofstream(file) << "abc";

  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::unique_ptr<Call>> held;
    for (int i = 0; i < kHeldRequests; ++i) {
      held.push_back(std::make_unique<Call>("list_community_servers", "{}"));
      dispatcher.dispatch(held.back()->invocation);
    }
    {
      std::unique_lock lock(holder->mutex);
      holder->changed.wait_for(lock, 5s, [&] { return holder->held >= kHeldRequests; });
      state.counters["held"] = holder->held;
    }
    Call fast("sha256_file", "{\"path\":\"" + file.string() + "\"}");
    state.ResumeTiming();

    dispatcher.dispatch(fast.invocation);
    fast.answered->get_future().wait();

    state.PauseTiming();
    {
      std::lock_guard lock(holder->mutex);
      holder->released = true;
    }
    for (auto& call : held) call->answered->get_future().wait();
    {
      std::lock_guard lock(holder->mutex);
      holder->released = false;
      holder->held = 0;
    }
    state.ResumeTiming();
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const fs::path folder = make_bench_folder("held_requests_bench");
  if (folder.empty()) return 1;
  int status = 0;
  try {
    benchmark::RegisterBenchmark("BM_FastCommandWhileRequestsAreHeld/300", BM_FastCommandWhileRequestsAreHeld, folder)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(1);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "held_requests_bench: %s\n", e.what());
    status = 1;
  }
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return status;
}
