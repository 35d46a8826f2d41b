// Joining a listed server through Steam. The page's copy of the server is not trusted: it is
// validated, the server is read again from the directory, and the join is refused when the server
// went offline or its joining-relevant details changed. The page's installation must be the
// selected player installation and Steam's own registered copy; under the installation's
// native-update lock the join refuses unfinished package plans and required mods that are missing
// or differ, and only then starts Steam with the server's join target.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "community/directory_client.h"
#include "community/directory_records.h"
#include "game_facts/process_record.h"
#include "installations/installation_profiles.h"
#include "installations/native_package_inspection.h"
#include "platform/process_launcher.h"
#include "platform/process_list.h"
#include "platform/registry_view.h"

namespace kestrine::community {

inline constexpr std::string_view kJoinSent = "Join request sent to Steam. Continue in the game's connection prompt.";

// What a join reaches outside itself.
struct JoinServices {
  const DirectorySettings& directory;
  const platform::RegistryView& registry;
  platform::ProcessLauncher& launcher;
  const platform::ProcessList& processes;
  SharedServerProcessRecord& server_record;
  // Opens the selected installation's folder to the page when the installation list is read.
  installations::GrantInstallationScope grant;
};

// Name, host label, join target, required mods, components, settings and game build are equal,
// texts byte for byte and lists in order.
bool server_details_match(const CommunityServer& current, const CommunityServer& expected);

// Each required mod must be installed exactly once (ids compared after Unicode lower-casing), as
// a "library" or "candidate" with byte-equal version.
Status check_required_mods(const std::vector<DirectoryPackage>& required,
                           const std::vector<installations::NativeInventoryPackage>& installed);

// Steam's arguments for a join: "-applaunch", the game's app id, then "+connect_lobby" and the
// lobby id, or "+connect" and "address:port".
std::vector<std::string> steam_join_arguments(const JoinTarget& target);

// The blocking part of a join, from the installation checks to starting Steam.
Result<std::string> start_steam_join(std::string_view game_root, const std::filesystem::path& steam_game_executable,
                                     const std::vector<DirectoryPackage>& required_mods, const JoinTarget& target,
                                     const JoinServices& services);

// The `join_community_server` command: answers kJoinSent or the first refusal's message.
Result<std::string> join_community_server(const CommunityServer& expected_server, std::string_view game_root,
                                          const JoinServices& services);

}  // namespace kestrine::community
