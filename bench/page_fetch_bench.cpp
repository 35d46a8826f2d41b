// Four page fetches of 16 MiB bodies read at once through the HTTP plug-in's operations, as the
// page reads them (create, send, then the body part by part), from the tests' loopback HTTPS
// server. Each answer is turned into the JSON text the shell hands the web view, then dropped, as
// the web view takes it away. The figure is how far the process's peak resident memory rose: the
// body bytes the native side holds at once across the four requests. The server writes the bodies
// from one shared block made before the measurement.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "fixtures/https_server.h"
#include "process_memory.h"
#include "shell/http_fetch.h"
#include "bench_size.h"

namespace {

using kestrine::json::Value;
using kestrine::shell::HttpFetches;

constexpr int kReads = 4;
const uint64_t kBodySize = kestrine::bench::sized(kestrine::shell::kMaxPageFetchBody, uint64_t{1} << 20);
constexpr const char* kHost = "api.catalog.test";
constexpr const char* kUrl = "https://api.catalog.test/body";
const int kRuns = kestrine::bench::sized(3, 1);

struct Setup {
  HttpFetches& fetches;
  kestrine::shell::AccessRules& rules;
};

// One fetch, read to its end; the JSON text of every answer is made and let go. Fails with the
// first error's message.
std::string read_one(const Setup& setup, uint64_t& body_bytes) {
  auto call = [&](std::string_view operation, const Value& args) {
    auto scopes = setup.rules.authorize("plugin:http|" + std::string(operation),
                                        kestrine::shell::Caller{"main", "main", true, ""});
    if (!scopes) return kestrine::Result<Value>(kestrine::fail(scopes.error()));
    return setup.fetches.run(operation, kestrine::shell::PluginArgs(operation, kestrine::json::write(args)),
                             setup.rules, *scopes);
  };
  auto rid = call("fetch", Value(kestrine::json::Object{{"clientConfig", Value(kestrine::json::Object{{"url", Value(kUrl)}})}}));
  if (!rid) return rid.error().message;
  auto head = call("fetch_send", Value(kestrine::json::Object{{"rid", *rid}}));
  if (!head) return head.error().message;
  for (;;) {
    auto part = call("fetch_read_body", Value(kestrine::json::Object{{"rid", *rid}}));
    if (!part) return part.error().message;
    std::string text = kestrine::json::write(*part);
    benchmark::DoNotOptimize(text);
    const std::string& data = *part->as_object()->at("data").as_string();
    body_bytes += data.size() / 4 * 3;
    if (*part->as_object()->at("done").as_bool()) return {};
  }
}

void BM_FourBodyReads(benchmark::State& state, Setup setup) {
  kestrine::bench::PeakGrowth peak;
  for (auto _ : state) {
    state.PauseTiming();
    peak.start();
    state.ResumeTiming();

    std::vector<std::string> errors(kReads);
    std::vector<uint64_t> bytes(kReads, 0);
    std::vector<std::thread> readers;
    for (int i = 0; i < kReads; ++i) {
      readers.emplace_back([&, i] { errors[i] = read_one(setup, bytes[i]); });
    }
    for (std::thread& reader : readers) reader.join();

    state.PauseTiming();
    peak.stop();
    for (int i = 0; i < kReads; ++i) {
      if (!errors[i].empty()) state.SkipWithError(errors[i].c_str());
      // Base64 padding makes the count a little high; the body is at least this size.
      if (bytes[i] < kBodySize) state.SkipWithError("a body came back short");
    }
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kReads * static_cast<int64_t>(kBodySize));
  state.counters["peak_rss_growth"] = benchmark::Counter(static_cast<double>(peak.largest()), benchmark::Counter::kDefaults,
                                                         benchmark::Counter::kIs1024);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY", "ALL_PROXY"}) ::unsetenv(name);

  kestrine::testing::TestCa ca({kHost});
  const std::string block(1 << 20, 'p');
  kestrine::testing::HttpsServer server(ca, [&block](const kestrine::testing::SeenRequest&,
                                                     kestrine::testing::ServerConnection& connection) {
    if (!connection.write(kestrine::testing::response_head(200, {{"Content-Length", std::to_string(kBodySize)}}))) return;
    for (uint64_t sent = 0; sent < kBodySize; sent += block.size()) {
      if (!connection.write(block)) return;
    }
  });

  kestrine::http::ClientSettings settings;
  settings.transport = kestrine::testing::loopback_transport({kHost}, server, ca);
  HttpFetches fetches(settings);
  kestrine::shell::AccessRuleSet rule_set;
  kestrine::shell::Grant grant;
  grant.windows = {"main"};
  grant.scope_id = 1;
  for (std::string op : {"fetch", "fetch_send", "fetch_read_body"}) rule_set.allowed["plugin:http|" + op] = {grant};
  rule_set.scopes[1] = kestrine::shell::Scope{{Value(kestrine::json::Object{{"url", Value("https://api.catalog.test/*")}})}, {}};
  kestrine::shell::AccessRules rules(rule_set, {});

  benchmark::RegisterBenchmark("BM_FourBodyReads/16MiB", BM_FourBodyReads, Setup{fetches, rules})
      ->Iterations(1)->Repetitions(kRuns)->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
