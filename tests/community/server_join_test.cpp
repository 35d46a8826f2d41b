#include "community/server_join.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "community/directory_samples.h"
#include "fixtures/https_server.h"
#include "fixtures/profile_samples.h"
#include "fixtures/temp_tree.h"
#include "installations/installation_identity.h"
#include "mod_profile/profile_lock.h"
#include "platform/lock_file.h"

namespace kestrine::community {
namespace {

namespace fs = std::filesystem;
using testing::HttpsServer;
using testing::kServerId;
using testing::read_file;
using testing::response;
using testing::sample_detail;
using testing::sample_server;
using testing::SeenRequest;
using testing::ServerConnection;
using testing::TempTree;
using testing::TestCa;
using testing::text_of;

constexpr std::string_view kChanged = "The server details changed. Refresh and review them before joining.";
constexpr std::string_view kSelectionChanged =
    "The selected player installation changed or is unavailable. Review it before joining.";

// The real launcher, counted: a refusal must not even try to start Steam.
class CountingLauncher final : public platform::ProcessLauncher {
 public:
  int calls = 0;
  Status start_detached(const fs::path& program, const std::vector<std::string>& arguments) override {
    ++calls;
    return real_.start_detached(program, arguments);
  }

 private:
  platform::SpawnLauncher real_;
};

class JoinTest : public ::testing::Test {
 public:
  TempTree tree;
  const fs::path steam = tree.make_dir("Steam");
  const fs::path game = tree.make_dir("Steam/steamapps/common/Sons Of The Forest");
  const fs::path calls = tree.path("steam-calls");
  TestCa ca{{"directory.test"}};
  std::mutex mutex;
  std::string current_detail = text_of(sample_detail(sample_server()));
  int detail_status = 200;
  HttpsServer directory{ca, [this](const SeenRequest&, ServerConnection& c) {
                          std::lock_guard lock(mutex);
                          c.write(response(detail_status, current_detail));
                        }};
  DirectorySettings directory_settings = [this] {
    auto s = DirectorySettings::for_host("directory.test");
    s.client.transport = testing::loopback_transport({"directory.test"}, directory, ca);
    return s;
  }();
  std::unique_ptr<platform::FileRegistryView> registry;
  CountingLauncher launcher;
  platform::ProcProcessList processes;
  SharedServerProcessRecord server_record;
  // Set by a case: the directory's status for the server, and a native-update lock held elsewhere.
  int next_status = 200;
  std::optional<platform::LockFile> held_lock;

  void SetUp() override {
    tree.write("Steam/steamapps/libraryfolders.vdf",
               "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + steam.string() + "\"\n\t}\n}\n");
    tree.write("Steam/steamapps/appmanifest_1326470.acf",
               "\"AppState\"\n{\n\t\"appid\"\t\t\"1326470\"\n\t\"installdir\"\t\t\"Sons Of The Forest\"\n}\n");
    tree.write("Steam/steamapps/common/Sons Of The Forest/SonsOfTheForest.exe", "MZ");
    // Steam's own program: keeps each call's arguments, one per line.
    const fs::path program = tree.write(
        "Steam/steam", "#!/bin/sh\nmkdir -p '" + calls.string() + "'\nprintf '%s\\n' \"$@\" > '" + calls.string() +
                           "/'$$.tmp && mv '" + calls.string() + "/'$$.tmp '" + calls.string() + "/'$$.args\n");
    fs::permissions(program, fs::perms::owner_all);
    std::string escaped_steam = json::quote(steam.string());
    registry = std::make_unique<platform::FileRegistryView>(
        platform::FileRegistryView::load(
            tree.write("registry.json", "{\"SOFTWARE\\\\Valve\\\\Steam\": [[\"InstallPath\", " + escaped_steam + "]]}"))
            .value());
    select(game / "SonsOfTheForest.exe");
  }

  // Saves an installation list with this executable's installation selected.
  void select(const fs::path& executable) {
    auto inspection = installations::inspect_installation(executable.string());
    ASSERT_TRUE(inspection) << inspection.error().message;
    installations::Registry list;
    list.selected_id = inspection->target.id;
    list.targets = {inspection->target};
    auto current = installations::load_installation_profiles(nullptr);
    ASSERT_TRUE(current) << current.error().message;
    auto written = installations::write_installation_profiles(current->revision, list, nullptr);
    ASSERT_TRUE(written) << written.error().message;
  }

