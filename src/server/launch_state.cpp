/*
 * Gathers one snapshot of a server's launch panel and decides whether settings may be saved and
 * the server launched. The configuration part is filled first, then the process part under the
 * record's mutex, each into its own fields of one shared state. The exit details and the two
 * verdicts are then worked out from those fields, so they must come after both parts. A problem in
 * either part is stored as text and the work goes on, so one snapshot can carry several problems
 * at once.
 */
#include "server/launch_state.h"

#include <chrono>
#include <utility>

#include "base/text.h"
#include "game_facts/pending_world_restore.h"
#include "game_facts/process_status.h"
#include "mod_profile/unfinished_plan.h"
#include "server/launch_record.h"
#include "server/launch_settings.h"
#include "server/server_output.h"

namespace kestrine {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStopAllServers =
    "Stop all Sons of the Forest dedicated-server processes before changing the data folder or starting another "
    "server.";
constexpr std::string_view kSaveModeNewProblem =
    "SaveMode is New. The native server would overwrite its selected save slot on every start. Set SaveMode to "
    "Continue in dedicatedserver.cfg before launching through Manager.";

std::optional<std::string> problem_of(const Status& status) {
  if (status) return std::nullopt;
  return status.error().message;
}

// The configuration part: the saved data folder and what dedicatedserver.cfg in it says.
void fill_config(ServerLaunchState& state, const std::optional<StoredLaunchSettings>& stored) {
  if (!stored) {
    state.config_problem = "Choose the data folder used by this dedicated server.";
    return;
  }
  // The saved folder and config path go into the state before any check, so the panel still names
  // them when a check below fails, and the later output and world-restore steps still have a
  // folder to look in.
  const std::string& saved = stored->settings.data_directory;
  state.data_directory = saved;
  state.config_path = display_path(fs::path(saved) / kServerConfigFileName);
  auto resolved = resolve_data_folder(saved);
  if (!resolved) {
    state.config_problem = resolved.error().message;
    return;
  }
  // The saved text must equal the resolved path exactly. If saved /srv/a now resolves to /srv/b,
  // the configuration is not read from either place until the user chooses again.
  if (*resolved != saved) {
    state.config_problem = "The server data folder changed. Choose it again before starting.";
    return;
  }
  auto config = read_server_config(*resolved);
  if (!config) {
    state.config_problem = config.error().message;
    return;
  }
  // Reached only when no problem was recorded, so the state holds either a config with its
  // revision or a config problem, not both.
  state.config = summarize(*config);
  state.config_revision = config->revision;
}

// The process part, under the record's mutex.
void fill_process(ServerLaunchState& state, const ServerGuardServices& services, const fs::path& launch_folder,
                  std::string_view installation_id) {
  // Also wipes what was already copied from the record. The process list can fail after the last
  // exit was filled in, and an unknown state must not carry such details along.
  auto unknown = [&state](std::string problem) {
    state.process_state = kProcessUnknown;
    state.process_problem = std::move(problem);
    state.process_id.reset();
    state.last_exit.reset();
    state.restart_problem.reset();
    state.restart_pending = false;
  };
  // Held until the function returns, so the fields read below all belong to one moment of the
  // record.
  auto held = services.record.lock();
  if (held.broken()) {
    unknown(std::string(kServerRecordUnavailable));
    return;
  }
  ServerProcessRecord& record = *held;
  // Taking back an earlier launch and reaping can both change the record, so they come before any
  // of its fields is read.
  take_back_earlier_launch(record, launch_folder);
  if (auto reaped = reap_server_process(record); !reaped) {
    unknown(reaped.error().message);
    return;
  }
  // The record is shared by all installations, so an exit or restart problem is shown only to the
  // installation it names.
  if (record.last_exit && record.last_exit->installation_id == installation_id) {
    state.last_exit = LastExit{record.last_exit->success, record.last_exit->code};
  }
  if (record.restart_problem && record.restart_problem->installation_id == installation_id) {
    state.restart_problem = record.restart_problem->message;
  }
  const bool restart_due = record.restart_due == installation_id;

  if (record.child) {
    if (record.child->installation_id == installation_id) {
      state.process_state = record.stopping ? kProcessStopping : kProcessRunning;
      if (record.stopping) {
        // The steady clock does not jump when the system time is set. The cast drops fractions, so
        // 2.9 seconds is reported as 2.
        const auto waited = std::chrono::steady_clock::now() - record.stop_sent_at;
        state.stopping_seconds = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(waited).count());
      }
      state.process_id = static_cast<uint32_t>(record.child->process_id);
      state.restart_pending = restart_due || record.restart_requested;
    } else {
      // A child of another installation blocks this one too, but its process id and stopping time
      // are not put in this state.
      state.process_state = kProcessOther;
      state.restart_pending = restart_due;
    }
    return;
  }
  // Between the old child's end and the restart there is no child. Reporting this as stopping
  // keeps saving and launching blocked, without reading the process list.
  if (restart_due) {
    state.process_state = kProcessStopping;
    state.restart_pending = true;
    return;
  }
  // With no child in the record, a server found in the process list was not started through it and
  // counts as other.
  auto running = is_process_running(services.processes, kServerExecutableOnly, kServerSubject, kServerStatusHint);
  if (!running) {
    unknown(running.error().message);
    return;
  }
  state.process_state = *running ? kProcessOther : kProcessStopped;
  state.restart_pending = false;
}

}  // namespace

