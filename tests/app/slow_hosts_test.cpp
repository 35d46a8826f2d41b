// Commands while a slow host holds hundreds of requests: waiting on the network takes no thread
// that other commands need, so a small file command and a download from another host are answered
// while every held request is still held.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/command_call.h"
#include "app/dispatcher.h"
#include "base/json.h"
#include "base/json_record.h"
#include "fixtures/https_server.h"
#include "fixtures/temp_tree.h"

namespace kestrine::app {
namespace {

using namespace std::chrono_literals;
using testing::Call;
using testing::HttpsServer;
using testing::response;
using testing::response_head;
using testing::SeenRequest;
using testing::ServerConnection;
using testing::TempTree;
using testing::TestCa;

constexpr int kHeldDirectoryCalls = 150;
constexpr int kHeldDownloads = 150;
const std::vector<std::string> kHosts = {"directory.test", "slow-files.test", "fast-files.test"};
const std::string kEmptyList = R"({"schemaVersion":1,"generatedAt":"2024-05-02T10:05:00Z","servers":[]})";

// Holds every request of the slow hosts until released; answers the fast host at once.
class SlowHost {
 public:
  void handle(const SeenRequest& request, ServerConnection& connection) {
    const std::string host = request.header("Host").value_or("");
    if (host == "fast-files.test") {
      connection.write(response(200, "fast body"));
      return;
    }
    const bool download = host == "slow-files.test";
    // A download gets its head and a first byte, then waits like the directory call.
    if (download && !connection.write(response_head(200, {{"Content-Length", "10"}}) + "x")) return;
    std::unique_lock lock(mutex_);
    ++held_;
    changed_.notify_all();
    while (!released_) {
      lock.unlock();
      const bool open = connection.wait(20ms);
      lock.lock();
      if (!open) return;
    }
    lock.unlock();
    connection.write(download ? std::string("123456789") : response(200, kEmptyList));
  }

  // Waits (at most a minute) until `count` requests are held.
  bool wait_until_held(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 60s, [&] { return held_ >= count; });
  }
  int held() {
    std::lock_guard lock(mutex_);
    return held_;
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int held_ = 0;
  bool released_ = false;
};

class SlowHostsTest : public ::testing::Test {
 protected:
  TempTree tree;
  TestCa ca{kHosts};
  SlowHost slow;
  HttpsServer server{ca, [this](const SeenRequest& r, ServerConnection& c) { slow.handle(r, c); }};
  CurrentSettings<community::DirectorySettings> directory{[this] {
    auto settings = community::DirectorySettings::for_host("directory.test");
    settings.client.transport = testing::loopback_transport(kHosts, server, ca);
    settings.client.total_timeout.reset();  // held for as long as the test holds them
    return settings;
  }()};
  DownloadSettingsSource downloads{[this] {
    DownloadSettings settings;
    settings.sources.mod_catalog_files = "slow-files.test";
    settings.sources.code_release_assets = "fast-files.test";
    settings.client.transport = testing::loopback_transport(kHosts, server, ca);
    return settings;
  }()};
  Dispatcher dispatcher{Services{.downloads = &downloads, .directory = &directory}};

  std::unique_ptr<Call> dispatch(std::string command, std::string args_json) {
    auto call = std::make_unique<Call>(std::move(command), std::move(args_json));
    EXPECT_TRUE(dispatcher.dispatch(call->invocation));
    return call;
  }

  std::unique_ptr<Call> download(std::string_view url) {
    return dispatch("download_to_cache",
                    fmt::format(R"({{"url":"{}","sha256":null,"onProgress":"__CHANNEL__:1"}})", url));
  }
};

TEST_F(SlowHostsTest, OtherCommandsAndHostsAreAnsweredWhileHundredsOfRequestsAreHeld) {
  std::vector<std::unique_ptr<Call>> held;
  for (int i = 0; i < kHeldDirectoryCalls; ++i) held.push_back(dispatch("list_community_servers", "{}"));
  for (int i = 0; i < kHeldDownloads; ++i) held.push_back(download(fmt::format("https://slow-files.test/f{}", i)));
  // Every request reaches the host: none waits for a thread behind the others.
  ASSERT_TRUE(slow.wait_until_held(kHeldDirectoryCalls + kHeldDownloads)) << "held: " << slow.held();

  auto file = tree.write("small.bin", "abc");
  auto digest = dispatch("sha256_file", json::write(json::Value(json::Object{{"path", json::Value(file.string())}})));
  auto answer = digest->wait();
  EXPECT_TRUE(answer.success) << answer.json;
  EXPECT_EQ(answer.json, "\"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\"");

  auto fast = download("https://fast-files.test/fast.bin");
  auto fetched = fast->wait();
  ASSERT_TRUE(fetched.success) << fetched.json;
  EXPECT_EQ(testing::read_file(*json::from_text<std::string>(fetched.json)), "fast body");

  // Both were answered while every slow request was still held.
  EXPECT_EQ(slow.held(), kHeldDirectoryCalls + kHeldDownloads);
  for (auto& call : held) EXPECT_FALSE(call->answered_now());

  slow.release();
  for (auto& call : held) {
    auto settled = call->wait();
    EXPECT_TRUE(settled.success) << settled.json;
  }
}

}  // namespace
}  // namespace kestrine::app
