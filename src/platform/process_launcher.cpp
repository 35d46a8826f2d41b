#include "platform/process_launcher.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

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

}  // namespace

Status SpawnLauncher::start_detached(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
  // A NUL byte would cut the text short and name another program or argument.
  if (program.native().find('\0') != std::string::npos) return fail(os_error(EINVAL));
  for (const std::string& argument : arguments) {
    if (argument.find('\0') != std::string::npos) return fail(os_error(EINVAL));
  }
  std::vector<std::string> texts;
  texts.reserve(arguments.size() + 1);
  texts.push_back(program.string());
  texts.insert(texts.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);

  SpawnAttributes attributes;
  if (int code = attributes.prepare()) return fail(os_error(code));
  pid_t pid = 0;
  // glibc reports a failed exec here, so a program that cannot run fails the call.
  if (int code = ::posix_spawn(&pid, program.c_str(), nullptr, attributes.get(), argv.data(), environ)) {
    return fail(os_error(code));
  }
  std::thread([pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

ProcessLauncher& system_launcher() {
  static SpawnLauncher launcher;
  return launcher;
}

}  // namespace kestrine::platform