// The argument only picks the overload. The description is built on the first call and shared by
// later ones.
const json::RecordDesc<LastExit>& json_record(const LastExit&) {
  static const json::RecordDesc<LastExit> desc{
      "LastExit", {json::field("success", &LastExit::success), json::field("code", &LastExit::code)}};
  return desc;
}

const json::RecordDesc<ServerLaunchState>& json_record(const ServerLaunchState&) {
  using S = ServerLaunchState;
  static const json::RecordDesc<S> desc{
      "ServerLaunchState",
      {json::field("installationId", &S::installation_id), json::field("root", &S::root),
       json::field("dataDirectory", &S::data_directory), json::field("revision", &S::revision),
       json::field("configPath", &S::config_path), json::field("configRevision", &S::config_revision),
       json::field("config", &S::config), json::field("configProblem", &S::config_problem),
       json::field("processState", &S::process_state), json::field("processId", &S::process_id),
       json::field("lastExit", &S::last_exit), json::field("processProblem", &S::process_problem),
       json::field("restartPending", &S::restart_pending), json::field("restartProblem", &S::restart_problem),
       json::field("canSave", &S::can_save), json::field("saveProblem", &S::save_problem),
       json::field("canLaunch", &S::can_launch), json::field("launchProblem", &S::launch_problem),
       json::field("stoppingSeconds", &S::stopping_seconds), json::field("lastOutput", &S::last_output)}};
  return desc;
}

Result<ServerLaunchState> build_launch_state(const ServerGuardServices& services, const fs::path& launch_folder,
                                             std::string_view installation_id, std::string_view root,
                                             std::string_view executable) {
  KS_TRY_ASSIGN(stored, read_server_launch_settings(launch_folder, installation_id, executable));
  ServerLaunchState state;
  state.installation_id = installation_id;
  state.root = root;
  if (stored) state.revision = stored->revision;
  fill_config(state, stored);
  fill_process(state, services, launch_folder, installation_id);
  // A server that failed says why in its console output, which the Server tab then shows. Under
  // Wine a crash can end the program with code 0; its crash report still tells it failed.
  if (state.last_exit && state.last_exit->success && state.data_directory &&
      server_output_reports_crash(*state.data_directory)) {
    // Must come before the next test, which then sees a failure and fetches the output. The code
    // stays as it was, so the panel can show a failure with code 0.
    state.last_exit->success = false;
  }
  if (state.last_exit && !state.last_exit->success && state.data_directory) {
    auto lines = last_server_output_lines(*state.data_directory);
    if (!lines.empty()) state.last_output = std::move(lines);
  }

  if (state.process_state == kProcessUnknown) {
    state.save_problem = state.process_problem;
  } else if (state.process_state == kProcessStopped) {
    // A pending world restore is looked for only once the server is known to be stopped and a
    // folder is saved.
    if (state.data_directory) state.save_problem = problem_of(ensure_no_pending_world_restore(*state.data_directory));
  } else {
    state.save_problem = std::string(kStopAllServers);
  }

  if (state.save_problem) {
    // Whatever blocks saving also blocks launching, but not the reverse. With no settings stored
    // and no server running, saving stays allowed so that a folder can be chosen, while launching
    // is refused.
    state.launch_problem = state.save_problem;
  } else if (state.config_problem) {
    state.launch_problem = state.config_problem;
  } else if (state.config && state.config->save_mode == kSaveModeNew) {
    // The parser stores one fixed spelling, so a file that says NEW is caught here as well.
    state.launch_problem = std::string(kSaveModeNewProblem);
  } else {
    state.launch_problem = problem_of(ensure_no_unfinished_package_plan(root));
  }
  state.can_save = !state.save_problem;
  state.can_launch = !state.launch_problem;
  return state;
}

}  // namespace kestrine
