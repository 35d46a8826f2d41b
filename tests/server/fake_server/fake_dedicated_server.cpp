// A stand-in for the dedicated server. Tests copy it into an installation as SonsOfTheForestDS.exe
// (or name it as wine, which then gets the Windows program's path before the server's arguments).
//
// It finds its data folder after "-userdatapath" (a wine Z: path is turned back into a path), and
// reads DATA/fake-server-behaviour when it exists: "ignore-sigint" makes it ignore SIGINT,
// "die-on-sigint" leaves SIGINT to end it as the system does by default, "exit N" makes it exit
// with code N at once (after "Failing with N" on its standard error). Each start appends one line to DATA/fake-server-starts.txt:
//   pid TAB process-group TAB session TAB working-folder TAB open-descriptors TAB argv[0] TAB argv[1] ...
// written only once its SIGINT handling is in place, so a test that sees the line may stop it. It
// writes its log to DATA/logs/sotf_log_fake.txt; on SIGINT it logs that it saved and exits with 0,
// first waiting while DATA/fake-server-hold-save exists, so a test can see the stop in progress.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

volatile sig_atomic_t interrupted = 0;

void on_interrupt(int) { interrupted = 1; }

void append(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // One write, so a reader never sees half a line.
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

std::string data_folder(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) != "-userdatapath") continue;
    std::string folder = argv[i + 1];
    if (folder.starts_with("Z:")) {
      folder.erase(0, 2);
      for (char& c : folder) {
        if (c == '\\') c = '/';
      }
    }
    return folder;
  }
  return ".";
}

std::string read_text(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return text;
}

// The descriptors open in this process, the listing's own left out.
std::string open_descriptors() {
  DIR* listing = ::opendir("/proc/self/fd");
  if (listing == nullptr) return "?";
  std::string names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || std::atoi(entry->d_name) == ::dirfd(listing)) continue;
    if (!names.empty()) names += ',';
    names += name;
  }
  ::closedir(listing);
  return names;
}

}  // namespace

int main(int argc, char** argv) {
  // A test that fails before it stops its server must not leave it running for long.
  ::alarm(300);
  const std::string data = data_folder(argc, argv);
  const std::string behaviour = read_text(data + "/fake-server-behaviour");
  const std::string log = data + "/logs/sotf_log_fake.txt";
  ::mkdir((data + "/logs").c_str(), 0755);

  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  if (behaviour.starts_with("ignore-sigint")) {
    ::signal(SIGINT, SIG_IGN);
  } else if (behaviour.starts_with("die-on-sigint")) {
    ::signal(SIGINT, SIG_DFL);
  } else {
    struct sigaction action{};
    action.sa_handler = on_interrupt;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigprocmask(SIG_BLOCK, &interrupt, nullptr);
  }

  char folder[4096] = "?";
  if (::getcwd(folder, sizeof folder) == nullptr) std::strcpy(folder, "?");
  std::string line = std::to_string(::getpid()) + '\t' + std::to_string(::getpgrp()) + '\t' +
                     std::to_string(::getsid(0)) + '\t' + folder + '\t' + open_descriptors();
  for (int i = 0; i < argc; ++i) line += std::string("\t") + argv[i];
  append(log, "Server starting\r\nListening\n");
  append(data + "/fake-server-starts.txt", line + '\n');

  if (behaviour.starts_with("exit ")) {
    const std::string complaint = "Failing with " + behaviour.substr(5) + "\n";
    (void)!::write(2, complaint.data(), complaint.size());
    return std::atoi(behaviour.c_str() + 5);
  }
  sigset_t none;
  sigemptyset(&none);
  for (;;) {
    if (interrupted) {
      while (::access((data + "/fake-server-hold-save").c_str(), F_OK) == 0) ::usleep(10'000);
      append(log, "Saving world\nSaved\n");
      return 0;
    }
    // With SIGINT ignored this only ever ends by another signal.
    ::sigsuspend(&none);
  }
}
