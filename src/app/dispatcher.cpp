/*
 * Maps the command names the page sends to handlers, and runs each call to exactly one answer on
 * its responder. A call enters through dispatch_command, whose single Dispatcher finds the handler
 * by name, wraps the payload in CommandArgs and runs the handler either on the calling thread or
 * on the shared ElasticPool. Handlers read their arguments first, then fetch the services they
 * need, and hand the result of a subsystem function to answer(). The long-lived objects behind
 * those services are function-local statics here, created on first use. Anything that configures
 * them, such as set_mod_site_browser, therefore has to run before the first command.
 */
#include "app/dispatcher.h"

#include <atomic>
#include <cstdlib>
#include <exception>
#include <memory>

#include "app/app_handle_cell.h"
#include "app/archive_install.h"
#include "app/installation_grants.h"
#include "app/small_commands.h"
#include "base/elastic_pool.h"
#include "base/outside_hosts.h"
#include "base/sha256.h"
#include "community/join_link.h"
#include "community/server_join.h"
#include "community/server_requirements.h"
#include "game_skin/skin_cache.h"
#include "installations/installation_identity.h"
#include "installations/installation_profiles.h"
#include "installations/native_inventory.h"
#include "installations/steam.h"
#include "loader_console/console_commands.h"
#include "mod_profile/package_application.h"
#include "mod_profile/profile_commands.h"
#include "nexus/catalog_sync.h"
#include "nexus/catalogue_commands.h"
#include "nexus/file_dependencies.h"
#include "native_packages/native_install.h"
#include "native_formats/native_pack.h"
#include "native_packages/native_pack_archives.h"
#include "native_packages/native_pack_install.h"
#include "native_packages/native_pack_review.h"
#include "platform/credential_store.h"
#include "platform/secure_random.h"
#include "server/game_settings.h"
#include "server/launch_commands.h"
#include "server/server_console.h"
#include "server/server_launch.h"
#include "server/settings_commands.h"
#include "worlds/world_restore.h"
#include "shell/channel.h"
#include "staff/admin_permissions_check.h"
#include "staff/admin_permissions_save.h"
#include "staff/admin_permissions_state.h"
#include "staff/client_admission.h"
#include "updates/loader_inspection.h"

