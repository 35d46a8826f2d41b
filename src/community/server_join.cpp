/*
 * Checks a join request against the directory, the selected installation and the installed mods,
 * then has Steam start the game. Control enters through join_community_server, which compares the
 * page's copy of the server with a freshly fetched one and passes only the fetched join target and
 * mod list on to start_steam_join. That function compares folders, takes the update lock, inspects
 * mods under it and launches. A refusal at one step ends the request, so Steam is asked only after
 * the earlier checks have passed.
 */
#include "community/server_join.h"

#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "base/safe_fs.h"
#include "base/text.h"
#include "game_facts/game_executables.h"
#include "installations/installation_identity.h"
#include "installations/native_inventory.h"
#include "installations/steam.h"
#include "mod_profile/unfinished_plan.h"
#include "updates/update_lock.h"

namespace kestrine::community {

namespace fs = std::filesystem;

namespace {

bool same_packages(const std::vector<DirectoryPackage>& a, const std::vector<DirectoryPackage>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].id != b[i].id || a[i].version != b[i].version) return false;
  }
  return true;
}

// Two absent targets are equal, while one absent and one present are not. Comparing the variant
// index first keeps the std::get calls on b from throwing when the kinds differ.
bool same_join(const std::optional<JoinTarget>& a, const std::optional<JoinTarget>& b) {
  if (!a || !b) return !a && !b;
  if (a->target.index() != b->target.index()) return false;
  if (const auto* lobby = std::get_if<LobbyJoin>(&a->target)) {
    return lobby->lobby_id == std::get<LobbyJoin>(b->target).lobby_id;
  }
  const auto& x = std::get<DedicatedJoin>(a->target);
  const auto& y = std::get<DedicatedJoin>(b->target);
  return x.port == y.port && x.address == y.address;
}

// The optionals are compared whole, so an unset pvp differs from pvp set to false.
bool same_settings(const ServerSettings& a, const ServerSettings& b) {
  return a.difficulty == b.difficulty && a.pvp == b.pvp && a.friendly_fire == b.friendly_fire &&
         a.password_required == b.password_required;
}

// Resolves links and relative parts, so that two spellings of one folder compare equal. A path
// that does not exist fails.
Result<fs::path> canonical_folder(const fs::path& folder) {
  std::error_code error;
  fs::path resolved = fs::canonical(folder, error);
  if (error) return fail(error.message());
  return resolved;
}

}  // namespace

// Player counts, latency, description and the online flag are left out, so a change in them does
// not count as a mismatch; join_community_server tests online itself.
bool server_details_match(const CommunityServer& current, const CommunityServer& expected) {
  return current.name == expected.name && current.host_label == expected.host_label &&
         same_join(current.join, expected.join) && same_packages(current.required_mods, expected.required_mods) &&
         same_packages(current.components, expected.components) && same_settings(current.settings, expected.settings) &&
         current.game_build == expected.game_build;
}

Status check_required_mods(const std::vector<DirectoryPackage>& required,
                           const std::vector<installations::NativeInventoryPackage>& installed) {
  for (const auto& package : required) {
    const std::string wanted = lower_unicode(package.id);
    const installations::NativeInventoryPackage* match = nullptr;
    size_t matches = 0;
    for (const auto& entry : installed) {
      if (lower_unicode(entry.id) != wanted) continue;
      ++matches;
      match = &entry;
    }
    // Requiring exactly one match also guards the pointer: it is null at zero matches and holds
    // just the last entry at two. With "Foo" and "foo" both installed, a required "foo" counts 2
    // and is refused even if one of them has the right version.
    bool usable = matches == 1 &&
                  (match->state == installations::kStateLibrary || match->state == installations::kStateCandidate) &&
                  match->version && *match->version == package.version;
    if (!usable) {
      return fail(fmt::format(
          "Required package {} {} is missing, different, or could not be verified. Review your installed mods before "
          "joining.",
          package.id, package.version));
    }
  }
  return {};
}

