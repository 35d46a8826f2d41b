// The command dispatcher: the one place where the page's named commands meet their handlers.
// Synchronous commands run on the main thread and are answered before dispatch returns; every
// other command runs as a task on the elastic pool and answers through its responder.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "app/args.h"
#include "app/downloads.h"
#include "base/current_settings.h"
#include "base/json_record.h"
#include "community/directory_client.h"
#include "base/result.h"
#include "nexus/mod_site.h"
#include "platform/process_launcher.h"
#include "platform/process_list.h"
#include "platform/registry_view.h"
#include "platform/shell_open.h"
#include "shell/invocation.h"

namespace kestrine::app {

// Every outside effect the commands reach, wired once for production (and by tests for theirs).
struct Services {
  platform::ShellOpener* shell_opener = nullptr;
  const platform::RegistryView* registry = nullptr;
  // The download allow-list, client settings and size limit.
  const DownloadSettingsSource* downloads = nullptr;
  // Where the community directory is and how it is reached.
  const CurrentSettings<community::DirectorySettings>* directory = nullptr;
  // Starts Steam.
  platform::ProcessLauncher* launcher = nullptr;
  // The running processes, for installs that must not touch a running game or server.
  const platform::ProcessList* processes = nullptr;
  // The mod site: its sign-in, session and links.
  nexus::ModSite* mod_site = nullptr;
};

// A command's answer: the JSON text of its result, or its message.
using Answer = Result<std::string>;

template <class T>
Answer answer(Result<T> result) {
  if (!result) return fail(std::move(result).error());
  if constexpr (std::is_void_v<T>) {
    return std::string("null");
  } else {
    return json::to_text(*result);
  }
}

struct CommandCall {
  const CommandArgs& args;
  const shell::Invocation& invocation;
  const Services& services;
};

enum class CommandKind { Synchronous, Asynchronous };

struct Command {
  CommandKind kind;
  std::function<Answer(const CommandCall&)> run;
};

class Dispatcher {
 public:
  explicit Dispatcher(Services services);

  // False for a name that is not a command; the shell then answers "Command {} not found".
  bool dispatch(shell::Invocation invocation) const;

 private:
  Services services_;
  std::map<std::string, Command, std::less<>> commands_;
};

// The production dispatcher, registered with the shell at start-up.
bool dispatch_command(shell::Invocation invocation);
// The settings its downloads use.
DownloadSettingsSource& program_download_settings();
// The settings its community directory requests use.
CurrentSettings<community::DirectorySettings>& program_directory_settings();
// The program's mod-site client, and where it reaches the site.
nexus::ModSite& program_mod_site();
// The program that opens the sign-in page in the browser and hands over download links: the
// desktop's handlers, unless a test build names another before the client is first used.
void set_mod_site_browser(platform::ShellOpener* browser);
nexus::ModSiteSettingsSource& program_mod_site_settings();

}  // namespace kestrine::app
