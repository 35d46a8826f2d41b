/*
 * Sends page commands through a Dispatcher and compares the exact JSON text of the answers. The
 * fixture hands the dispatcher pointers to a recording opener, a registry loaded from a file and
 * default download settings, so each test can arrange or inspect what a command touches. Some
 * commands must have answered by the time dispatch returns, while others answer later and are
 * awaited through the future in Call. Argument errors, command errors and results all come back by
 * that same path, whereas an unknown name is reported by dispatch returning false.
 */
#include "app/dispatcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "app/command_call.h"
#include "base/sha256.h"
#include "fixtures/temp_tree.h"
#include "fixtures/zip_writer.h"

namespace kestrine::app {
namespace {

using testing::Call;
using testing::TempTree;
using namespace std::chrono_literals;

// Keeps each request as "verb target" and opens nothing. It always reports false, yet the
// open_folder test expects a successful null answer, so the opener's result must not turn into a
// command error.
class RecordingOpener : public platform::ShellOpener {
 public:
  std::vector<std::string> calls;
  bool open(std::string_view verb, std::string_view target) override {
    calls.push_back(std::string(verb) + " " + std::string(target));
    return false;
  }
};

class DispatcherTest : public ::testing::Test {
 protected:
  TempTree tree;
  RecordingOpener opener;
  std::unique_ptr<platform::FileRegistryView> registry;
  DownloadSettingsSource downloads;
  // Declared last so that it is destroyed first, before the opener, registry and download settings
  // it points to.
  std::unique_ptr<Dispatcher> dispatcher;

  void SetUp() override {
    std::string key(platform::kDotnetSharedRuntimeKey);
    std::string escaped;
    // The registry key contains backslashes, and each must be doubled to stand inside the JSON
    // string written below.
    for (char c : key) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
    registry = std::make_unique<platform::FileRegistryView>(
        platform::FileRegistryView::load(tree.write("registry.json", "{\"" + escaped + "\": [[\"11.0.1\", \"\"]]}")).value());
    // The fields are filled by position, so this line depends on the order in which Services
    // declares them.
    dispatcher = std::make_unique<Dispatcher>(Services{&opener, registry.get(), &downloads});
  }

  bool dispatch(Call& call) { return dispatcher->dispatch(call.invocation); }
};

TEST_F(DispatcherTest, UnknownNamesAreNotHandled) {
  // Names must match exactly. The list tries other letter case, an empty name, a trailing space
  // and an unknown name of 32 bytes.
  for (const char* name : {"Open_Folder", "", "sha256_file ", "SHA256_FILE", "a_name_of_thirty_bytes_or_more_x"}) {
    Call call(name, "{}");
    EXPECT_FALSE(dispatch(call)) << name;
  }
}

TEST_F(DispatcherTest, SynchronousCommandIsAnsweredBeforeDispatchReturns) {
  Call missing("open_folder", R"({"other":1})");
  ASSERT_TRUE(dispatch(missing));
  ASSERT_TRUE(missing.answered_now());
  auto refused = missing.wait();
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.json,
            "\"invalid args `path` for command `open_folder`: command open_folder missing required key path\"");
  EXPECT_TRUE(opener.calls.empty());

  // The extra key must be ignored rather than refused.
  Call opened("open_folder", "{\"path\":\"" + tree.root().string() + "\",\"extra\":[1]}");
  ASSERT_TRUE(dispatch(opened));
  ASSERT_TRUE(opened.answered_now());
  auto ok = opened.wait();
  EXPECT_TRUE(ok.success);
  EXPECT_EQ(ok.json, "null");
  EXPECT_EQ(opener.calls, std::vector<std::string>{"explore " + tree.root().string()});
}

TEST_F(DispatcherTest, AsynchronousCommandsAnswerFromTheirTask) {
  auto file = tree.write("data.bin", "hello");
  Call digest("sha256_file", "{\"path\":\"" + file.string() + "\"}");
  Call bad("sha256_file", R"({"path":5})");
  Call missing_file("sha256_file", "{\"path\":\"" + tree.path("nope").string() + "\"}");
  Call dotnet("is_dotnet11_installed", "{}");
  // Everything is dispatched before the first wait, so the tasks may finish in any order. Each
  // Call has its own future, which keeps the answers apart.
  for (Call* call : {&digest, &bad, &missing_file, &dotnet}) ASSERT_TRUE(dispatch(*call));

  auto answered = digest.wait();
  EXPECT_TRUE(answered.success);
  EXPECT_EQ(answered.json, "\"" + sha256_hex("hello") + "\"");
  auto refused = bad.wait();
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.json,
            "\"invalid args `path` for command `sha256_file`: invalid type: integer `5`, expected a string\"");
  EXPECT_EQ(missing_file.wait().json, "\"No such file or directory (os error 2)\"");
  auto installed = dotnet.wait();
  EXPECT_TRUE(installed.success);
  EXPECT_EQ(installed.json, "true");
}