std::vector<std::string> steam_join_arguments(const JoinTarget& target) {
  std::vector<std::string> arguments = {"-applaunch", std::string(installations::kSteamAppId)};
  if (const auto* lobby = std::get_if<LobbyJoin>(&target.target)) {
    arguments.insert(arguments.end(), {"+connect_lobby", lobby->lobby_id});
  } else {
    const auto& dedicated = std::get<DedicatedJoin>(target.target);
    arguments.insert(arguments.end(), {"+connect", fmt::format("{}:{}", dedicated.address, dedicated.port)});
  }
  return arguments;
}

Result<std::string> start_steam_join(std::string_view game_root, const fs::path& steam_game_executable,
                                     const std::vector<DirectoryPackage>& required_mods, const JoinTarget& target,
                                     const JoinServices& services) {
  auto root = canonical_folder(fs::path(game_root));
  if (!root) return fail("The player installation is unavailable.");
  const fs::path steam_folder = steam_game_executable.parent_path();
  // A bare file name has an empty parent path. It is made a failure here, and the next line
  // answers with its own message in either case.
  auto steam_root = steam_folder.empty() ? Result<fs::path>(fail("")) : canonical_folder(steam_folder);
  if (!steam_root) return fail("Could not verify Steam's game installation.");
  // Steam starts its own registered copy, so checks made on a different folder would say nothing
  // about the game that actually runs.
  if (*root != *steam_root) {
    return fail("Select Steam's Sons of the Forest installation before joining. Steam launches its registered copy.");
  }
  KS_TRY(refuse_linked_folder(*root));
  KS_TRY_ASSIGN(executable, find_game_executable(*root, kGameExecutableName));
  if (!executable) return fail("The player executable is unavailable.");

  // Held until Steam has been asked, so no native mod change can slip in between the checks and
  // the start.
  KS_TRY_ASSIGN(lock, lock_native_updates(*root, services.processes, services.server_record));
  KS_TRY(ensure_no_unfinished_package_plan(*root));
  // A server without required mods skips the scan, so an inventory that cannot be read does not
  // block joining it.
  if (!required_mods.empty()) {
    KS_TRY_ASSIGN(inventory, installations::scan_native_inventory(fs::path(game_root)));
    KS_TRY(check_required_mods(required_mods, inventory.packages));
  }
  KS_TRY_ASSIGN(steam, installations::find_steam_executable(services.registry));
  if (!services.launcher.start_detached(steam, steam_join_arguments(target))) {
    return fail("Steam could not be started. Open Steam and try again.");
  }
  return std::string(kJoinSent);
}

Result<std::string> join_community_server(const CommunityServer& expected_server, std::string_view game_root,
                                          const JoinServices& services) {
  KS_TRY(validate_community_server(expected_server));
  KS_TRY_ASSIGN(current, fetch_community_server(services.directory, expected_server.id));
  if (!current.online) return fail("This server is offline. Refresh before trying again.");
  if (!server_details_match(current, expected_server)) {
    return fail("The server details changed. Refresh and review them before joining.");
  }
  if (!current.join) return fail("This server has not advertised a join target.");
  KS_TRY(validate_join_target(*current.join));

  KS_TRY_ASSIGN(profiles, installations::load_installation_profiles(services.grant));
  if (!profiles.selected) return fail("Select your player installation before joining.");
  const installations::TargetInspection& selected = *profiles.selected;
  // The root is tested for presence before it is dereferenced. It is compared with game_root as
  // given, without resolving links, unlike the folder comparison in start_steam_join.
  if (!selected.available || selected.target.kind != installations::TargetKind::Player || !selected.root ||
      *selected.root != game_root) {
    return fail("The selected player installation changed or is unavailable. Review it before joining.");
  }
  auto steam_game = installations::locate_steam_game(services.registry);
  if (!steam_game) return fail("Could not verify Steam's game installation. Open Steam and try again.");

  // Refusals come back as results and pass through unchanged; the handler turns exceptions, such
  // as those the filesystem library or an allocation can throw, into a message.
  try {
    return start_steam_join(game_root, fs::path(*steam_game), current.required_mods, *current.join, services);
  } catch (const std::exception&) {
    return fail("The join request could not finish.");
  }
}

}  // namespace kestrine::community
