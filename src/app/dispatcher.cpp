#include "app/dispatcher.h"

#include <exception>
#include <memory>

#include "app/small_commands.h"
#include "base/elastic_pool.h"
#include "base/sha256.h"
#include "community/join_link.h"

namespace kestrine::app {

namespace {

constexpr auto Sync = CommandKind::Synchronous;
constexpr auto Async = CommandKind::Asynchronous;

std::map<std::string, Command, std::less<>> command_table() {
  // One line per command. A command of a subsystem that is not built yet is absent.
  return {
      {"sha256_file", {Async, [](const CommandCall& c) -> Answer {
         KS_TRY_ASSIGN(path, c.args.read<std::string>("path"));
         return answer(sha256_file(path));
       }}},
      {"open_folder", {Sync, [](const CommandCall& c) -> Answer {
         KS_TRY_ASSIGN(path, c.args.read<std::string>("path"));
         return answer(open_folder(path, *c.services.shell_opener));
       }}},
      {"is_dotnet11_installed", {Async, [](const CommandCall& c) -> Answer {
         return answer(is_dotnet11_installed(*c.services.registry));
       }}},
      {"take_pending_community_join", {Sync, [](const CommandCall& c) -> Answer {
         auto pending = c.invocation.web_view.app().state<community::PendingJoin>();
         if (!pending) return fail("Could not read the requested server.");
         return answer(community::take_pending_community_join(*pending));
       }}},
  };
}

void respond(const shell::Invocation& invocation, Answer result) {
  if (result) {
    invocation.responder->resolve(std::move(*result));
  } else {
    invocation.responder->reject(json::quote(result.error().message));
  }
}

// Runs a command and turns anything it throws into its answer, so no call goes unanswered.
Answer run_guarded(const Command& command, const CommandCall& call) {
  try {
    return command.run(call);
  } catch (const std::exception& error) {
    return fail(error.what());
  } catch (...) {
    return fail("The command failed unexpectedly.");
  }
}

}  // namespace

Dispatcher::Dispatcher(Services services) : services_(services), commands_(command_table()) {}

bool Dispatcher::dispatch(shell::Invocation invocation) const {
  auto found = commands_.find(invocation.command);
  if (found == commands_.end()) return false;
  const Command& command = found->second;

  auto args_of = [](const shell::Invocation& call) {
    return call.bytes_payload ? CommandArgs::bytes_payload(call.command)
                              : CommandArgs::from_json(call.command, call.args_json);
  };

  if (command.kind == Sync) {
    CommandArgs args = args_of(invocation);
    respond(invocation, run_guarded(command, CommandCall{args, invocation, services_}));
    return true;
  }
  // The task owns the invocation; the dispatcher keeps no handle on it.
  ElasticPool::shared().spawn([command, services = services_, invocation = std::move(invocation), args_of] {
    CommandArgs args = args_of(invocation);
    respond(invocation, run_guarded(command, CommandCall{args, invocation, services}));
  });
  return true;
}

bool dispatch_command(shell::Invocation invocation) {
  static const platform::SystemRegistryView registry = platform::SystemRegistryView::for_this_machine();
  static const Dispatcher dispatcher(Services{&platform::system_shell_opener(), &registry});
  return dispatcher.dispatch(std::move(invocation));
}

}  // namespace kestrine::app
