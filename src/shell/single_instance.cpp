#include "shell/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <thread>

#include "platform/os_error.h"
#include "shell/user_folders.h"

namespace kestrine::shell {

namespace fs = std::filesystem;
using platform::UniqueFd;

namespace {

constexpr std::string_view kMagic = "KSI1";
constexpr std::size_t kMessageLimit = 1024 * 1024;
constexpr std::uint32_t kStringLimit = 65536;  // strings in one message
constexpr char kAcknowledge = 'K';
// A first instance that holds the lock binds its socket right away; a later start waits this long
// for it before giving up.
constexpr auto kConnectPatience = std::chrono::seconds(2);
constexpr int kReplySeconds = 5;

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

std::string encode(const SecondStart& start) {
  std::string out(kMagic);
  put_u32(out, static_cast<std::uint32_t>(start.argv.size() + 1));
  for (const std::string& arg : start.argv) {
    put_u32(out, static_cast<std::uint32_t>(arg.size()));
    out += arg;
  }
  put_u32(out, static_cast<std::uint32_t>(start.cwd.size()));
  out += start.cwd;
  return out;
}

std::optional<SecondStart> decode(std::string_view in) {
  auto take_u32 = [&in]() -> std::optional<std::uint32_t> {
    if (in.size() < 4) return std::nullopt;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t(static_cast<unsigned char>(in[i])) << (8 * i);
    in.remove_prefix(4);
    return v;
  };
  if (!in.starts_with(kMagic)) return std::nullopt;
  in.remove_prefix(kMagic.size());
  auto count = take_u32();
  if (!count || *count == 0 || *count > kStringLimit) return std::nullopt;
  std::vector<std::string> strings;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto size = take_u32();
    if (!size || *size > in.size()) return std::nullopt;
    strings.emplace_back(in.substr(0, *size));
    in.remove_prefix(*size);
  }
  if (!in.empty()) return std::nullopt;
  SecondStart start;
  start.cwd = std::move(strings.back());
  strings.pop_back();
  start.argv = std::move(strings);
  return start;
}

Result<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof address.sun_path) {
    return fail("The single-instance socket path is too long: " + path.string());
  }
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  return address;
}

bool peer_is_same_user(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 &&
         credentials.uid == ::geteuid();
}

void set_timeouts(int fd, int seconds) {
  timeval limit{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads to end of stream; no value on error, timeout or more than the limit.
std::optional<std::string> receive_all(int fd, std::size_t limit) {
  std::string bytes;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<size_t>(n));
    if (bytes.size() > limit) return std::nullopt;
  }
}

Status hand_over(const sockaddr_un& address, const SecondStart& ours) {
  auto deadline = std::chrono::steady_clock::now() + kConnectPatience;
  for (;;) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fail(platform::os_error(errno));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      if (!peer_is_same_user(fd.get())) return fail("The running instance belongs to another user.");
      set_timeouts(fd.get(), kReplySeconds);
      char reply = 0;
      if (!send_all(fd.get(), encode(ours)) || ::shutdown(fd.get(), SHUT_WR) != 0 ||
          ::recv(fd.get(), &reply, 1, 0) != 1 || reply != kAcknowledge) {
        return fail("The running instance did not take the start.");
      }
      return {};
    }
    int error = errno;
    bool not_listening_yet = error == ENOENT || error == ECONNREFUSED || error == EAGAIN;
    if (!not_listening_yet || std::chrono::steady_clock::now() >= deadline) {
      return fail(platform::os_error(error));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

struct Listener {
  UniqueFd lock;  // held for the life of the process
  UniqueFd socket;
  std::function<void(SecondStart)> deliver;
};

void serve(const std::shared_ptr<Listener>& listener) {
  for (;;) {
    UniqueFd peer(::accept4(listener->socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!peer) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      return;
    }
    if (!peer_is_same_user(peer.get())) continue;
    set_timeouts(peer.get(), kReplySeconds);
    auto message = receive_all(peer.get(), kMessageLimit);
    if (!message) continue;
    auto start = decode(*message);
    if (!start) continue;
    send_all(peer.get(), std::string_view(&kAcknowledge, 1));
    peer.reset();
    listener->deliver(std::move(*start));
  }
}

}  // namespace

Result<SingleInstance> SingleInstance::claim(const fs::path& folder, std::string_view name,
                                             const SecondStart& ours) {
  fs::path lock_path = folder / (std::string(name) + ".lock");
  fs::path socket_path = folder / (std::string(name) + ".sock");
  KS_TRY_ASSIGN(address, socket_address(socket_path));

  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return fail(platform::os_error(errno));

  SingleInstance instance;
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return fail(platform::os_error(errno));
    KS_TRY(hand_over(address, ours));
    return instance;  // not first
  }

  // We hold the lock, so a socket file left here belongs to an instance that has ended.
  ::unlink(socket_path.c_str());
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return fail(platform::os_error(errno));
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(socket_path.c_str(), 0600) != 0 || ::listen(socket.get(), 16) != 0) {
    return fail(platform::os_error(errno));
  }
  instance.first_ = true;
  instance.lock_ = std::move(lock);
  instance.socket_ = std::move(socket);
  return instance;
}

void SingleInstance::listen(std::function<void(SecondStart)> deliver) {
  if (!first_ || !socket_) return;
  auto listener = std::make_shared<Listener>();
  listener->lock = std::move(lock_);
  listener->socket = std::move(socket_);
  listener->deliver = std::move(deliver);
  std::thread([listener] { serve(listener); }).detach();
}

Result<fs::path> single_instance_folder(std::string_view identifier) {
  if (auto runtime = runtime_folder()) return *runtime;

  fs::path folder = data_home() / std::string(identifier) / "instance";
  std::error_code ec;
  fs::create_directories(folder.parent_path(), ec);
  if (ec) return fail(platform::os_error(ec.value()));
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(platform::os_error(errno));
  struct stat info{};
  if (::lstat(folder.c_str(), &info) != 0) return fail(platform::os_error(errno));
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
    return fail("The single-instance folder " + folder.string() + " is not a private folder of this user.");
  }
  return folder;
}

}  // namespace kestrine::shell
