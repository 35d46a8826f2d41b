#include "platform/process_launcher.h"

// glibc 2.36 declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <thread>

#include "base/nul_byte.h"
#include "base/os_error.h"

extern char** environ;

namespace kestrine::platform {

namespace {

// Owns the spawn attributes for the length of one call.
class SpawnAttributes {
 public:
  SpawnAttributes() { ok_ = ::posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttributes() {
    if (ok_) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  // The child starts with no signal blocked and default handling of every signal, whatever the
  // pools of this process have blocked or ignored.
  int prepare() {
    if (!ok_) return ENOMEM;
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    if (int code = ::posix_spawnattr_setsigmask(&attr_, &none)) return code;
    if (int code = ::posix_spawnattr_setsigdefault(&attr_, &all)) return code;
    return ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  }
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  bool ok_ = false;
};

// Owns the spawn file actions for the length of one call.
class SpawnFileActions {
 public:
  SpawnFileActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnFileActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;

  // The child starts in `folder` with the standard streams and nothing else of ours open: a
  // descriptor this program opened without close-on-exec (a lock file among them) must not be
  // held by a server that outlives the command.
  int prepare(const std::filesystem::path& folder, const ChildSetup& setup) {
    if (!ok_) return ENOMEM;
    if (int code = ::posix_spawn_file_actions_addchdir_np(&actions_, folder.c_str())) return code;
    const int streams[] = {setup.input, setup.output, setup.error};
    for (int target = 0; target < 3; ++target) {
      if (streams[target] < 0) continue;
      if (int code = ::posix_spawn_file_actions_adddup2(&actions_, streams[target], target)) return code;
    }
    return ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
  }
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  bool ok_ = false;
};

// A NUL byte would cut the text short and name another program or argument.
bool any_nul_byte(const std::filesystem::path& program, const std::vector<std::string>& argv) {
  if (has_nul_byte(program)) return true;
  for (const std::string& argument : argv) {
    if (has_nul_byte(argument)) return true;
  }
  return false;
}

// posix_spawn of `program` with exactly `argv` in a session of its own, with the file actions given
// (none: our folder and descriptors). glibc reports a failed exec here, so a program that cannot
// run fails the call. Fails with the system error.
Result<pid_t> spawn_with_session(const std::filesystem::path& program, std::vector<std::string> argv,
                                 const posix_spawn_file_actions_t* actions, bool clear_environment = false,
                                 const std::vector<std::string>& dropped_variables = {},
                                 std::vector<std::string> added_variables = {}) {
  std::vector<char*> pointers;
  pointers.reserve(argv.size() + 1);
  for (std::string& text : argv) pointers.push_back(text.data());
  pointers.push_back(nullptr);

  SpawnAttributes attributes;
  if (int code = attributes.prepare()) return fail(os_error(code));
  pid_t pid = 0;
  std::vector<char*> kept;
  if (!clear_environment) {
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view variable(*entry);
      const std::string_view name = variable.substr(0, variable.find('='));
      bool dropped = false;
      for (const std::string& unwanted : dropped_variables) dropped = dropped || name == unwanted;
      if (!dropped) kept.push_back(*entry);
    }
  }
  for (std::string& variable : added_variables) kept.push_back(variable.data());
  kept.push_back(nullptr);
  char** environment = kept.data();
  if (int code = ::posix_spawn(&pid, program.c_str(), actions, attributes.get(), pointers.data(), environment)) {
    return fail(os_error(code));
  }
  return pid;
}

}  // namespace

Status SpawnLauncher::start_detached(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
  if (any_nul_byte(program, arguments)) return fail(os_error(EINVAL));
  std::vector<std::string> argv;
  argv.reserve(arguments.size() + 1);
  argv.push_back(program.string());
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  KS_TRY_ASSIGN(pid, spawn_with_session(program, std::move(argv), nullptr));
  std::thread([pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

Result<SpawnedProcess> spawn_in_new_session(const std::filesystem::path& program, const std::vector<std::string>& argv,
                                            const std::filesystem::path& working_folder, const ChildSetup& setup) {
  if (argv.empty() || has_nul_byte(working_folder) || any_nul_byte(program, argv) ||
      any_nul_byte({}, setup.added_variables)) {
    return fail(os_error(EINVAL));
  }
  SpawnFileActions actions;
  if (int code = actions.prepare(working_folder, setup)) return fail(os_error(code));
  KS_TRY_ASSIGN(pid, spawn_with_session(program, argv, actions.get(), setup.clear_environment, setup.dropped_variables,
                                                setup.added_variables));
  // The child cannot be reaped by anyone else before this, so the descriptor names it.
  UniqueFd process(::pidfd_open(pid, 0));
  if (!process) {
    const int code = errno;
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return fail(os_error(code));
  }
  return SpawnedProcess{pid, std::move(process)};
}

void reap_when_ended(SpawnedProcess child) {
  std::thread([child = std::move(child)] {
    siginfo_t info{};
    while (::waitid(P_PIDFD, static_cast<id_t>(child.process.get()), &info, WEXITED) != 0 && errno == EINTR) {
    }
  }).detach();
}

ProcessLauncher& system_launcher() {
  static SpawnLauncher launcher;
  return launcher;
}

}  // namespace kestrine::platform
