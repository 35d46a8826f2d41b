// A stand-in for the loader inside a running game: it serves the console socket and publishes its
// endpoint file. Tests copy it into a game folder as the game's executable, so the process checks
// see it as the running game.
//
//   fake_console_loader ENDPOINT_FILE SOCKET_FOLDER LOG_FOLDER MODE [ARG]
//
// It listens first and then writes ENDPOINT_FILE (atomically), so a test that sees the file can
// connect. Every request body it reads is saved as LOG_FOLDER/request-N.json. Modes, per connection:
//   serve FIRST-LAST  answers a snapshot holding ids FIRST to LAST; a submit of "refuse" is not accepted
//   raw TEXT          answers TEXT as the body
//   close             closes after reading the request
//   short             announces 100 bytes, sends 50 and closes
//   length N          announces N bytes and sends a snapshot padded with spaces to N bytes
//   silent            never answers
//   busy MS           keeps its one-slot backlog full for MS milliseconds, then serves as "serve 1-1"
//   busy-forever      keeps its backlog full and never accepts
//   idle              writes no endpoint and serves nothing
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <thread>

namespace {

constexpr std::string_view kPipeSuffix = "0123456789abcdef0123456789abcdef";

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::exit(2);
}

void make_folders(const std::string& path) {
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string prefix = path.substr(0, slash);
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) die("mkdir");
    if (slash == std::string::npos) return;
  }
}

void write_file_atomically(const std::string& path, std::string_view bytes) {
  make_folders(path.substr(0, path.rfind('/')));
  const std::string staging = path + ".tmp";
  FILE* file = std::fopen(staging.c_str(), "wb");
  if (file == nullptr) die("fopen");
  std::fwrite(bytes.data(), 1, bytes.size(), file);
  std::fclose(file);
  if (std::rename(staging.c_str(), path.c_str()) != 0) die("rename");
}

bool read_all(int fd, char* into, size_t size) {
  while (size > 0) {
    const ssize_t n = ::recv(fd, into, size, 0);
    if (n <= 0) return false;
    into += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

std::string length_prefix(uint32_t length) {
  std::string prefix;
  for (int shift = 0; shift < 32; shift += 8) prefix.push_back(static_cast<char>((length >> shift) & 0xff));
  return prefix;
}

// The request of one connection, saved to the log; empty when it did not arrive whole.
std::string read_request(int fd, const std::string& log_folder) {
  static int count = 0;
  unsigned char prefix[4];
  if (!read_all(fd, reinterpret_cast<char*>(prefix), 4)) return {};
  const uint32_t length = prefix[0] | prefix[1] << 8 | prefix[2] << 16 | static_cast<uint32_t>(prefix[3]) << 24;
  if (length > (1u << 20)) return {};
  std::string body(length, '\0');
  if (!read_all(fd, body.data(), length)) return {};
  write_file_atomically(log_folder + "/request-" + std::to_string(++count) + ".json", body);
  return body;
}

std::string snapshot(uint64_t first, uint64_t last, const std::string& request) {
  const bool refused = request.find("\"Command\":\"refuse\"") != std::string::npos;
  const bool submit = request.find("\"Operation\":\"submit\"") != std::string::npos;
  std::string text = "{\"SessionId\":\"session-1\",\"Phase\":\"Running\",\"Summary\":\"2 mods loaded\",\"Ready\":true,";
  text += "\"FirstId\":" + std::to_string(first) + ",\"LastId\":" + std::to_string(last) + ",\"Dropped\":3,";
  text += "\"Entries\":[{\"Id\":" + std::to_string(last) +
          ",\"Timestamp\":\"10:15:30\",\"Level\":\"Info\",\"Source\":\"Loader\",\"Message\":\"Ready.\"}],";
  text += "\"Commands\":[{\"Name\":\"spawn\",\"Description\":\"Spawns an item.\",\"Enabled\":true,"
          "\"RequiresConfirmation\":false,\"AcceptsArguments\":true}],";
  text += "\"Mods\":[\"Alpha\",\"Beta\"],";
  text += std::string("\"Accepted\":") + (submit && !refused ? "true" : "false");
  if (refused) text += ",\"Detail\":\"Not now.\"";
  text += ",\"Unknown\":{\"x\":[1,2]}}";
  return text;
}

void answer(int fd, std::string_view body) { send_all(fd, length_prefix(static_cast<uint32_t>(body.size())) + std::string(body)); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: fake_console_loader ENDPOINT_FILE SOCKET_FOLDER LOG_FOLDER MODE [ARG]\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  const std::string endpoint_file = argv[1];
  const std::string socket_folder = argv[2];
  const std::string log_folder = argv[3];
  const std::string mode = argv[4];
  const std::string arg = argc > 5 ? argv[5] : "";

  if (mode == "idle") {
    for (;;) ::pause();
  }

  const std::string pipe = "kestrine-console-" + std::to_string(::getpid()) + "-" + std::string(kPipeSuffix);
  make_folders(socket_folder);
  make_folders(log_folder);
  // The folder path may be longer than a socket address holds: bind by the bare name inside it.
  if (::chdir(socket_folder.c_str()) != 0) die("chdir");
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (listener < 0) die("socket");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, pipe.c_str(), pipe.size() + 1);
  ::unlink(pipe.c_str());
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) die("bind");
  const bool busy = mode == "busy" || mode == "busy-forever";
  if (::listen(listener, busy ? 0 : 16) != 0) die("listen");

  // A backlog of 0 holds one waiting connection: ours, so every other connect is refused as busy.
  int filler = -1;
  if (busy) {
    filler = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (filler < 0 || ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) die("connect");
  }

  // The endpoint names this process and when it started.
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char started[64];
  std::strftime(started, sizeof started, "%Y-%m-%dT%H:%M:%S.1234567Z", &utc);
  write_file_atomically(endpoint_file, "{\"Schema\":1,\"Pipe\":\"" + pipe + "\",\"ProcessId\":" +
                                           std::to_string(::getpid()) + ",\"StartedUtc\":\"" + started + "\"}");

  if (mode == "busy-forever") {
    for (;;) ::pause();
  }
  if (busy) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(arg.c_str())));
    const int taken = ::accept(listener, nullptr, nullptr);
    ::close(taken);
    ::close(filler);
  }

  for (;;) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    const std::string request = read_request(fd, log_folder);
    if (mode == "serve" || busy) {
      uint64_t first = 1, last = 1;
      if (mode == "serve") std::sscanf(arg.c_str(), "%lu-%lu", &first, &last);
      answer(fd, snapshot(first, last, request));
    } else if (mode == "raw") {
      answer(fd, arg);
    } else if (mode == "short") {
      send_all(fd, length_prefix(100) + std::string(50, ' '));
    } else if (mode == "length") {
      const uint32_t length = static_cast<uint32_t>(std::strtoul(arg.c_str(), nullptr, 10));
      std::string body = snapshot(1, 1, request);
      body.resize(length, ' ');
      send_all(fd, length_prefix(length) + body);
    } else if (mode == "silent") {
      for (;;) ::pause();
    }
    ::close(fd);
  }
}