TEST_F(DispatcherTest, RoutesDownloadsAndLoaderInspection) {
  Call invalid_link("download_to_cache", R"({"url":"not a link","sha256":null,"onProgress":"__CHANNEL__:7"})");
  Call no_channel("download_to_cache", R"({"url":"https://example.com/a.zip","onProgress":"progress"})");
  Call no_url("download_to_cache", R"({"sha256":null,"onProgress":"__CHANNEL__:7"})");
  // An archive without entries can still be read, so the inspection succeeds and says is_valid
  // false. Only a source that cannot be opened, as in the next call, is answered as an error.
  auto archive = tree.write("empty.zip", testing::build_zip({}));
  Call inspect("inspect_corvane_loader_zip", "{\"source\":\"" + archive.string() + "\"}");
  Call inspect_missing("inspect_corvane_loader_zip", "{\"source\":\"" + tree.path("nope.zip").string() + "\"}");
  for (Call* call : {&invalid_link, &no_channel, &no_url, &inspect, &inspect_missing}) ASSERT_TRUE(dispatch(*call));

  EXPECT_EQ(invalid_link.wait().json, "\"The download link is not valid.\"");
  EXPECT_EQ(no_channel.wait().json,
            "\"invalid args `onProgress` for command `download_to_cache`: expected a channel, found `progress`\"");
  EXPECT_EQ(no_url.wait().json,
            "\"invalid args `url` for command `download_to_cache`: command download_to_cache missing required key url\"");
  auto inspected = inspect.wait();
  EXPECT_TRUE(inspected.success);
  EXPECT_TRUE(inspected.json.starts_with(R"({"is_valid":false,"has_manifest":false,)")) << inspected.json;
  EXPECT_EQ(inspect_missing.wait().json, "\"No such file or directory (os error 2)\"");
}

TEST_F(DispatcherTest, ParseNativePackAnswersTheOrderedDocumentAtOnce) {
  const std::string hash(64, 'c');
  auto package = [&](const std::string& id, const std::string& required) {
    return R"({"id":")" + id + R"(","name":"N","version":"1","folder":")" + id + R"(","required":[)" + required +
           R"(],"sha256":")" + hash + R"(","size":5})";
  };
  // Package b requires a but is listed first. The answer must list a before b, so that a
  // dependency always precedes the package needing it.
  const std::string descriptor = R"({"format":"kestrine.native-pack","schemaVersion":1,"name":"Pack","packages":[)" +
                                 package("b", R"({"id":"a","version":"1"})") + "," + package("a", "") + "]}";
  Call parsed("parse_native_pack", "{\"text\":" + json::quote(descriptor) + "}");
  ASSERT_TRUE(dispatch(parsed));
  ASSERT_TRUE(parsed.answered_now());
  auto answer = parsed.wait();
  EXPECT_TRUE(answer.success);
  EXPECT_EQ(answer.json, R"({"format":"kestrine.native-pack","schemaVersion":1,"name":"Pack","packages":[)" +
                             package("a", "") + "," + package("b", R"({"id":"a","version":"1"})") + "]}");

  // Now a requires b as well, so neither can come first. The message names them as "a, b" although
  // the descriptor lists b first.
  const std::string cycle = R"({"format":"kestrine.native-pack","schemaVersion":1,"name":"Pack","packages":[)" +
                            package("b", R"({"id":"a","version":"1"})") + "," +
                            package("a", R"({"id":"b","version":"1"})") + "]}";
  Call refused("parse_native_pack", "{\"text\":" + json::quote(cycle) + "}");
  ASSERT_TRUE(dispatch(refused));
  ASSERT_TRUE(refused.answered_now());
  EXPECT_EQ(refused.wait().json, "\"A native dependency cycle prevents ordering these packages: a, b.\"");

  // The arguments themselves are valid JSON; only the text inside them, a lone brace, is not. The
  // line and column in the message therefore count within that inner text.
  Call not_json("parse_native_pack", R"({"text":"{"})");
  ASSERT_TRUE(dispatch(not_json));
  EXPECT_EQ(not_json.wait().json, "\"Invalid native pack JSON: EOF while parsing an object at line 1 column 1\"");
  Call missing("parse_native_pack", "{}");
  ASSERT_TRUE(dispatch(missing));
  EXPECT_EQ(missing.wait().json,
            "\"invalid args `text` for command `parse_native_pack`: command parse_native_pack missing required key "
            "text\"");
}

}  // namespace
}  // namespace kestrine::app
