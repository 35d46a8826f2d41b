// The page's road to a catalog package, through the real pieces: the archive downloaded from a
// loopback HTTPS catalog into the download cache, the step recorded downloaded with the digest the
// download answered, then applied through the dispatcher with the page's arguments.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/command_call.h"
#include "app/dispatcher.h"
#include "app/downloads.h"
#include "base/json.h"
#include "base/sha256.h"
#include "fixtures/catalog_packages.h"
#include "fixtures/https_server.h"
#include "fixtures/mod_packages.h"
#include "fixtures/processes.h"
#include "fixtures/profile_samples.h"
#include "fixtures/zip_writer.h"
#include "mod_profile/profile_lock.h"
#include "mod_profile/profile_records.h"

namespace kestrine::app {
namespace {

namespace fs = std::filesystem;
using mod_profile::ExpectedFile;
using mod_profile::ProtectedPath;

std::string expected_files_json(const std::vector<ExpectedFile>& files) {
  std::string text = "[";
  for (const ExpectedFile& file : files) {
    if (text.size() > 1) text += ",";
    // The array form for some, the object form for others: the page may send either.
    text += file.sha256 ? fmt::format("{{\"path\":{},\"sha256\":{}}}", json::quote(file.path), json::quote(*file.sha256))
                        : fmt::format("[{},null]", json::quote(file.path));
  }
  return text + "]";
}

std::string protected_paths_json(const std::vector<ProtectedPath>& paths) {
  std::string text = "[";
  for (const ProtectedPath& path : paths) {
    if (text.size() > 1) text += ",";
    text += fmt::format("{{\"path\":{},\"directory\":{}}}", json::quote(path.path), path.directory ? "true" : "false");
  }
  return text + "]";
}

TEST(CatalogPackageInstall, DownloadedFromTheCatalogThenAppliedThroughTheDispatcher) {
  testing::SampleGame sample;
  const fs::path& game = sample.folder();
  testing::FakeProcTree proc_tree(sample.tree().make_dir("proc"));
  platform::ProcProcessList processes(proc_tree.root());
  SharedServerProcessRecord record;
  testing::install_base_mod(game);

  const std::string zip =
      testing::build_zip(testing::file_entries(testing::catalog_mod_files("foo", "Foo", "1.0.0", "foo assembly")));
  testing::TestCa ca({"files.test"});
  testing::HttpsServer server(ca, [&](const testing::SeenRequest& request, testing::ServerConnection& connection) {
    connection.write(request.target == "/foo-1.0.0.zip" ? testing::response(200, zip) : testing::response(404, ""));
  });
  DownloadSettings settings;
  settings.sources.mod_catalog_files = "files.test";
  settings.client.transport = testing::loopback_transport({"files.test"}, server, ca);

  // The page resolves the plan, downloads the step's archive and records its digest.
  testing::write_catalog_plan(game, {testing::sample_install_step(testing::sample_catalog_package("foo"))}, processes,
                              record);
  auto downloaded = download_to_cache("https://files.test/foo-1.0.0.zip", std::nullopt, nullptr, settings);
  ASSERT_TRUE(downloaded) << downloaded.error().message;
  const std::string digest = sha256_hex(testing::read_file(*downloaded));
  EXPECT_EQ(digest, sha256_hex(zip));
  testing::mark_catalog_step_downloaded(game, 0, digest, processes, record);
  const std::string downloaded_revision = *testing::stored_profile(game).revision;

  Dispatcher dispatcher{Services{.processes = &processes}};
  auto apply = [&](const std::string& revision) {
    const std::string args = fmt::format(
        R"({{"gameRoot":{},"expectedRevision":{},"packageId":"foo","source":{},"expectedFiles":{},"protectedPaths":{}}})",
        json::quote(game.string()), json::quote(revision), json::quote(*downloaded),
        expected_files_json(testing::observed_base_mod(game)), protected_paths_json(testing::protected_base_mod(game)));
    return testing::call_command(dispatcher, "apply_mod_profile_package", args);
  };

  auto applied = apply(downloaded_revision);
  ASSERT_TRUE(applied.success) << applied.json;
  const mod_profile::ModProfileRead stored = testing::stored_profile(game);
  EXPECT_EQ(applied.json, mod_profile::serialize_mod_profile_read(stored).value());
  EXPECT_EQ(stored.profile->pending_plan->steps[0].status, mod_profile::kStatusApplied);
  EXPECT_EQ(testing::read_file(game / "Mods/Foo.dll"), "foo assembly");
  EXPECT_EQ(testing::read_file(game / "Mods/Foo/manifest.json"), testing::catalog_manifest_json("foo", "1.0.0"));
  // The download stays in the cache; only the command's own copy is gone.
  EXPECT_TRUE(fs::exists(*downloaded));

  // The page's revision from before the application is stale now.
  auto again = apply(downloaded_revision);
  EXPECT_FALSE(again.success);
  EXPECT_EQ(again.json,
            "\"The game profile changed during this operation. Retry from the installed mod list to resume its current "
            "plan.\"");

  auto missing = testing::call_command(dispatcher, "apply_mod_profile_package",
                                       fmt::format(R"({{"gameRoot":{},"packageId":"foo","source":"x","expectedFiles":[]}})",
                                                   json::quote(game.string())));
  EXPECT_EQ(missing.json,
            "\"invalid args `protectedPaths` for command `apply_mod_profile_package`: command apply_mod_profile_package "
            "missing required key protectedPaths\"");
}

}  // namespace
}  // namespace kestrine::app