namespace kestrine::app {

namespace {

// A Sync command runs and answers before dispatch returns, while an Async one is queued on the
// shared pool. dispatch compares only against Sync, so a further kind would also go to the pool.
constexpr auto Sync = CommandKind::Synchronous;
constexpr auto Async = CommandKind::Asynchronous;

// A channel argument: the page's marker text "__CHANNEL__:<id>".
Result<shell::Channel> read_channel(const CommandCall& c, std::string_view key) {
  // An absent or non-text marker already fails here with the usual argument error. Only text
  // without a channel id gets as far as the check below.
  KS_TRY_ASSIGN(marker, c.args.read<std::string>(key));
  auto id = shell::Channel::id_from_marker(marker);
  if (!id) {
    // Built by hand in the same form as CommandArgs::argument_error, which is private, so the page
    // sees one style of message for every bad argument.
    return fail(fmt::format("invalid args `{}` for command `{}`: expected a channel, found `{}`", key,
                            c.args.command(), marker));
  }
  // The channel is tied to the web view that made this call, so a handler needs nothing else to
  // send messages back.
  return shell::Channel(c.invocation.web_view, *id);
}

// The pointer in a successful result is never null, so handlers dereference it without a further
// check. They call this after reading their arguments, which means a bad argument is reported even
// when the site is missing.
Result<nexus::ModSite*> mod_site(const CommandCall& c) {
  if (c.services.mod_site == nullptr) return fail("Nexus Mods is not available.");
  return c.services.mod_site;
}

// Opens the selected installation's folder to the page after a successful read or write of the
// installation list.
installations::GrantInstallationScope installation_grants(const CommandCall& c) {
  // The application handle is captured by value and nothing refers to the CommandCall, so the
  // callback stays valid however long the installation code keeps it. An empty selection is passed
  // on unchanged; what it means is decided by grant_installation_fs_scope.
  return [app = c.invocation.web_view.app()](const std::optional<installations::TargetInspection>& selected) {
    grant_installation_fs_scope(app, selected);
  };
}

// The caller holds the returned shared pointer in a local, which keeps these settings alive until
// its command has finished.
Result<std::shared_ptr<const community::DirectorySettings>> directory_settings(const CommandCall& c) {
  if (c.services.directory == nullptr) return fail("Could not initialize the directory connection.");
  return c.services.directory->current();
}

// The process list and the server process record that the server guards look at.
Result<ServerGuardServices> server_guards(const CommandCall& c) {
  // The pointer is checked here because the result is built from a dereference. Without a process
  // list every command that takes guards fails with this message, before any subsystem code runs.
  if (c.services.processes == nullptr) return fail("The process list is not available.");
  // The server record comes from server_process_record() and not from Services, so a Dispatcher
  // built with other services still works with that same record.
  return ServerGuardServices{*c.services.processes, server_process_record()};
}

// The server reference and the two revisions the page read, which every server change carries.
Result<ServerChangeRequest> server_change_request(const CommandCall& c) {
  // The keys are read in this order and the first failure ends the command. If
  // write_server_identity is called without expectedConfigRevision, the first three reads succeed
  // and the page gets "invalid args `expectedConfigRevision` for command `write_server_identity`:
  // command write_server_identity missing required key expectedConfigRevision". Both revisions are
  // required here, unlike the optional expectedRevision of several other commands.
  KS_TRY_ASSIGN(executable, c.args.read<std::string>("executable"));
  KS_TRY_ASSIGN(installation_id, c.args.read<std::string>("installationId"));
  KS_TRY_ASSIGN(expected_revision, c.args.read<std::string>("expectedRevision"));
  KS_TRY_ASSIGN(expected_config_revision, c.args.read<std::string>("expectedConfigRevision"));
  return ServerChangeRequest{std::move(executable), std::move(installation_id), std::move(expected_revision),
                             std::move(expected_config_revision)};
}

// A server change request and the save folder it is about, which every world command carries.
Result<WorldRequest> world_request(const CommandCall& c) {
  // The server part is read first, so a problem there is reported before one with saveDirectory.
  // Every command using this helper therefore has to send five arguments, even one that only reads
  // the world.
  KS_TRY_ASSIGN(server, server_change_request(c));
  KS_TRY_ASSIGN(save_directory, c.args.read<std::string>("saveDirectory"));
  return WorldRequest{std::move(server), std::move(save_directory)};
}

// The keys have to match the names the page calls exactly, and each must occur once, because a map
// keeps a single entry per key. The handlers capture nothing: all they use arrives in the
// CommandCall, so one table can serve calls running at the same time. The transparent comparison
// allows lookups by other string types without building a std::string.
std::map<std::string, Command, std::less<>> command_table() {
  // One line per command. A command of a subsystem that is not built yet is absent.
  return {
      {"sha256_file", {Async, [](const CommandCall& c) -> Answer {
         // The pattern of every handler: KS_TRY_ASSIGN leaves with the error when a read fails, so
         // the function at the end runs only with complete, typed arguments. answer() takes that
         // function's result, success or failure, and makes the Answer from it.
         KS_TRY_ASSIGN(path, c.args.read<std::string>("path"));
         return answer(sha256_file(path));
       }}},
      {"download_to_cache", {Async, [](const CommandCall& c) -> Answer {
         KS_TRY_ASSIGN(url, c.args.read<std::string>("url"));
         // An absent key and an explicit null both arrive as an empty optional, so the page may
         // leave out the digest. A value of the wrong type is still an error.
         KS_TRY_ASSIGN(sha256, c.args.read_optional<std::string>("sha256"));
         KS_TRY_ASSIGN(channel, read_channel(c, "onProgress"));
         if (c.services.downloads == nullptr) return fail("Downloads are not available.");
         // The lambda refers to the local channel, so it may be called only until
         // download_to_cache returns. Each progress value is turned into JSON text before it is
         // sent, since the channel carries text.
         auto send = [&channel](const DownloadProgress& progress) { channel.send(json::to_text(progress)); };
         // The settings are asked for at the time of the call and not stored in the handler, so
         // each download starts with what the source currently gives.
         return answer(download_to_cache(url, sha256, send, *c.services.downloads->current()));
       }}},
      {"unzip_handler", {Async, [](const CommandCall& c) -> Answer {
         KS_TRY_ASSIGN(source, c.args.read<std::string>("source"));
         KS_TRY_ASSIGN(destination, c.args.read<std::string>("destination"));
         // Checked directly because only the list and the record are passed on, not a
         // ServerGuardServices. unzip_handler hands both to the native update lock, so there is no
         // installing without a process list.
         if (c.services.processes == nullptr) return fail("The process list is not available.");
         return answer(unzip_handler(source, destination, *c.services.processes, server_process_record()));
       }}},
      {"inspect_corvane_loader_zip", {Async, [](const CommandCall& c) -> Answer {
         KS_TRY_ASSIGN(source, c.args.read<std::string>("source"));
         // Takes just the archive path: no game folder, process list or server record is involved,
         // so no guards are fetched.
         return answer(inspect_loader_zip(source));
       }}},
      {"open_folder", {Sync, [](const CommandCall& c) -> Answer {
         KS_TRY_ASSIGN(path, c.args.read<std::string>("path"));
         // Runs on the calling thread, so dispatch returns only after the opener call has. The
         // opener comes from Services, which lets another Dispatcher be given a different one.
         return answer(open_folder(path, *c.services.shell_opener));
       }}},
      {"is_dotnet11_installed", {Async, [](const CommandCall& c) -> Answer {
         // Uses the registry view that dispatch_command builds over game_dotnet_folders. The Steam
         // commands below get the same view.
         return answer(is_dotnet11_installed(*c.services.registry));
       }}},
      {"inspect_installation_target", {Async, [](const CommandCall& c) -> Answer {
         KS_TRY_ASSIGN(executable, c.args.read<std::string>("executable"));
         return answer(installations::inspect_installation(executable));
       }}},
      {"read_installation_profiles", {Async, [](const CommandCall& c) -> Answer {
         return answer(installations::load_installation_profiles(installation_grants(c)));
       }}},
      {"write_installation_profiles", {Async, [](const CommandCall& c) -> Answer {
         KS_TRY_ASSIGN(expected_revision, c.args.read_optional<std::string>("expectedRevision"));
         // The whole list is decoded into a Registry before anything is called, so a document that
         // does not decode ends the command with nothing written. expectedRevision may be absent,
         // and the empty optional is then passed on for the write to judge.
         KS_TRY_ASSIGN(registry, c.args.read<installations::Registry>("registry"));
         return answer(installations::write_installation_profiles(expected_revision, registry, installation_grants(c)));
       }}},
      {"get_steam_path", {Async, [](const CommandCall& c) -> Answer {
         return answer(installations::get_steam_path(*c.services.registry));
       }}},
      {"launch_game_through_steam", {Async, [](const CommandCall& c) -> Answer {
         // Needs the registry view as well as the launcher, and both come from Services, so a
         // Dispatcher can be built with a launcher that starts nothing.
         return answer(installations::launch_game_through_steam(*c.services.registry, *c.services.launcher));
       }}},
      {"read_native_mod_inventory", {Async, [](const CommandCall& c) -> Answer {
         KS_TRY_ASSIGN(game_root, c.args.read<std::string>("gameRoot"));
         return answer(installations::read_native_mod_inventory(game_root));
       }}},
      {"read_mod_profile", {Async, [](const CommandCall& c) -> Answer {
         KS_TRY_ASSIGN(game_root, c.args.read<std::string>("gameRoot"));
         // Reading a profile takes the guards just as writing does, so this read also fails when
         // there is no process list.
         KS_TRY_ASSIGN(guards, server_guards(c));
         return answer(mod_profile::read_mod_profile(game_root, guards.processes, guards.record));
       }}},
      {"write_mod_profile", {Async, [](const CommandCall& c) -> Answer {
         KS_TRY_ASSIGN(game_root, c.args.read<std::string>("gameRoot"));
         KS_TRY_ASSIGN(expected_revision, c.args.read_optional<std::string>("expectedRevision"));
         KS_TRY_ASSIGN(profile, c.args.read<mod_profile::ModProfile>("profile"));
         KS_TRY_ASSIGN(guards, server_guards(c));
         // The profile is moved because this is its last use. The other arguments are still passed
         // as they are.
         return answer(mod_profile::write_mod_profile(game_root, expected_revision, std::move(profile),
                                                      guards.processes, guards.record));
       }}},
      {"apply_mod_profile_package", {Async, [](const CommandCall& c) -> Answer {
         KS_TRY_ASSIGN(game_root, c.args.read<std::string>("gameRoot"));
         KS_TRY_ASSIGN(expected_revision, c.args.read_optional<std::string>("expectedRevision"));
         KS_TRY_ASSIGN(package_id, c.args.read<std::string>("packageId"));
         KS_TRY_ASSIGN(source, c.args.read<std::string>("source"));
         // Both lists are required. An empty list is a valid value, but a missing key is an
         // argument error and is not treated as an empty list.
         KS_TRY_ASSIGN(expected_files, c.args.read<std::vector<mod_profile::ExpectedFile>>("expectedFiles"));
         KS_TRY_ASSIGN(protected_paths, c.args.read<std::vector<mod_profile::ProtectedPath>>("protectedPaths"));
         KS_TRY_ASSIGN(guards, server_guards(c));
         return answer(mod_profile::apply_mod_profile_package(game_root, expected_revision, package_id, source,
                                                              expected_files, protected_paths, guards.processes,
                                                              guards.record));
       }}},
      {"rollback_mod_profile", {Async, [](const CommandCall& c) -> Answer {
         KS_TRY_ASSIGN(game_root, c.args.read<std::string>("gameRoot"));
         KS_TRY_ASSIGN(expected_revision, c.args.read_optional<std::string>("expectedRevision"));
         // The plan id is required while the revision is optional. discard_mod_profile_rollback
         // below reads the same three arguments, so the two commands differ only in the function
         // they end in.
         KS_TRY_ASSIGN(plan_id, c.args.read<std::string>("planId"));
         KS_TRY_ASSIGN(guards, server_guards(c));
         return answer(
             mod_profile::rollback_mod_profile(game_root, expected_revision, plan_id, guards.processes, guards.record));
       }}},
      {"discard_mod_profile_rollback", {Async, [](const CommandCall& c) -> Answer {
         KS_TRY_ASSIGN(game_root, c.args.read<std::string>("gameRoot"));
         KS_TRY_ASSIGN(expected_revision, c.args.read_optional<std::string>("expectedRevision"));
         KS_TRY_ASSIGN(plan_id, c.args.read<std::string>("planId"));
         KS_TRY_ASSIGN(guards, server_guards(c));
         return answer(mod_profile::discard_mod_profile_rollback(game_root, expected_revision, plan_id,
                                                                 guards.processes, guards.record));
       }}},
      {"check_player_launch_ready", {Async, [](const CommandCall& c) -> Answer {
         KS_TRY_ASSIGN(game_root, c.args.read<std::string>("gameRoot"));
         KS_TRY_ASSIGN(guards, server_guards(c));
         return answer(mod_profile::check_player_launch_ready(game_root, guards.processes, guards.record));
       }}},
      {"read_loader_console", {Async, [](const CommandCall& c) -> Answer {
         KS_TRY_ASSIGN(executable, c.args.read<std::string>("executable"));
         KS_TRY_ASSIGN(installation_id, c.args.read<std::string>("installationId"));
         // Optional so that a caller with no position yet can leave it out. The function then
         // receives an empty optional, which stays distinct from an explicit 0.
         KS_TRY_ASSIGN(after, c.args.read_optional<uint64_t>("after"));
         return answer(loader_console::read_loader_console(executable, installation_id, after));
       }}},
      {"submit_loader_console", {Async, [](const CommandCall& c) -> Answer {
         KS_TRY_ASSIGN(executable, c.args.read<std::string>("executable"));
         KS_TRY_ASSIGN(installation_id, c.args.read<std::string>("installationId"));
         KS_TRY_ASSIGN(process_id, c.args.read<uint32_t>("processId"));
         KS_TRY_ASSIGN(command, c.args.read<std::string>("command"));
         KS_TRY_ASSIGN(arguments, c.args.read<std::string>("arguments"));
         // Has to be sent as true or false: a missing confirmation is an argument error and never
         // counts as either value. The position in "after" is also required here, although
         // read_loader_console accepts its absence.
         KS_TRY_ASSIGN(confirmed, c.args.read<bool>("confirmed"));
         KS_TRY_ASSIGN(after, c.args.read<uint64_t>("after"));
         return answer(loader_console::submit_loader_console(executable, installation_id, process_id, command,
                                                             arguments, confirmed, after));
       }}},
      {"read_game_skin", {Async, [](const CommandCall& c) -> Answer {
         KS_TRY_ASSIGN(executable, c.args.read<std::string>("executable"));
         return answer(game_skin::read_game_skin(executable));
       }}},
      {"parse_native_pack", {Sync, [](const CommandCall& c) -> Answer {
         KS_TRY_ASSIGN(text, c.args.read<std::string>("text"));
         // Works on the text in the call alone, without files named by the page or any service,
         // which suits a command that runs on the calling thread.
         return answer(native_packages::read_native_pack_document(text));
       }}},
      {"prepare_native_pack", {Async, [](const CommandCall& c) -> Answer {
         KS_TRY_ASSIGN(name, c.args.read<std::string>("name"));
         KS_TRY_ASSIGN(sources, c.args.read<std::vector<std::string>>("sources"));
         // An absent value reaches prepare_native_pack as an empty optional, so the same command
         // serves callers with and without an expectation.
         KS_TRY_ASSIGN(expected, c.args.read_optional<std::string>("expected"));
         return answer(native_packages::prepare_native_pack(name, sources, expected));
       }}},
      {"inspect_native_pack_install", {Async, [](const CommandCall& c) -> Answer {
         KS_TRY_ASSIGN(game_root, c.args.read<std::string>("gameRoot"));
         KS_TRY_ASSIGN(sources, c.args.read<std::vector<std::string>>("sources"));
         KS_TRY_ASSIGN(document, c.args.read<std::string>("document"));
         // The inspection takes the same root, sources, document and guards as
         // install_native_pack. The install adds only the two optional expectations, so a page can
         // send the arguments it inspected with and append those.
         KS_TRY_ASSIGN(guards, server_guards(c));
         return answer(native_packages::inspect_native_pack_install(game_root, sources, document, guards.processes,
                                                                    guards.record));
       }}},
      {"install_native_pack", {Async, [](const CommandCall& c) -> Answer {
         KS_TRY_ASSIGN(game_root, c.args.read<std::string>("gameRoot"));
         KS_TRY_ASSIGN(sources, c.args.read<std::vector<std::string>>("sources"));
         KS_TRY_ASSIGN(document, c.args.read<std::string>("document"));
         KS_TRY_ASSIGN(expected_revision, c.args.read_optional<std::string>("expectedRevision"));
         KS_TRY_ASSIGN(expected_plan_id, c.args.read_optional<std::string>("expectedPlanId"));
         KS_TRY_ASSIGN(guards, server_guards(c));
         return answer(native_packages::install_native_pack(game_root, sources, document, expected_revision,
                                                            expected_plan_id, guards.processes, guards.record));
       }}},
      {"inspect_native_package", {Async, [](const CommandCall& c) -> Answer {
         KS_TRY_ASSIGN(game_root, c.args.read<std::string>("gameRoot"));
         KS_TRY_ASSIGN(source, c.args.read<std::string>("source"));
         KS_TRY_ASSIGN(guards, server_guards(c));
         return answer(native_packages::inspect_native_package(game_root, source, guards.processes, guards.record));
       }}},
      {"install_native_package", {Async, [](const CommandCall& c) -> Answer {
         KS_TRY_ASSIGN(game_root, c.args.read<std::string>("gameRoot"));
         KS_TRY_ASSIGN(source, c.args.read<std::string>("source"));
         KS_TRY_ASSIGN(expected_revision, c.args.read_optional<std::string>("expectedRevision"));
         // Required, unlike the revision and the plan id around it: an install request without the
         // package digest ends here, before the package or the game folder is looked at.
         KS_TRY_ASSIGN(expected_sha256, c.args.read<std::string>("expectedSha256"));
         KS_TRY_ASSIGN(expected_plan_id, c.args.read_optional<std::string>("expectedPlanId"));
         KS_TRY_ASSIGN(guards, server_guards(c));
         return answer(native_packages::install_native_package(game_root, source, expected_revision, expected_sha256,
                                                               expected_plan_id, guards.processes, guards.record));
       }}},
      {"read_admin_permissions", {Async, [](const CommandCall& c) -> Answer {
         KS_TRY_ASSIGN(executable, c.args.read<std::string>("executable"));
         KS_TRY_ASSIGN(installation_id, c.args.read<std::string>("installationId"));
         return answer(staff::read_admin_permissions(executable, installation_id));
       }}},
      {"check_admin_permissions", {Async, [](const CommandCall& c) -> Answer {
         KS_TRY_ASSIGN(executable, c.args.read<std::string>("executable"));
         KS_TRY_ASSIGN(installation_id, c.args.read<std::string>("installationId"));
         // The policy is decoded in the same way for checking and for writing. The check takes no
         // expectedRevision, so it can be asked about a policy without having read a revision
         // first.
         KS_TRY_ASSIGN(policy, c.args.read<staff::Policy>("policy"));
         return answer(staff::check_admin_permissions(executable, installation_id, policy));
       }}},
      {"write_admin_permissions", {Async, [](const CommandCall& c) -> Answer {
         KS_TRY_ASSIGN(executable, c.args.read<std::string>("executable"));
         KS_TRY_ASSIGN(installation_id, c.args.read<std::string>("installationId"));
         // Required here, whereas write_client_admission accepts a missing one. A caller has to
         // have a revision in hand before it can write permissions.
         KS_TRY_ASSIGN(expected_revision, c.args.read<std::string>("expectedRevision"));
         KS_TRY_ASSIGN(policy, c.args.read<staff::Policy>("policy"));
         return answer(staff::write_admin_permissions(executable, installation_id, expected_revision, policy));
       }}},
      {"read_client_admission", {Async, [](const CommandCall& c) -> Answer {
         KS_TRY_ASSIGN(executable, c.args.read<std::string>("executable"));
         KS_TRY_ASSIGN(installation_id, c.args.read<std::string>("installationId"));
         // Reading needs only the process list, so server_guards is not used, but the failure text
         // is kept the same. The write below also passes the server process record.
         if (c.services.processes == nullptr) return fail("The process list is not available.");
         return answer(staff::read_client_admission(executable, installation_id, *c.services.processes));
       }}},
      {"write_client_admission", {Async, [](const CommandCall& c) -> Answer {
         KS_TRY_ASSIGN(executable, c.args.read<std::string>("executable"));
         KS_TRY_ASSIGN(installation_id, c.args.read<std::string>("installationId"));
         KS_TRY_ASSIGN(expected_revision, c.args.read_optional<std::string>("expectedRevision"));
         KS_TRY_ASSIGN(enabled, c.args.read<bool>("enabled"));
         if (c.services.processes == nullptr) return fail("The process list is not available.");
         return answer(staff::write_client_admission(executable, installation_id, expected_revision, enabled,
                                                     *c.services.processes, server_process_record()));
       }}},
      {"parse_server_requirements", {Sync, [](const CommandCall& c) -> Answer {
         KS_TRY_ASSIGN(text, c.args.read<std::string>("text"));
         // Like parse_native_pack, this only reads the text it is given, so it runs on the calling
         // thread.
         return answer(community::parse_server_requirements(text));
       }}},
      {"list_community_servers", {Async, [](const CommandCall& c) -> Answer {
         KS_TRY_ASSIGN(settings, directory_settings(c));
         // The local shared pointer owns the settings during the request, so the reference passed
         // on stays valid until the list has come back.
         return answer(community::list_community_servers(*settings));
       }}},
      {"get_community_server", {Async, [](const CommandCall& c) -> Answer {
         // The id is read before the settings, so a malformed call is reported as an argument
         // error even when the directory connection is missing.
         KS_TRY_ASSIGN(server_id, c.args.read<std::string>("serverId"));
         KS_TRY_ASSIGN(settings, directory_settings(c));
         return answer(community::fetch_community_server(*settings, server_id));
       }}},
      {"get_community_server_history", {Async, [](const CommandCall& c) -> Answer {
         KS_TRY_ASSIGN(server_id, c.args.read<std::string>("serverId"));
         KS_TRY_ASSIGN(settings, directory_settings(c));
         return answer(community::get_community_server_history(*settings, server_id));
       }}},
      {"join_community_server", {Async, [](const CommandCall& c) -> Answer {
         // The caller sends the whole server entry it expects and not just an id, so the join
         // function can compare it with what it finds.
         KS_TRY_ASSIGN(expected_server, c.args.read<community::CommunityServer>("expectedServer"));
         KS_TRY_ASSIGN(game_root, c.args.read<std::string>("gameRoot"));
         KS_TRY_ASSIGN(settings, directory_settings(c));
         // The three services are needed together and share one message. A missing directory
         // connection has already failed above with its own text.
         if (c.services.registry == nullptr || c.services.launcher == nullptr || c.services.processes == nullptr) {
           return fail("The join request could not finish.");
         }
         // Built as a local next to settings, so everything it may refer to lives until
         // join_community_server returns. It also carries the grant callback, so the join can open
         // an installation's folder to the page as the installation commands do.
         const community::JoinServices services{*settings, *c.services.registry, *c.services.launcher,
                                                *c.services.processes, server_process_record(), installation_grants(c)};
         return answer(community::join_community_server(expected_server, game_root, services));
       }}},
      {"nexus_get_session", {Async, [](const CommandCall& c) -> Answer {
         KS_TRY_ASSIGN(site, mod_site(c));
         // The session is wrapped in a Result explicitly, so that answer() gets the same form as
         // from the commands that can fail.
         return answer(Result<nexus::NexusSession>(site->nexus_get_session()));
       }}},
      {"nexus_begin_sign_in", {Sync, [](const CommandCall& c) -> Answer {
         KS_TRY_ASSIGN(site, mod_site(c));
         // Both sign-in steps run on the calling thread, while signing out goes to the pool.
         return answer(site->nexus_begin_sign_in());
       }}},
      {"nexus_finish_sign_in", {Sync, [](const CommandCall& c) -> Answer {
         // The pasted text is handed over unchanged; all interpretation of it is left to the site
         // object.
         KS_TRY_ASSIGN(pasted, c.args.read<std::string>("pasted"));
         KS_TRY_ASSIGN(site, mod_site(c));
         return answer(site->nexus_finish_sign_in(pasted));
       }}},
      {"nexus_sign_out", {Async, [](const CommandCall& c) -> Answer {
         KS_TRY_ASSIGN(site, mod_site(c));
         return answer(site->nexus_sign_out());
       }}},
      {"open_nxm_link", {Sync, [](const CommandCall& c) -> Answer {
         KS_TRY_ASSIGN(url, c.args.read<std::string>("url"));
         KS_TRY_ASSIGN(site, mod_site(c));
         return answer(site->open_nxm_link(url));
       }}},
      {"nexus_fetch_sotf_mods", {Async, [](const CommandCall& c) -> Answer {
         KS_TRY_ASSIGN(view, c.args.read<std::string>("view"));
         KS_TRY_ASSIGN(site, mod_site(c));
         // From here on the catalogue commands are free functions that take the site as their
         // first argument, whereas the sign-in commands above are its methods.
         return answer(nexus::nexus_fetch_sotf_mods(*site, view));
       }}},
      {"nexus_fetch_mod_details", {Async, [](const CommandCall& c) -> Answer {
         // Read as an unsigned 64-bit number, so a value that does not decode to one is an
         // argument error and no request is made.
         KS_TRY_ASSIGN(mod_id, c.args.read<uint64_t>("modId"));
         KS_TRY_ASSIGN(site, mod_site(c));
         return answer(nexus::nexus_fetch_mod_details(*site, mod_id));
       }}},
      {"nexus_fetch_mod_files", {Async, [](const CommandCall& c) -> Answer {
         KS_TRY_ASSIGN(mod_id, c.args.read<uint64_t>("modId"));
         KS_TRY_ASSIGN(site, mod_site(c));
         return answer(nexus::nexus_fetch_mod_files(*site, mod_id));
       }}},
      {"nexus_fetch_mod_changelogs", {Async, [](const CommandCall& c) -> Answer {
         KS_TRY_ASSIGN(mod_id, c.args.read<uint64_t>("modId"));
         KS_TRY_ASSIGN(site, mod_site(c));
         return answer(nexus::nexus_fetch_mod_changelogs(*site, mod_id));
       }}},
      {"nexus_fetch_sotf_game_info", {Async, [](const CommandCall& c) -> Answer {
         KS_TRY_ASSIGN(site, mod_site(c));
         return answer(nexus::nexus_fetch_sotf_game_info(*site));
       }}},
      {"nexus_fetch_user_tracked_mods", {Async, [](const CommandCall& c) -> Answer {
         KS_TRY_ASSIGN(site, mod_site(c));
         return answer(nexus::nexus_fetch_user_tracked_mods(*site));
       }}},
      {"nexus_fetch_user_endorsements", {Async, [](const CommandCall& c) -> Answer {
         KS_TRY_ASSIGN(site, mod_site(c));
         return answer(nexus::nexus_fetch_user_endorsements(*site));
       }}},
      {"nexus_track_sotf_mod", {Async, [](const CommandCall& c) -> Answer {
         KS_TRY_ASSIGN(mod_id, c.args.read<uint64_t>("modId"));
         KS_TRY_ASSIGN(site, mod_site(c));
         return answer(nexus::nexus_track_sotf_mod(*site, mod_id));
       }}},
      {"nexus_untrack_sotf_mod", {Async, [](const CommandCall& c) -> Answer {
         KS_TRY_ASSIGN(mod_id, c.args.read<uint64_t>("modId"));
         KS_TRY_ASSIGN(site, mod_site(c));
         return answer(nexus::nexus_untrack_sotf_mod(*site, mod_id));
       }}},
      {"nexus_endorse_sotf_mod", {Async, [](const CommandCall& c) -> Answer {
         KS_TRY_ASSIGN(mod_id, c.args.read<uint64_t>("modId"));
         // May be absent, in which case the endorsement is passed on with an empty optional and
         // not with an empty text.
         KS_TRY_ASSIGN(version, c.args.read_optional<std::string>("version"));
         KS_TRY_ASSIGN(site, mod_site(c));
         return answer(nexus::nexus_endorse_sotf_mod(*site, mod_id, version));
       }}},
      {"nexus_fetch_sotf_mods_graphql", {Async, [](const CommandCall& c) -> Answer {
         // Both paging values have to be sent; neither has a default here.
         KS_TRY_ASSIGN(offset, c.args.read<uint64_t>("offset"));
         KS_TRY_ASSIGN(count, c.args.read<uint64_t>("count"));
         KS_TRY_ASSIGN(site, mod_site(c));
         return answer(nexus::nexus_fetch_sotf_mods_graphql(*site, offset, count));
       }}},
      {"nexus_fetch_file_dependencies", {Async, [](const CommandCall& c) -> Answer {
         KS_TRY_ASSIGN(file_id, c.args.read<uint64_t>("fileId"));
         // A second, optional way to name the file beside the required fileId. When absent it is
         // passed as empty, and the lookup has to manage with the first.
         KS_TRY_ASSIGN(nexus_file_id, c.args.read_optional<nexus::FileVersionId>("nexusFileId"));
         KS_TRY_ASSIGN(site, mod_site(c));
         return answer(nexus::nexus_fetch_file_dependencies(*site, file_id, nexus_file_id));
       }}},
      {"read_server_launch", {Async, [](const CommandCall& c) -> Answer {
         KS_TRY_ASSIGN(executable, c.args.read<std::string>("executable"));
         KS_TRY_ASSIGN(installation_id, c.args.read<std::string>("installationId"));
         // Even this read takes the guards, so it needs the process list.
         // read_server_game_settings and read_server_console below do without.
         KS_TRY_ASSIGN(guards, server_guards(c));
         return answer(read_server_launch(guards, executable, installation_id));
       }}},
      {"write_server_launch", {Async, [](const CommandCall& c) -> Answer {
         KS_TRY_ASSIGN(executable, c.args.read<std::string>("executable"));
         KS_TRY_ASSIGN(installation_id, c.args.read<std::string>("installationId"));
         // Read by hand and not through server_change_request, because that helper insists on both
         // revisions, while here the revision may be absent and no configuration revision exists
         // in the call.
         KS_TRY_ASSIGN(expected_revision, c.args.read_optional<std::string>("expectedRevision"));
         KS_TRY_ASSIGN(data_directory, c.args.read<std::string>("dataDirectory"));
         KS_TRY_ASSIGN(guards, server_guards(c));
         return answer(write_server_launch(guards, executable, installation_id, expected_revision, data_directory));
       }}},
      {"launch_dedicated_server", {Async, [](const CommandCall& c) -> Answer {
         // Starting the server carries the same four values as a change to it, so the request is
         // read by the shared helper and then taken apart for a function that wants them singly.
         KS_TRY_ASSIGN(request, server_change_request(c));
         KS_TRY_ASSIGN(guards, server_guards(c));
         return answer(launch_dedicated_server(guards, request.executable, request.installation_id,
                                               request.expected_revision, request.expected_config_revision));
       }}},
      {"stop_dedicated_server", {Async, [](const CommandCall& c) -> Answer {
         KS_TRY_ASSIGN(executable, c.args.read<std::string>("executable"));
         KS_TRY_ASSIGN(installation_id, c.args.read<std::string>("installationId"));
         // Neither flag has a default: a call that leaves out force or restart fails and stops
         // nothing.
         KS_TRY_ASSIGN(force, c.args.read<bool>("force"));
         KS_TRY_ASSIGN(restart, c.args.read<bool>("restart"));
         KS_TRY_ASSIGN(guards, server_guards(c));
         return answer(stop_dedicated_server(guards, executable, installation_id, force, restart));
       }}},
      {"write_server_identity", {Async, [](const CommandCall& c) -> Answer {
         KS_TRY_ASSIGN(request, server_change_request(c));
         KS_TRY_ASSIGN(server_name, c.args.read<std::string>("serverName"));
         KS_TRY_ASSIGN(guards, server_guards(c));
         return answer(write_server_identity(guards, request, server_name));
       }}},
      {"write_server_capacity", {Async, [](const CommandCall& c) -> Answer {
         KS_TRY_ASSIGN(request, server_change_request(c));
         KS_TRY_ASSIGN(max_players, c.args.read<uint32_t>("maxPlayers"));
         // The acknowledgement has to be present even when it is false, so the decision about it
         // lies with write_server_capacity and not with a default chosen here.
         KS_TRY_ASSIGN(acknowledge, c.args.read<bool>("acknowledgeExperimental"));
         KS_TRY_ASSIGN(guards, server_guards(c));
         return answer(write_server_capacity(guards, request, max_players, acknowledge));
       }}},
      {"write_server_log_files", {Async, [](const CommandCall& c) -> Answer {
         KS_TRY_ASSIGN(request, server_change_request(c));
         KS_TRY_ASSIGN(enabled, c.args.read<bool>("enabled"));
         KS_TRY_ASSIGN(guards, server_guards(c));
         return answer(write_server_log_files(guards, request, enabled));
       }}},
      {"read_server_game_settings", {Async, [](const CommandCall& c) -> Answer {
         // Reading identifies the server by two values alone. The revisions are needed only for
         // the write below, which goes through server_change_request.
         KS_TRY_ASSIGN(executable, c.args.read<std::string>("executable"));
         KS_TRY_ASSIGN(installation_id, c.args.read<std::string>("installationId"));
         return answer(read_server_game_settings(executable, installation_id));
       }}},
      {"write_server_game_settings", {Async, [](const CommandCall& c) -> Answer {
         KS_TRY_ASSIGN(request, server_change_request(c));
         // Decoded after the server reference and before the guards, so a change that does not
         // decode fails without the process list being asked for.
         KS_TRY_ASSIGN(change, c.args.read<GameSettingsChange>("change"));
         KS_TRY_ASSIGN(guards, server_guards(c));
         return answer(write_server_game_settings(guards, request, change));
       }}},
      {"read_server_console", {Async, [](const CommandCall& c) -> Answer {
         KS_TRY_ASSIGN(executable, c.args.read<std::string>("executable"));
         KS_TRY_ASSIGN(installation_id, c.args.read<std::string>("installationId"));
         KS_TRY_ASSIGN(source, c.args.read<std::string>("source"));
         // File and offset are independent options: either can be absent while the other is given,
         // and both then reach the reader as empty optionals. The source is always needed.
         KS_TRY_ASSIGN(file, c.args.read_optional<std::string>("file"));
         KS_TRY_ASSIGN(offset, c.args.read_optional<uint64_t>("offset"));
         return answer(read_server_console(executable, installation_id, source, file, offset));
       }}},
      {"read_server_world", {Async, [](const CommandCall& c) -> Answer {
         // The shared world request makes both server revisions mandatory for this read too, so a
         // page has to have read the server's state before it can ask about a world.
         KS_TRY_ASSIGN(request, world_request(c));
         KS_TRY_ASSIGN(guards, server_guards(c));
         return answer(read_server_world(guards, request));
       }}},
      {"create_server_world_backup", {Async, [](const CommandCall& c) -> Answer {
         KS_TRY_ASSIGN(request, world_request(c));
         KS_TRY_ASSIGN(expected_world_revision, c.args.read<std::string>("expectedWorldRevision"));
         KS_TRY_ASSIGN(guards, server_guards(c));
         return answer(create_server_world_backup(guards, request, expected_world_revision));
       }}},
      {"restore_server_world_backup", {Async, [](const CommandCall& c) -> Answer {
         KS_TRY_ASSIGN(request, world_request(c));
         KS_TRY_ASSIGN(expected_world_revision, c.args.read<std::string>("expectedWorldRevision"));
         KS_TRY_ASSIGN(backup_id, c.args.read<std::string>("backupId"));
         // Together with the five values of the world request this makes eight required arguments.
         // World and backup each carry a revision of their own, so the restore function can tell
         // whether either differs from what the page saw.
         KS_TRY_ASSIGN(expected_backup_revision, c.args.read<std::string>("expectedBackupRevision"));
         KS_TRY_ASSIGN(guards, server_guards(c));
         return answer(restore_server_world_backup(guards, request, expected_world_revision, backup_id,
                                                   expected_backup_revision));
       }}},
      {"recover_server_world_restore", {Async, [](const CommandCall& c) -> Answer {
         KS_TRY_ASSIGN(request, world_request(c));
         KS_TRY_ASSIGN(expected_pending_revision, c.args.read<std::string>("expectedPendingRevision"));
         // Passed on as plain text, so the accepted words are decided by
         // recover_server_world_restore and not here.
         KS_TRY_ASSIGN(direction, c.args.read<std::string>("direction"));
         KS_TRY_ASSIGN(guards, server_guards(c));
         return answer(recover_server_world_restore(guards, request, expected_pending_revision, direction));
       }}},
      {"take_pending_community_join", {Sync, [](const CommandCall& c) -> Answer {
         // The pending join is looked up in the application's state and not in Services, because
         // it belongs to the running application. When no such state is registered the command
         // fails; otherwise the state object itself decides what is handed out.
         auto pending = c.invocation.web_view.app().state<community::PendingJoin>();
         if (!pending) return fail("Could not read the requested server.");
         return answer(community::take_pending_community_join(*pending));
       }}},
  };
}

// Uses the responder exactly once, on one branch or the other. A successful answer is moved out as
// it stands, while an error is still plain text at this point and has to be quoted into a JSON
// string first.
void respond(const shell::Invocation& invocation, Answer result) {
  if (result) {
    invocation.responder->resolve(std::move(*result));
  } else {
    invocation.responder->reject(json::quote(result.error().message));
  }
}

// Runs a command and turns anything it throws into its answer, so no call goes unanswered.
Answer run_guarded(const Command& command, const CommandCall& call) {
  // Covers only the handler's own run. Without it an exception from a Sync command would leave
  // dispatch through its caller, and in both kinds the responder would never be called.
  try {
    return command.run(call);
  } catch (const std::exception& error) {
    // The exception's text becomes an ordinary failure, so the page cannot tell it from an error
    // the handler returned.
    return fail(error.what());
  } catch (...) {
    // Something other than a std::exception carries no text that could be read, hence the fixed
    // message.
    return fail("The command failed unexpectedly.");
  }
}

}  // namespace

// Services is a set of borrowed pointers and is copied as such, so the objects behind it have to
// outlive the dispatcher and any task it has queued. The table is filled here and only read
// afterwards, which is why dispatch can be const.
Dispatcher::Dispatcher(Services services) : services_(services), commands_(command_table()) {}

// Returns false, without using the responder, when the name is not in the table. True means that
// the call was answered or queued, not that it succeeded: a failed command also returns true and
// reports through the responder.
bool Dispatcher::dispatch(shell::Invocation invocation) const {
  auto found = commands_.find(invocation.command);
  if (found == commands_.end()) return false;
  const Command& command = found->second;

  // Captures nothing, so it can be copied into a pool task as freely as it is called here. A bytes
  // payload gets arguments without a JSON object, so a command that takes no arguments still
  // works, while the first read in any other fails with a message about the payload.
  auto args_of = [](const shell::Invocation& call) {
    return call.bytes_payload ? CommandArgs::bytes_payload(call.command)
                              : CommandArgs(call.command, shell::arguments_of(call));
  };

  if (command.kind == Sync) {
    // The arguments are a named local, so they stay alive for the whole run and until the answer
    // has been given.
    CommandArgs args = args_of(invocation);
    respond(invocation, run_guarded(command, CommandCall{args, invocation, services_}));
    return true;
  }
  // The task owns the invocation; the dispatcher keeps no handle on it.
  ElasticPool::shared().spawn([command, services = services_, invocation = std::move(invocation), args_of] {
    // Runs on a pool thread with its own copies of the command and the services, so it does not
    // touch the dispatcher. The arguments are built only here, from the invocation that was moved
    // into the task, because they have to belong to the object that lives as long as the command
    // runs.
    CommandArgs args = args_of(invocation);
    respond(invocation, run_guarded(command, CommandCall{args, invocation, services}));
  });
  // Reached as soon as the task is queued, usually before the command has finished.
  return true;
}

DownloadSettingsSource& program_download_settings() {
  // Created on the first call and shared by the whole program; the language makes that first call
  // safe when threads race to it. The commands receive its address through Services.
  static DownloadSettingsSource downloads;
  return downloads;
}

// One holder for the whole program. Commands ask it for the current settings at each call instead
// of keeping a copy between calls.
CurrentSettings<community::DirectorySettings>& program_directory_settings() {
  // The directory is served from the maker's web site.
  static CurrentSettings<community::DirectorySettings> directory(
      community::DirectorySettings::for_host(outside_hosts::maker_web));
  return directory;
}

namespace {
// Atomic because it may be set on one thread and read on another. Null means that no browser was
// chosen and the system's opener is used.
std::atomic<platform::ShellOpener*> mod_site_browser{nullptr};
}  // namespace

// Takes effect only before the first call of program_mod_site, which reads the pointer once while
// it builds the site. The opener is not owned here and has to live as long as the site, which is
// until the process ends.
void set_mod_site_browser(platform::ShellOpener* browser) { mod_site_browser.store(browser); }

nexus::ModSiteSettingsSource& program_mod_site_settings() {
  // Allocated and never deleted, because the site keeps a pointer to it and is itself never
  // destroyed. A plain static object would be destroyed at exit while background tasks could still
  // read it.
  static auto* settings = new nexus::ModSiteSettingsSource(nexus::ModSiteSettings::production());
  return *settings;
}

nexus::ModSite& program_mod_site() {
  // Never destroyed: its background tasks may still run while the process ends.
  static nexus::ModSite* site = [] {
    nexus::ModSiteServices services;
    services.settings = &program_mod_site_settings();
    // release() gives up the smart pointer's ownership, so nothing deletes the store. That matches
    // the site, which uses it until the process ends.
    services.credentials = platform::secret_service_store().release();
    services.random = platform::fill_secure_random;
    services.now = [] { return nexus::Clock::now(); };
    // Read once, here, and then fixed for the life of the site.
    platform::ShellOpener* browser = mod_site_browser.load();
    services.browser = browser != nullptr ? browser : &platform::system_shell_opener();
    services.emit = [](std::string_view event, std::string_view payload) {
      // The handle is looked up at each event and not captured, so the site can be created before
      // the application handle is remembered. An event sent before that moment is dropped.
      if (auto app = remembered_app_handle()) app->emit(event, payload);
    };
    // The site's background work shares the pool with the Async commands, so both kinds of task
    // can be running at once.
    services.spawn = [](std::function<void()> task) { ElasticPool::shared().spawn(std::move(task)); };
    return new nexus::ModSite(std::move(services));
  }();
  return *site;
}

// The first call builds everything below and later calls reuse it. The result is that of
// Dispatcher::dispatch, so false tells the caller that the command is unknown.
bool dispatch_command(shell::Invocation invocation) {
  // Declared before the dispatcher, as is the process list, because the dispatcher holds their
  // addresses. Statics are destroyed in reverse order of construction, so both also outlast it.
  static const platform::SystemRegistryView registry = platform::SystemRegistryView::for_this_machine(game_dotnet_folders);
#if KESTRINE_TEST_HOOKS
  // Test runs side by side each have their own home; each sees only its own processes.
  static const platform::ProcProcessList processes("/proc", [] {
    // getenv returns null when HOME is not set, and a std::string must not be built from a null
    // pointer, hence the fallback.
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr ? home : "");
  }());
#else
  // Outside test builds the list is default-constructed, with no home folder to narrow it to.
  static const platform::ProcProcessList processes;
#endif
  // Every service is filled in, so the null checks in the handlers matter only for dispatchers
  // built elsewhere. Designated initialisers have to follow the order of the members in Services.
  // Building this also creates the mod site through program_mod_site, so a browser has to be
  // chosen before the first command of any kind, not just before the first Nexus one.
  static const Dispatcher dispatcher(Services{.shell_opener = &platform::system_shell_opener(),
                                              .registry = &registry,
                                              .downloads = &program_download_settings(),
                                              .directory = &program_directory_settings(),
                                              .launcher = &platform::system_launcher(),
                                              .processes = &processes,
                                              .mod_site = &program_mod_site()});
  // The invocation is moved along so that an Async command can carry it into its task; it must not
  // be used here afterwards.
  return dispatcher.dispatch(std::move(invocation));
}

}  // namespace kestrine::app