  // Stores a valid mod profile of the game folder, changed as the case needs.
  void write_profile(const std::function<void(mod_profile::ModProfile&)>& change) {
    mod_profile::ModProfile profile = mod_profile::new_mod_profile(fs::canonical(game));
    change(profile);
    tree.write("Steam/steamapps/common/Sons Of The Forest/kestrine-profile.lock.json",
               mod_profile::serialize_mod_profile(profile, json::Layout::Pretty).value());
  }

  void serve(json::Object server, int status = 200) {
    std::lock_guard lock(mutex);
    current_detail = text_of(sample_detail(std::move(server)));
    detail_status = status;
  }

  void install_mod(std::string_view folder, std::string_view id, std::string_view version) {
    const std::string base = "Steam/steamapps/common/Sons Of The Forest/Kestrine/Mods/" + std::string(folder);
    tree.write(base + "/corvane.mod.json",
               json::write(json::Object{{"id", std::string(id)}, {"version", std::string(version)}, {"entryType", "E.Main"}}));
    tree.write(base + "/" + std::string(id) + ".dll", "MZ");
  }

  Result<std::string> join(json::Object expected, std::string game_root) {
    auto server = json::from_text<CommunityServer>(text_of(std::move(expected)));
    EXPECT_TRUE(server) << server.error().message;
    if (!server) return fail("unreadable");
    JoinServices services{directory_settings, *registry, launcher, processes, server_record, nullptr};
    return join_community_server(*server, game_root, services);
  }
  Result<std::string> join(json::Object expected) { return join(std::move(expected), game.string()); }

  // The arguments of each start of the recording Steam, once the expected number have arrived.
  std::vector<std::vector<std::string>> steam_calls(size_t expected) {
    std::vector<std::vector<std::string>> found;
    for (int attempt = 0; attempt < 200; ++attempt) {
      found.clear();
      std::error_code error;
      for (const auto& entry : fs::directory_iterator(calls, error)) {
        if (entry.path().extension() != ".args") continue;
        std::vector<std::string> arguments;
        std::string text = read_file(entry.path());
        for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
          arguments.push_back(text.substr(start, end - start));
        }
        found.push_back(arguments);
      }
      if (found.size() >= expected) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return found;
  }
};

template <class T>
std::string answer_or_message(const Result<T>& result) {
  return result ? *result : result.error().message;
}

TEST_F(JoinTest, StartsSteamWithTheServersDedicatedTarget) {
  // No required mods: the inventory is not read, although the game has no native mod folder.
  json::Object server = sample_server();
  server["requiredMods"] = json::Array{};
  serve(server);
  EXPECT_EQ(answer_or_message(join(server)), kJoinSent);
  EXPECT_EQ(launcher.calls, 1);
  EXPECT_EQ(steam_calls(1), (std::vector<std::vector<std::string>>{{"-applaunch", "1326470", "+connect", "203.0.114.7:8766"}}));
  // The lock was let go: a second join of the same installation goes through.
  EXPECT_EQ(answer_or_message(join(server)), kJoinSent);
  EXPECT_TRUE(fs::exists(game / ".corvane-native-update.lock"));
}

// The game finds its executable ignoring letter case, and so does the check before the join.
TEST_F(JoinTest, FindsThePlayerExecutableWhateverItsLetterCase) {
  fs::rename(game / "SonsOfTheForest.exe", game / "sonsoftheforest.exe");
  // The saved installation goes first: its executable is now spelled otherwise.
  auto current = installations::load_installation_profiles(nullptr).value();
  ASSERT_TRUE(installations::write_installation_profiles(current.revision, {}, nullptr));
  select(game / "sonsoftheforest.exe");
  json::Object server = sample_server();
  server["requiredMods"] = json::Array{};
  serve(server);
  EXPECT_EQ(answer_or_message(join(server)), kJoinSent);
  EXPECT_EQ(launcher.calls, 1);
}

TEST_F(JoinTest, StartsSteamWithTheServersLobbyOnceTheRequiredModsMatch) {
  json::Object server = sample_server();
  server["kind"] = "player-hosted";
  server["join"] = json::Object{{"kind", "lobby"}, {"lobbyId", "109775241234567890"}};
  install_mod("Client", "kestrine.client", "0.9.1");  // the id's letter case does not matter
  json::Object changed = server;
  changed["playersCurrent"] = 7;  // what may change since the page read it
  changed["lastSeen"] = "2024-06-01T00:00:00Z";
  changed["description"] = "Now with more trees.";
  changed["hostMedianLatencyMs"] = nullptr;
  serve(changed);
  EXPECT_EQ(answer_or_message(join(server)), kJoinSent);
  EXPECT_EQ(steam_calls(1),
            (std::vector<std::vector<std::string>>{{"-applaunch", "1326470", "+connect_lobby", "109775241234567890"}}));
}

struct Refusal {
  std::string label;
  std::function<void(JoinTest&, json::Object& expected, json::Object& current, std::string& game_root)> arrange;
  std::string message;
};

TEST_F(JoinTest, EachRefusalLeavesSteamUnstarted) {
  const std::string kRequired =
      "Required package Kestrine.Client 0.9.1 is missing, different, or could not be verified. Review your installed "
      "mods before joining.";
  const std::vector<Refusal> refusals = {
      {"an expected server of another kind",
       [](JoinTest&, json::Object& e, json::Object&, std::string&) { e["kind"] = "relay"; },
       "The directory returned an invalid server identity."},
      {"an expected server with a private address",
       [](JoinTest&, json::Object& e, json::Object&, std::string&) {
         e["join"] = json::Object{{"kind", "dedicated"}, {"address", "192.168.1.2"}, {"port", 8766}};
       },
       "The server must advertise a public IPv4 address."},
      {"a server no longer listed", [](JoinTest& t, json::Object&, json::Object&, std::string&) { t.next_status = 404; },
       "This server is no longer listed in the community directory."},
      {"a directory in trouble", [](JoinTest& t, json::Object&, json::Object&, std::string&) { t.next_status = 503; },
       "The community directory returned HTTP 503. Try again later."},
      {"an offline server", [](JoinTest&, json::Object&, json::Object& c, std::string&) { c["online"] = false; },
       "This server is offline. Refresh before trying again."},
      {"required mods in another order",
       [](JoinTest& t, json::Object& e, json::Object& c, std::string&) {
         t.install_mod("Client", "Kestrine.Client", "0.9.1");
         t.install_mod("Map", "Map.Tools", "2.0");
         e["requiredMods"] = json::Array{json::Object{{"id", "Kestrine.Client"}, {"version", "0.9.1"}},
                                         json::Object{{"id", "Map.Tools"}, {"version", "2.0"}}};
         c["requiredMods"] = json::Array{json::Object{{"id", "Map.Tools"}, {"version", "2.0"}},
                                         json::Object{{"id", "Kestrine.Client"}, {"version", "0.9.1"}}};
       },
       std::string(kChanged)},
      {"a required mod's id in another letter case",
       [](JoinTest&, json::Object&, json::Object& c, std::string&) {
         c["requiredMods"] = json::Array{json::Object{{"id", "kestrine.client"}, {"version", "0.9.1"}}};
       },
       std::string(kChanged)},
      {"another port", [](JoinTest&, json::Object&, json::Object& c, std::string&) {
         c["join"] = json::Object{{"kind", "dedicated"}, {"address", "203.0.114.7"}, {"port", 8767}};
       },
       std::string(kChanged)},
      {"friendly fire now unknown",
       [](JoinTest&, json::Object&, json::Object& c, std::string&) {
         c["settings"] = json::Object{{"difficulty", "Hard"}, {"pvp", false}};
       },
       std::string(kChanged)},
      {"another game build", [](JoinTest&, json::Object&, json::Object& c, std::string&) { c["gameBuild"] = nullptr; },
       std::string(kChanged)},
      {"another component version",
       [](JoinTest&, json::Object&, json::Object& c, std::string&) {
         c["components"] = json::Array{json::Object{{"id", "Kestrine.Admin"}, {"version", "1.2.1"}}};
       },
       std::string(kChanged)},
      {"a renamed host", [](JoinTest&, json::Object&, json::Object& c, std::string&) { c["hostLabel"] = "tamsin"; },
       std::string(kChanged)},
      {"no join target anywhere",
       [](JoinTest&, json::Object& e, json::Object& c, std::string&) {
         e.erase("join");
         c.erase("join");
       },
       "This server has not advertised a join target."},
      {"no installation selected",
       [](JoinTest&, json::Object&, json::Object&, std::string&) {
         auto current = installations::load_installation_profiles(nullptr).value();
         installations::Registry list;
         list.targets = current.registry.targets;
         ASSERT_TRUE(installations::write_installation_profiles(current.revision, list, nullptr));
       },
       "Select your player installation before joining."},
      {"a game root with a trailing slash",
       [](JoinTest&, json::Object&, json::Object&, std::string& root) { root += "/"; }, std::string(kSelectionChanged)},
      {"a server installation selected",
       [](JoinTest& t, json::Object&, json::Object&, std::string& root) {
         fs::path ds = t.tree.write("Servers/DS/SonsOfTheForestDS.exe", "MZ");
         t.select(ds);
         root = ds.parent_path().string();
       },
       std::string(kSelectionChanged)},
      {"Steam without the game",
       [](JoinTest& t, json::Object&, json::Object&, std::string&) {
         fs::remove(t.steam / "steamapps/appmanifest_1326470.acf");
       },
       "Could not verify Steam's game installation. Open Steam and try again."},
      {"a second copy of the game outside Steam",
       [](JoinTest& t, json::Object&, json::Object&, std::string& root) {
         fs::path copy = t.tree.write("Copy/SonsOfTheForest.exe", "MZ");
         t.select(copy);
         root = copy.parent_path().string();
       },
       "Select Steam's Sons of the Forest installation before joining. Steam launches its registered copy."},
      {"an unfinished package plan",
       [](JoinTest& t, json::Object&, json::Object&, std::string&) {
         t.write_profile([](mod_profile::ModProfile& p) {
           p.pending_plan = testing::sample_catalog_plan("plan-1", "alpha");
         });
       },
       "This installation has an unfinished Manager package plan. Finish or roll back that plan before starting; launch "
       "does not install or recover packages."},
      {"an unfinished package plan in a profile file spelled otherwise",
       [](JoinTest& t, json::Object&, json::Object&, std::string&) {
         t.write_profile([](mod_profile::ModProfile& p) {
           p.pending_plan = testing::sample_catalog_plan("plan-1", "alpha");
         });
         fs::rename(t.game / "kestrine-profile.lock.json", t.game / "Kestrine-Profile.Lock.JSON");
       },
       "This installation has an unfinished Manager package plan. Finish or roll back that plan before starting; launch "
       "does not install or recover packages."},
      {"an unfinished pack recovery",
       [](JoinTest& t, json::Object&, json::Object&, std::string&) {
         t.write_profile([](mod_profile::ModProfile& p) {
           p.schema_version = 2;
           p.rollback = testing::sample_checkpoint("plan-1");
           p.rollback->phase = mod_profile::kPhaseRestoring;
         });
       },
       "This installation has unfinished pack recovery. Finish recovery before starting."},
      // The installation check already refuses a linked executable; the join's own link check
      // stays behind it for a link swapped in afterwards.
      {"the game's executable reached through a link",
       [](JoinTest& t, json::Object&, json::Object&, std::string&) {
         fs::path real = t.tree.write("Elsewhere/SonsOfTheForest.exe", "MZ");
         fs::remove(t.game / "SonsOfTheForest.exe");
         fs::create_symlink(real, t.game / "SonsOfTheForest.exe");
       },
       std::string(kSelectionChanged)},
      {"an update running in the installation",
       [](JoinTest& t, json::Object&, json::Object&, std::string&) {
         t.held_lock = platform::LockFile::acquire(t.game / ".corvane-native-update.lock").value();
       },
       "<lock>"},
      {"a required mod that is not installed", [](JoinTest&, json::Object&, json::Object&, std::string&) {}, kRequired},
      {"a required mod of another version",
       [](JoinTest& t, json::Object&, json::Object&, std::string&) { t.install_mod("Client", "Kestrine.Client", "0.9.2"); },
       kRequired},
      {"a required mod installed twice",
       [](JoinTest& t, json::Object&, json::Object&, std::string&) {
         t.install_mod("Client", "Kestrine.Client", "0.9.1");
         t.install_mod("Client2", "KESTRINE.CLIENT", "0.9.1");
       },
       kRequired},
      {"a required mod only disabled",
       [](JoinTest& t, json::Object&, json::Object&, std::string&) {
         t.install_mod("Client.disabled", "Kestrine.Client", "0.9.1");
       },
       kRequired},
      {"Steam's program gone",
       [](JoinTest& t, json::Object&, json::Object&, std::string&) {
         t.install_mod("Client", "Kestrine.Client", "0.9.1");
         fs::remove(t.steam / "steam");
       },
       "The registered Steam executable is unavailable."},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.label);
    // A fresh installation state for each case.
    fs::remove_all(game / "Kestrine");
    fs::remove(game / "SonsOfTheForest.exe");
    tree.write("Steam/steamapps/common/Sons Of The Forest/SonsOfTheForest.exe", "MZ");
    fs::remove(game / "kestrine-profile.lock.json");
    fs::remove(game / "Kestrine-Profile.Lock.JSON");
    select(game / "SonsOfTheForest.exe");
    tree.write("Steam/steamapps/appmanifest_1326470.acf",
               "\"AppState\"\n{\n\t\"appid\"\t\t\"1326470\"\n\t\"installdir\"\t\t\"Sons Of The Forest\"\n}\n");

    json::Object expected = sample_server();
    json::Object current = sample_server();
    std::string root = game.string();
    next_status = 200;
    held_lock.reset();
    refusal.arrange(*this, expected, current, root);
    serve(current, next_status);
    std::string message = answer_or_message(join(expected, root));
    if (refusal.message == "<lock>") {
      EXPECT_TRUE(message.starts_with("Could not lock native mod updates in ")) << message;
    } else {
      EXPECT_EQ(message, refusal.message);
    }
    EXPECT_EQ(launcher.calls, 0);
  }
  EXPECT_TRUE(steam_calls(0).empty());
}

TEST_F(JoinTest, AFolderReachedThroughALinkIsNotTheSelectedOne) {
  // The page's folder reaches the game through a link: it is not the selected installation's root text.
  fs::create_directory_symlink(game, tree.path("Linked"));
  json::Object server = sample_server();
  serve(server);
  EXPECT_EQ(answer_or_message(join(server, tree.path("Linked").string())), kSelectionChanged);
  EXPECT_EQ(launcher.calls, 0);
}

// The blocking part's own refusals, most of which the command's earlier checks already cover:
// they hold for a folder changed between those checks and the lock.
TEST_F(JoinTest, TheBlockingPartChecksTheFolderAgain) {
  const fs::path steam_executable = game / "SonsOfTheForest.exe";
  const JoinTarget target{DedicatedJoin{"203.0.114.7", 8766}};
  JoinServices services{directory_settings, *registry, launcher, processes, server_record, nullptr};
  struct Case {
    std::string label;
    std::function<void()> arrange;
    std::string game_root;
    fs::path steam_game;
    std::string message;
  };
  const fs::path elsewhere = tree.write("Elsewhere/SonsOfTheForest.exe", "MZ");
  const std::vector<Case> cases = {
      {"a game folder that is gone", [] {}, tree.path("Gone").string(), steam_executable,
       "The player installation is unavailable."},
      {"Steam's copy without a folder", [] {}, game.string(), fs::path("SonsOfTheForest.exe"),
       "Could not verify Steam's game installation."},
      {"Steam's copy in a folder that is gone", [] {}, game.string(), tree.path("Gone/SonsOfTheForest.exe"),
       "Could not verify Steam's game installation."},
      {"another copy than Steam's", [] {}, elsewhere.parent_path().string(), steam_executable,
       "Select Steam's Sons of the Forest installation before joining. Steam launches its registered copy."},
      {"an executable swapped for a link",
       [&] {
         fs::remove(steam_executable);
         fs::create_symlink(elsewhere, steam_executable);
       },
       game.string(), steam_executable, "Refusing to update through a linked path: " + steam_executable.string()},
      {"an executable removed", [&] { fs::remove(steam_executable); }, game.string(), steam_executable,
       "The player executable is unavailable."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove(steam_executable);
    tree.write("Steam/steamapps/common/Sons Of The Forest/SonsOfTheForest.exe", "MZ");
    c.arrange();
    EXPECT_EQ(answer_or_message(start_steam_join(c.game_root, c.steam_game, {}, target, services)), c.message);
  }
  EXPECT_EQ(launcher.calls, 0);
  EXPECT_FALSE(fs::exists(game / ".corvane-native-update.lock"));
}

TEST(JoinArguments, FollowTheTargetKind) {
  EXPECT_EQ(steam_join_arguments(JoinTarget{DedicatedJoin{"8.8.8.8", 65535}}),
            (std::vector<std::string>{"-applaunch", "1326470", "+connect", "8.8.8.8:65535"}));
  EXPECT_EQ(steam_join_arguments(JoinTarget{LobbyJoin{"18446744073709551615"}}),
            (std::vector<std::string>{"-applaunch", "1326470", "+connect_lobby", "18446744073709551615"}));
}

}  // namespace
}  // namespace kestrine::community
